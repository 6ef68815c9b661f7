// Byte strings, their hexadecimal forms, CSTA message builders and deadlines for the simulation tools.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvelsim {

// Bytes as they travel on a line; std::string so that tests can compare and print them directly.
using Bytes = std::string;

// "10 02 4a" (or "10024a"): blanks are ignored, two hexadecimal digits per byte.
Bytes fromHex(const std::string& text);
// "10 02 4a": two lower-case digits per byte, one blank between bytes; "" for no bytes.
std::string toHex(const Bytes& bytes);
// `count` bytes counting up from `first` (wrapping at 256): recognisable, deterministic payloads.
Bytes pattern(size_t count, uint8_t first = 0x41);

// A CSTA layer-5 message in the client's LAN form: 0x26, 0x80 | length bits 8-14, length bits 0-7, payload.
Bytes lanMessage(const Bytes& payload);
// A whole layer-5 message in the PBX's V.24 form: 0x26 0x80, one length byte, payload (at most 247 bytes).
Bytes v24Message(const Bytes& payload);
// One V.24 fragment: 0x26, the number of fragments still to follow, one length byte, payload.
Bytes v24Fragment(uint8_t following, const Bytes& payload);

// A point in time some seconds ahead, for reads that must not wait for ever.
class Deadline {
public:
    explicit Deadline(double seconds);
    bool passed() const;
    double remaining() const;   // seconds, never negative
    int remainingMillis() const; // for poll(): rounded up, never negative

private:
    std::chrono::steady_clock::time_point _end; // when the deadline passes
};

} // namespace quorvelsim
