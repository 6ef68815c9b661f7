// Byte buffers: every message on a link is one.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FMutableData;

// A byte buffer; not changed after construction.
class FData : public FObject {
public:
    FData();
    explicit FData(const FData* other);
    FData(const void* bytes, uint32_t count);
    ~FData() override;

    static FData* dataWithBytes(const void* bytes, uint32_t count); // autoreleased

    uint8_t* bytes() const { return _bytes; } // borrowed; moves when the storage grows
    uint32_t length() const { return _length; }
    uint32_t capacity() const { return _capacity; }

    FString* className() override;
    FString* description() override; // "<0102030405060708 090a>"
    bool isEqual(FObject* other) override;

    virtual FString* hexString();         // "0102030405060708090a"
    virtual FString* spacedDescription(); // "<01 02 03 >"
    virtual int32_t intValue();           // the last four bytes, big-endian
    virtual bool isEqualToData(FData* other);

    int compare(FData* other);
    int32_t indexOfBytes(const void* pattern, uint32_t count);
    int32_t indexOfData(FData* other);

    // Bytes from hexadecimal text, two digits a byte; autoreleased, null for null.
    static FMutableData* stringToData(FString* text);

protected:
    uint8_t* _bytes;    // heap storage, owned; null while nothing was allocated
    uint32_t _capacity; // storage size in bytes
    uint32_t _length;   // bytes in use, never more than _capacity
};

// A byte buffer built up by appending.
class FMutableData : public FData {
public:
    FMutableData();
    explicit FMutableData(const FData* other);
    FMutableData(const void* bytes, uint32_t count);

    static FMutableData* dataWithBytes(const void* bytes, uint32_t count); // autoreleased
    static FMutableData* dataWithCapacity(uint32_t capacity);             // autoreleased, empty

    FString* className() override;

    void increaseLengthBy(uint32_t count); // new bytes are 0; growth is exact
    // Makes room for at least count more bytes behind those in use, keeping them. Storage that has
    // to grow at least doubles, so that a buffer appended to in small pieces is copied a few times
    // in all rather than on every append (which exact growth does).
    void reserveBehind(uint32_t count);
    void setLength(uint32_t length);
    void appendBytes(const void* bytes, uint32_t count);
    void appendData(FData* other);
    void setCapacity(uint32_t capacity); // discards the contents
};
