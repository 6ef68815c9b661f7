// What the CSTA walker's tests share: bytes from hexadecimal, summary lines, BER encodings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "csta/CstaWalker.h"

namespace cstatest {

using Bytes = std::vector<uint8_t>;

// "a1 0f 02" or "a10f02": two digits per octet, blanks ignored.
inline Bytes hex(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        bytes.push_back((uint8_t)std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

inline csta::CstaSummary walk(const Bytes& bytes) {
    return csta::CstaWalker::walk(bytes.data(), bytes.size());
}

// The summary line of a payload, the operation name given as a caller that matched the invoke id would.
inline std::string line(const Bytes& bytes, const std::string& operationName = "") {
    return walk(bytes).text(operationName);
}

// One element: a one-octet identifier, a short-form length and the content.
inline Bytes tlv(uint8_t identifier, const Bytes& content) {
    Bytes bytes(2 + content.size());
    bytes[0] = identifier;
    bytes[1] = (uint8_t)content.size();
    std::copy(content.begin(), content.end(), bytes.begin() + 2);
    return bytes;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The same elements with every length in long form on `octets` length octets. The input has
// one-octet identifiers and short-form lengths only (as the examples have).
inline Bytes longForm(const Bytes& ber, int octets) {
    Bytes out;
    for (size_t at = 0; at + 2 <= ber.size();) {
        uint8_t identifier = ber[at];
        size_t length = ber[at + 1];
        Bytes content(ber.begin() + at + 2, ber.begin() + at + 2 + length);
        if (identifier & 0x20) content = longForm(content, octets);
        out.push_back(identifier);
        out.push_back((uint8_t)(0x80 | octets));
        for (int i = octets - 1; i >= 0; i--) out.push_back(i < 8 ? (uint8_t)(content.size() >> (8 * i)) : 0);
        out.insert(out.end(), content.begin(), content.end());
        at += 2 + length;
    }
    return out;
}

// `levels` SEQUENCEs one inside the other around an INTEGER, the outermost first.
inline Bytes nested(int levels) {
    Bytes bytes = hex("02 01 01");
    for (int i = 0; i < levels; i++) bytes = tlv(0x30, bytes);
    return bytes;
}

} // namespace cstatest
