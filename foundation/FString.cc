/*
 * Implements byte strings on top of an owned FMutableData that holds the characters without a
 * terminating NUL. Code that needs a C string calls cString(), which leaves a terminated copy in
 * the autorelease pool, so a caller must not keep that pointer past the next drain. The factories
 * autorelease their results in the same way, and a string that has to last longer must be
 * retained. Equality tests end in compare(). Helpers for formatting, files and host names stand at
 * the end.
 */
#include "foundation/FString.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>

#include "foundation/FData.h"

namespace {
char formatBuffer[8193]; // shared by stringWithFormat; not reentrant
}

FString::FString() : _bytes(new FMutableData()) {}

FString::FString(const char* cString) : _bytes(new FMutableData()) {
    if (cString) _bytes->appendBytes(cString, (uint32_t)strlen(cString));
}

FString::FString(const char* bytes, uint32_t length) : _bytes(new FMutableData()) {
    if (bytes) _bytes->appendBytes(bytes, length);
}

FString::FString(int32_t value) : _bytes(new FMutableData()) {
    // Work on the negative value so that the most negative number needs no special case.
    static const char digits[] = "0123456789";
    // The longest text, "-2147483648", takes 11 characters; no NUL is stored.
    char text[12];
    int pos = (int)sizeof(text);
    int32_t n = value < 0 ? value : -value;
    do {
        // Digits come out last first, so the buffer fills from its end. The remainder has the sign
        // of n: 120 is worked as -120 and yields 0, -2, -1, which the look-up turns into '0', '2',
        // '1'. The loop tests at its end so that 0 still prints one digit.
        int r = n % 10;
        text[--pos] = digits[r < 0 ? -r : r];
        n /= 10;
    } while (n != 0);
    if (value < 0) text[--pos] = '-';
    _bytes->appendBytes(text + pos, (uint32_t)(sizeof(text) - pos));
}

FString::FString(const FString* other) : _bytes(new FMutableData()) {
    if (other) _bytes->appendData(other->_bytes);
}

FString::~FString() {
    FClear(_bytes);
}

FString* FString::string() {
    FString* s = new FString();
    s->autorelease();
    return s;
}

FString* FString::stringWithCString(const char* cString) {
    FString* s = new FString(cString);
    s->autorelease();
    return s;
}

FString* FString::stringWithBytes(const char* bytes, uint32_t length) {
    FString* s = new FString(bytes, length);
    s->autorelease();
    return s;
}

FString* FString::stringWithInt(int32_t value) {
    FString* s = new FString(value);
    s->autorelease();
    return s;
}

FString* FString::stringWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FString* s = stringWithFormatV(format, args);
    va_end(args);
    return s;
}

FString* FString::stringWithFormatV(const char* format, va_list args) {
    int n = vsnprintf(formatBuffer, sizeof(formatBuffer), format, args);
    // vsnprintf returns the length the full text needs, so up to 8192 characters fit; a longer
    // text gives null rather than a cut one.
    if (n < 0 || n >= (int)sizeof(formatBuffer)) return nullptr;
    return stringWithBytes(formatBuffer, (uint32_t)n);
}

uint32_t FString::length() const {
    return _bytes->length();
}

const char* FString::bytes() const {
    return reinterpret_cast<const char*>(_bytes->bytes());
}

const char* FString::cString() {
    FMutableData* copy = new FMutableData();
    copy->autorelease();
    // Must precede the appends, since setCapacity discards the contents; the extra byte is for the
    // NUL.
    copy->setCapacity(length() + 1);
    copy->appendBytes(_bytes->bytes(), length());
    const char nul = 0;
    copy->appendBytes(&nul, 1);
    return reinterpret_cast<const char*>(copy->bytes());
}

const char* FString::cString(FString* string) {
    return string ? string->cString() : "<null>";
}

FString* FString::className() {
    return stringWithCString("FString");
}

FString* FString::description() {
    // A separate copy, so later appends to a mutable string do not show in it.
    return stringWithBytes(bytes(), length());
}

bool FString::isEqual(FObject* other) {
    if (!other) return false;
    FString* name = other->className();
    // Mutable and immutable strings with the same text are equal. The names are checked before the
    // cast; a class answering any other name is unequal.
    if (!name->isEqualToCString("FString") && !name->isEqualToCString("FMutableString")) return false;
    return isEqualToString(static_cast<FString*>(other));
}

int FString::compare(FString* other) {
    // Null sorts below every string, which also makes isEqualToString(nullptr) false.
    if (!other) return 1;
    if (other == this) return 0;
    uint32_t mine = length(), theirs = other->length();
    uint32_t common = mine < theirs ? mine : theirs;
    // An empty string may have no storage and a null bytes(), so strncmp is skipped when there is
    // nothing in common to compare.
    int r = common ? strncmp(bytes(), other->bytes(), common) : 0;
    if (r < 0) return -1;
    if (r > 0) return 1;
    if (mine == theirs) return 0;
    // When one string is the start of the other, the shorter is smaller: "ab" against "abc" gives
    // -1.
    return mine < theirs ? -1 : 1;
}

