// Splits a text into words at a set of delimiter bytes.
#pragma once

#include "foundation/FObject.h"

class FMutableArray;

// Words of a text, made once at construction and consumed with nextToken.
class FStringTokenizer : public FObject {
public:
    FStringTokenizer(FString* text, FString* delimiters);
    ~FStringTokenizer() override;

    // Factories: autoreleased; null delimiters mean blank, line feed, carriage return and tab.
    static FStringTokenizer* tokenizerWithString(FString* text, FString* delimiters);
    static FStringTokenizer* tokenizerWithCString(const char* text, const char* delimiters);

    FString* className() override;
    FString* description() override;
    bool isEqual(FObject* other) override;

    FMutableArray* allTokens() const { return _tokens; } // borrowed
    uint32_t countTokens() const;
    bool hasMoreTokens() const;
    FString* nextToken(); // autoreleased; null when none is left

private:
    FString* _delimiters;   // every byte is a delimiter; owned
    FMutableArray* _tokens; // the remaining words in text order; owned
};
