// What a link's read loop asks of the codec that cuts its connection's bytes into tokens.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FData;

// Cuts a received byte stream into tokens; each codec has token values of its own.
class StreamTokenizer : public FObject {
public:
    virtual void appendData(FData* data) = 0;      // received bytes go to the end of the buffer
    virtual int32_t getNextToken() = 0;            // consumes and answers the token at the front
    virtual FString* tokenName(int32_t token) = 0; // autoreleased name of a token value, for traces
};