int FString::compareCString(const char* other) {
    // Null becomes an empty string here, so it equals an empty string, whereas compare(nullptr)
    // gives 1.
    return compare(stringWithCString(other));
}

bool FString::isEqualToString(FString* other) {
    return compare(other) == 0;
}

bool FString::isEqualToCString(const char* other) {
    return compareCString(other) == 0;
}

FRange FString::rangeOfCString(const char* pattern) {
    FRange none = {0, 0};
    if (!pattern) return none;
    // Kept in a variable because each cString() call makes a new copy, and the offset below needs
    // both pointers in the same one.
    const char* text = cString();
    const char* found = strstr(text, pattern);
    size_t n = strlen(pattern);
    // strstr finds an empty pattern at the start, but that counts as no match. Callers should test
    // the length, as a hit at the start also has location 0: "=" in "key=value" gives (3, 1).
    if (!found || n == 0) return none;
    FRange range = {(uint32_t)(found - text), (uint32_t)n};
    return range;
}

FRange FString::rangeOfString(FString* pattern) {
    if (!pattern) return FRange{0, 0};
    return rangeOfCString(pattern->cString());
}

FString* FString::lowercaseString() {
    FString* s = stringWithBytes(bytes(), length());
    char* p = reinterpret_cast<char*>(s->_bytes->bytes());
    // Changes the new copy in place, which nobody else holds yet. The cast matters because tolower
    // is undefined for negative values other than EOF.
    for (uint32_t i = 0; i < s->length(); i++) p[i] = (char)tolower((unsigned char)p[i]);
    return s;
}

FString* FString::stringByTrimmingLeading(char character) {
    uint32_t i = 0, n = length();
    while (i < n && bytes()[i] == character) i++;
    // Trimming '0' from "007" stops at i = 2 and leaves "7"; a string of nothing but that
    // character gives an empty one.
    return stringWithBytes(bytes() + i, n - i);
}

FString* FString::stringByTrimmingTrailing(char character) {
    uint32_t n = length();
    while (n > 0 && bytes()[n - 1] == character) n--;
    return stringWithBytes(bytes(), n);
}

FMutableString::FMutableString() : FString() {}
FMutableString::FMutableString(const char* cString) : FString(cString) {}
FMutableString::FMutableString(const char* bytes, uint32_t length) : FString(bytes, length) {}
FMutableString::FMutableString(int32_t value) : FString(value) {}
FMutableString::FMutableString(const FString* other) : FString(other) {}

FMutableString* FMutableString::mutableString() {
    FMutableString* s = new FMutableString();
    s->autorelease();
    return s;
}

FString* FMutableString::className() {
    return stringWithCString("FMutableString");
}

void FMutableString::appendCString(const char* cString) {
    if (cString) _bytes->appendBytes(cString, (uint32_t)strlen(cString));
}

void FMutableString::appendString(FString* string) {
    // The source is a separate copy, so a string can be appended to itself even if its storage
    // moves while growing.
    if (string) appendCString(string->cString());
}

void FMutableString::appendBytes(const char* bytes, uint32_t length) {
    _bytes->appendBytes(bytes, length);
}

int formatToBuffer(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int formatToBufferV(char* buffer, size_t size, const char* format, va_list args) {
    return vsnprintf(buffer, size, format, args);
}

FILE* openFile(const char* path, const char* mode) {
    return fopen(path, mode);
}

char* copyCString(const char* cString) {
    return strdup(cString ? cString : "");
}

const char* resolveHostName(const char* name) {
    static char address[INET_ADDRSTRLEN];
    if (!name) return nullptr;
    // The caller's own pointer comes back here, not the static buffer, so it lives only as long as
    // name does.
    if (!isalpha((unsigned char)name[0])) return name; // already a dotted address
    struct hostent* host = gethostbyname(name);
    // The family check ensures that the entry is a four-byte IPv4 address, the size the memcpy
    // below reads.
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0]) return nullptr;
    struct in_addr in;
    memcpy(&in, host->h_addr_list[0], sizeof(in));
    // inet_ntoa also answers from a static buffer; the copy keeps the result from changing when
    // other code calls it.
    snprintf(address, sizeof(address), "%s", inet_ntoa(in));
    return address;
}

bool directoryExists(FString* path) {
    if (!path) return false;
    DIR* dir = opendir(path->cString());
    // Also false for a directory that exists but cannot be opened, for instance for lack of
    // permission.
    if (!dir) return false;
    closedir(dir);
    return true;
}
