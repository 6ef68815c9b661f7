/*
 * Holds a counted run of bytes in a malloc'd buffer that the object owns, copied from the caller
 * on construction. _length is the part in use and _capacity the part allocated; the mutable class
 * changes both and replaces the buffer when it must grow, so a pointer into it lasts only until
 * the next such change. The text forms fill a scratch buffer sized from _length, and comparison
 * and search work on the raw bytes.
 */
#include "foundation/FData.h"

#include <cstdlib>
#include <cstring>

#include "config/FLog.h"
#include "foundation/FString.h"

namespace {
const char hexDigits[] = "0123456789abcdef";
}

FData::FData() : _bytes(nullptr), _capacity(0), _length(0) {}

FData::FData(const FData* other) : FData() {
    if (other && other->_length) {
        _bytes = static_cast<uint8_t*>(malloc(other->_length));
        memcpy(_bytes, other->_bytes, other->_length);
        _capacity = _length = other->_length;
    }
}

FData::FData(const void* bytes, uint32_t count) : FData() {
    if (bytes && count) {
        _bytes = static_cast<uint8_t*>(malloc(count));
        memcpy(_bytes, bytes, count);
        _capacity = _length = count;
    }
}

FData::~FData() {
    free(_bytes);
    _bytes = nullptr;
}

FData* FData::dataWithBytes(const void* bytes, uint32_t count) {
    FData* d = new FData(bytes, count);
    d->autorelease();
    return d;
}

FString* FData::className() {
    return FString::stringWithCString("FData");
}

FString* FData::description() {
    // Two digits per byte, a space after each full group of eight and the two brackets: nine bytes
    // need 18 + 1 + 2 = 21.
    char* text = static_cast<char*>(malloc(2 * _length + _length / 8 + 2));
    uint32_t p = 0;
    text[p++] = '<';
    for (uint32_t i = 0; i < _length; i++) {
        text[p++] = hexDigits[_bytes[i] >> 4];
        text[p++] = hexDigits[_bytes[i] & 0xf];
        if ((i + 1) % 8 == 0) text[p++] = ' ';
    }
    text[p++] = '>';
    FString* s = FString::stringWithBytes(text, p);
    free(text);
    return s;
}

FString* FData::hexString() {
    char* text = static_cast<char*>(malloc(2 * _length + 1));
    for (uint32_t i = 0; i < _length; i++) {
        text[2 * i] = hexDigits[_bytes[i] >> 4];
        text[2 * i + 1] = hexDigits[_bytes[i] & 0xf];
    }
    FString* s = FString::stringWithBytes(text, 2 * _length);
    free(text);
    return s;
}

FString* FData::spacedDescription() {
    // Each byte takes three characters, the last one included, so a space also stands before the
    // closing bracket.
    char* text = static_cast<char*>(malloc(3 * _length + 2));
    uint32_t p = 0;
    text[p++] = '<';
    for (uint32_t i = 0; i < _length; i++) {
        text[p++] = hexDigits[_bytes[i] >> 4];
        text[p++] = hexDigits[_bytes[i] & 0xf];
        text[p++] = ' ';
    }
    text[p++] = '>';
    FString* s = FString::stringWithBytes(text, p);
    free(text);
    return s;
}

int32_t FData::intValue() {
    uint32_t value = 0;
    // Big-endian: 01 02 gives 1 * 256 + 2 = 258. Beyond four bytes the leading ones are shifted
    // out, and FF FF FF FF comes back as -1; empty data gives 0.
    for (uint32_t i = 0; i < _length; i++) value = (value << 8) + _bytes[i];
    return (int32_t)value;
}

bool FData::isEqualToData(FData* other) {
    if (!other) return false;
    return other == this || compare(other) == 0;
}

bool FData::isEqual(FObject* other) {
    if (!other) return false;
    if (other == this) return true;
    FString* name = other->className();
    // The cast below needs an FData, and the class name is the check for it; plain and mutable
    // data with the same bytes are equal.
    if (!name->isEqualToCString("FData") && !name->isEqualToCString("FMutableData")) return false;
    return isEqualToData(static_cast<FData*>(other));
}

// Orders by unsigned bytes, and a prefix comes before the longer data: 01 02 sorts before 01 02
// 00. Any data sorts before null.
int FData::compare(FData* other) {
    if (other == this) return 0;
    if (!other) return -1;
    uint32_t common = _length < other->_length ? _length : other->_length;
    for (uint32_t i = 0; i < common; i++) {
        if (_bytes[i] != other->_bytes[i]) return _bytes[i] < other->_bytes[i] ? -1 : 1;
    }
    if (_length == other->_length) return 0;
    return _length < other->_length ? -1 : 1;
}

