// Byte strings and the small text utilities of the framework.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "foundation/FObject.h"

class FMutableData;

// A range found in a string: (0, 0) means nothing was found.
struct FRange {
    uint32_t location; // offset of the first byte
    uint32_t length;   // number of bytes
};

// Immutable byte string, one byte per character, no character set assumed.
class FString : public FObject {
public:
    FString();
    explicit FString(const char* cString);
    FString(const char* bytes, uint32_t length);
    explicit FString(int32_t value);
    explicit FString(const FString* other);
    ~FString() override;

    // Factories: each returns an autoreleased string.
    static FString* string();
    static FString* stringWithCString(const char* cString);
    static FString* stringWithBytes(const char* bytes, uint32_t length);
    static FString* stringWithInt(int32_t value);
    static FString* stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static FString* stringWithFormatV(const char* format, va_list args);

    uint32_t length() const;
    const char* bytes() const; // borrowed, not NUL-terminated
    // NUL-terminated copy in an autoreleased buffer, valid until the pool drains.
    const char* cString();
    // The same for an optional string: "<null>" for a missing one.
    static const char* cString(FString* string);

    FString* className() override;
    FString* description() override;
    bool isEqual(FObject* other) override;

    int compare(FString* other);
    int compareCString(const char* other);
    bool isEqualToString(FString* other);
    bool isEqualToCString(const char* other);
    FRange rangeOfCString(const char* pattern);
    FRange rangeOfString(FString* pattern);
    FString* lowercaseString();
    FString* stringByTrimmingLeading(char character);
    FString* stringByTrimmingTrailing(char character);

protected:
    FMutableData* _bytes; // the characters without a terminating NUL; owned
};

// A string that can be appended to.
class FMutableString : public FString {
public:
    FMutableString();
    explicit FMutableString(const char* cString);
    FMutableString(const char* bytes, uint32_t length);
    explicit FMutableString(int32_t value);
    explicit FMutableString(const FString* other);

    static FMutableString* mutableString(); // autoreleased, empty

    FString* className() override;
    void appendCString(const char* cString);
    void appendString(FString* string);
    void appendBytes(const char* bytes, uint32_t length);
};

// Bounded formatting with snprintf semantics.
int formatToBuffer(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int formatToBufferV(char* buffer, size_t size, const char* format, va_list args);
// fopen; null on failure.
FILE* openFile(const char* path, const char* mode);
// A heap copy the caller frees; a null argument gives a copy of "".
char* copyCString(const char* cString);
// Dotted address of a host name (names starting with a letter are looked up); storage is
// overwritten by the next call; null when the look-up fails or the name is null.
const char* resolveHostName(const char* name);
// True when the path can be opened as a directory.
bool directoryExists(FString* path);
