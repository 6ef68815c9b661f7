// The addresses a CSTA client may connect from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/FObject.h"

class FMutableData;

// Addresses and CIDR prefixes, IPv4 and IPv6, that a client's address must match; an empty list
// lets every client in.
class ClientAllowList : public FObject {
public:
    // Entries separated by "," or blanks. An entry that is neither an address nor a prefix is left
    // out with a WRN0042 line; a list whose every entry was left out lets no client in, so that a
    // mistyped list never opens the port to everyone. unreadable: why the setting's line could not
    // be read at all; the list then lets no client in either. Both say so with an ERR0045 line.
    explicit ClientAllowList(FString* text, const char* unreadable = nullptr);
    ~ClientAllowList() override;

    FString* className() override; // "ClientAllowList"

    // The entries of a list's text that are neither an address nor a prefix, in order.
    static std::vector<std::string> invalidEntries(FString* text);

    bool allows(FString* host) const; // host: the printed address of the peer
    bool allowsEveryone() const { return !_restricted; }
    uint32_t count() const;           // entries taken

private:
    // One entry: the first `prefix` bits of `address` must match. Entries and peers are compared in
    // one form, IPv6, with an IPv4 address as its IPv4-mapped form (::ffff:a.b.c.d), so that an
    // address means the same peer however it is written.
    struct Entry {
        uint8_t prefix;      // significant bits of the IPv6 form: up to 128 (an IPv4 prefix + 96)
        uint8_t address[16]; // the IPv6 form, network byte order
    };

    static bool parse(const char* text, Entry* entry);

    FMutableData* _entries; // the Entry records, packed; owned
    bool _restricted;       // the list named at least one entry, taken or not
};
