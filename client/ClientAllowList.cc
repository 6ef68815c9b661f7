/*
 * Decides whether a peer may connect by comparing the leading bits of its address with a
 * configured list. The constructor splits the text into words, and parse turns each into a
 * fixed-size record appended to one byte buffer; allows converts the peer with the same
 * parseAddress and scans the records until one matches. The restricted flag is kept apart from the
 * record count, so that a list never given, which admits everyone, differs from one whose entries
 * all failed, which admits no one.
 */
#include "client/ClientAllowList.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "config/FCheckedNumber.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "foundation/FStringTokenizer.h"

namespace {
// The first `bits` bits of a and b are the same.
bool samePrefix(const uint8_t* a, const uint8_t* b, unsigned bits) {
    unsigned whole = bits / 8;
    if (memcmp(a, b, whole) != 0) return false;
    unsigned rest = bits % 8;
    // At 128 bits, whole is 16, so going on would read past the end of both addresses.
    if (rest == 0) return true;
    uint8_t mask = (uint8_t)(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// An address of either family in its IPv6 form (IPv4 mapped into ::ffff:0:0/96); false when the
// text is neither. *width: the bits the text itself can have, 32 or 128, and *mapped: the bits the
// mapping puts in front, 96 or 0.
bool parseAddress(const char* text, uint8_t* address, unsigned* width, unsigned* mapped) {
    static const uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memset(address, 0, 16);
    if (inet_pton(AF_INET, text, address + 12) == 1) {
        memcpy(address, kV4MappedPrefix, sizeof(kV4MappedPrefix));
        *width = 32;
        *mapped = 96;
        return true;
    }
    *width = 128;
    *mapped = 0;
    return inet_pton(AF_INET6, text, address) == 1;
}
}

ClientAllowList::ClientAllowList(FString* text, const char* unreadable)
    : _entries(new FMutableData()), _restricted(false) {
    if (unreadable) {
        _restricted = true;
        logTo(sysLog, "(ERR0045)Quorvel: cstaClientAllow cannot be read (%s); no CSTA client is let in\n", unreadable);
        return;
    }
    if (!text) return;
    FStringTokenizer* words = FStringTokenizer::tokenizerWithString(text, FString::stringWithCString(", \t"));
    while (FString* word = words->nextToken()) {
        // Set before the word is parsed, so that an invalid entry still closes the list.
        _restricted = true;
        Entry entry;
        if (!parse(word->cString(), &entry)) {
            logTo(sysLog, "(WRN0042)Invalid entry in cstaClientAllow: %s; left out\n", word->cString());
            continue;
        }
        _entries->appendBytes(&entry, sizeof(entry));
    }
    if (_restricted && count() == 0) {
        logTo(sysLog, "(ERR0045)Quorvel: cstaClientAllow cannot be read (none of its entries is an address or a "
                      "prefix); no CSTA client is let in\n");
    }
}

std::vector<std::string> ClientAllowList::invalidEntries(FString* text) {
    std::vector<std::string> invalid;
    FStringTokenizer* words = FStringTokenizer::tokenizerWithString(text, FString::stringWithCString(", \t"));
    while (FString* word = words->nextToken()) {
        Entry entry;
        if (!parse(word->cString(), &entry)) invalid.push_back(word->cString());
    }
    return invalid;
}

ClientAllowList::~ClientAllowList() {
    FClear(_entries);
}

FString* ClientAllowList::className() {
    return FString::stringWithCString("ClientAllowList");
}

uint32_t ClientAllowList::count() const {
    // Entry holds only single bytes, so the records lie back to back without padding and the
    // division is exact.
    return _entries->length() / sizeof(Entry);
}

// "address" or "address/bits", bits being 0 to the width of the address in decimal digits.
bool ClientAllowList::parse(const char* text, Entry* entry) {
    char address[64];
    const char* slash = strchr(text, '/');
    size_t length = slash ? (size_t)(slash - text) : strlen(text);
    // Refuses text such as "/8", and keeps one byte of the buffer for the terminator.
    if (length == 0 || length >= sizeof(address)) return false;
    memcpy(address, text, length);
    address[length] = '\0';
    unsigned width = 0, mapped = 0;
    if (!parseAddress(address, entry->address, &width, &mapped)) return false;
    entry->prefix = (uint8_t)(mapped + width);
    if (!slash) return true;
    const char* bits = slash + 1;
    uint64_t value = 0;
    if (!parseCheckedUnsigned(bits, 0, width, &value)) return false;
    entry->prefix = (uint8_t)(mapped + value);
    return true;
}

bool ClientAllowList::allows(FString* host) const {
    if (!_restricted) return true;
    uint8_t address[16];
    unsigned width = 0, mapped = 0;
    // Once the list is restricted, a missing or unparsable host is refused.
    if (!host || !parseAddress(host->cString(), address, &width, &mapped)) return false;
    const Entry* entries = reinterpret_cast<const Entry*>(_entries->bytes());
    for (uint32_t i = 0; i < count(); i++) {
        if (samePrefix(entries[i].address, address, entries[i].prefix)) return true;
    }
    return false;
}
