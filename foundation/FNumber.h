// An integer in object form, for numeric settings and notification data.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

// Boxed number holding one value in integer, float and double form.
class FNumber : public FObject {
public:
    explicit FNumber(int32_t value);

    static FNumber* numberWithInt(int32_t value);        // autoreleased
    static FNumber* numberWithString(FString* text);     // autoreleased; atoi semantics, 0 for null

    int32_t intValue() const { return _intValue; }
    float floatValue() const { return _floatValue; }
    double doubleValue() const { return _doubleValue; }

    FString* className() override;
    FString* description() override; // the decimal integer
    bool isEqual(FObject* other) override;

private:
    int32_t _intValue;   // the integer
    float _floatValue;   // the same value as float
    double _doubleValue; // the same value as double
};