int32_t FData::indexOfBytes(const void* pattern, uint32_t count) {
    if (_length < count) return -1;
    // An empty pattern is found at 0, even in empty data.
    if (count == 0) return 0;
    for (uint32_t offset = 0; offset + count <= _length; offset++) {
        if (memcmp(_bytes + offset, pattern, count) == 0) return (int32_t)offset;
    }
    return -1;
}

int32_t FData::indexOfData(FData* other) {
    if (!other) return -1;
    return indexOfBytes(other->_bytes, other->_length);
}

FMutableData* FData::stringToData(FString* text) {
    if (!text) return nullptr;
    const char* digits = text->cString();
    uint32_t count = (uint32_t)strlen(digits);
    bool odd = count % 2 != 0; // "102" reads as "0102"
    FMutableData* data = FMutableData::dataWithCapacity((count + 1) / 2);
    uint32_t next = 0; // first character of the next pair
    while (next < count) {
        char pair[3] = {0, 0, 0};
        // For "102" the first pass makes the pair 01 and moves on by one, leaving an even count
        // for the other branch, which reads 02.
        if (odd && next == 0) {
            pair[0] = '0';
            pair[1] = digits[0];
            next = 1;
        } else {
            pair[0] = digits[next];
            pair[1] = digits[next + 1];
            next += 2;
        }
        char* end = nullptr;
        long value = strtol(pair, &end, 16);
        // A pair that does not parse whole is logged but still adds a byte, so the result's length
        // follows from the digit count alone.
        if (end != pair + 2) {
            logTo(errorLog, "(ASSERTION FAILED)FData::stringToData : could not convert %s into hex, ignoring\n",
                  pair);
        }
        uint8_t byte = (uint8_t)(value & 0xff);
        data->appendBytes(&byte, 1);
    }
    return data;
}

FMutableData::FMutableData() : FData() {}
FMutableData::FMutableData(const FData* other) : FData(other) {}
FMutableData::FMutableData(const void* bytes, uint32_t count) : FData(bytes, count) {}

FMutableData* FMutableData::dataWithBytes(const void* bytes, uint32_t count) {
    FMutableData* d = new FMutableData(bytes, count);
    d->autorelease();
    return d;
}

FMutableData* FMutableData::dataWithCapacity(uint32_t capacity) {
    FMutableData* d = new FMutableData();
    d->autorelease();
    d->setCapacity(capacity);
    return d;
}

FString* FMutableData::className() {
    return FString::stringWithCString("FMutableData");
}

void FMutableData::increaseLengthBy(uint32_t count) {
    uint32_t needed = _length + count;
    // Grows to exactly the size needed, so repeated appends copy each time unless reserveBehind()
    // or setCapacity() made room beforehand.
    if (_capacity < needed) {
        uint8_t* storage = static_cast<uint8_t*>(malloc(needed));
        if (_length) memcpy(storage, _bytes, _length);
        free(_bytes);
        _bytes = storage;
        _capacity = needed;
    }
    // Clears leftovers too: after setLength() shrinks the data, the old bytes are still in the
    // buffer.
    if (count) memset(_bytes + _length, 0, count);
    _length = needed;
}

void FMutableData::reserveBehind(uint32_t count) {
    if (_capacity - _length >= count) return;
    uint64_t size = (uint64_t)_length + count;
    // At least doubling keeps the number of copies low. With 90 of 100 bytes used, asking for 20
    // needs 110 and allocates 200; the 64-bit arithmetic keeps the sums from wrapping before the
    // cap.
    if (size < 2 * (uint64_t)_capacity) size = 2 * (uint64_t)_capacity;
    if (size > UINT32_MAX) size = UINT32_MAX;
    uint8_t* storage = static_cast<uint8_t*>(malloc((size_t)size));
    if (_length) memcpy(storage, _bytes, _length);
    free(_bytes);
    _bytes = storage;
    _capacity = (uint32_t)size;
}

void FMutableData::setLength(uint32_t length) {
    if (length > _length) increaseLengthBy(length - _length);
    else _length = length;
}

void FMutableData::appendBytes(const void* bytes, uint32_t count) {
    if (!bytes) return;
    uint32_t old = _length;
    increaseLengthBy(count);
    if (count) memcpy(_bytes + old, bytes, count);
}

void FMutableData::appendData(FData* other) {
    if (!other) return;
    appendBytes(other->bytes(), other->length());
}

void FMutableData::setCapacity(uint32_t capacity) {
    // The contents are dropped, not carried over, so this belongs before the first append.
    free(_bytes);
    _bytes = capacity ? static_cast<uint8_t*>(malloc(capacity)) : nullptr;
    _capacity = capacity;
    _length = 0;
}
