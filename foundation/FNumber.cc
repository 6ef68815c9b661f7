/*
 * Boxes an integer together with its float and double forms, which the constructor derives from it
 * once.
 */
#include "foundation/FNumber.h"

#include <cstdlib>

#include "foundation/FString.h"

FNumber::FNumber(int32_t value) : _intValue(value), _floatValue((float)value), _doubleValue((double)value) {}

FNumber* FNumber::numberWithInt(int32_t value) {
    FNumber* n = new FNumber(value);
    n->autorelease();
    return n;
}

FNumber* FNumber::numberWithString(FString* text) {
    // atoi stops at the first character that is no digit: "42ms" gives 42, "abc" gives 0.
    return numberWithInt(text ? atoi(text->cString()) : 0);
}

FString* FNumber::className() {
    return FString::stringWithCString("FNumber");
}

FString* FNumber::description() {
    return FString::stringWithInt(_intValue);
}

bool FNumber::isEqual(FObject* other) {
    if (!other) return false;
    if (other == this) return true;
    // The name must match before the cast, which itself checks nothing.
    if (!other->className()->isEqualToCString("FNumber")) return false;
    FNumber* n = static_cast<FNumber*>(other);
    return n->_intValue == _intValue && n->_floatValue == _floatValue && n->_doubleValue == _doubleValue;
}
