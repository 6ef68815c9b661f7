/*
 * Turns text into bytes and back, frames payloads as layer-5 messages and measures waits on the
 * steady clock, so that a change of the system time does not move a deadline. What toHex() writes,
 * fromHex() reads back to the same bytes. The message builders mask a length to its field, so the
 * caller has to keep payloads within it.
 */
#include "tools/sim/Bytes.h"

#include <cctype>
#include <cmath>

namespace quorvelsim {

namespace {
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = (char)tolower((unsigned char)c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}

Bytes fromHex(const std::string& text) {
    Bytes bytes;
    // Holds the first digit of a pair, -1 between pairs. A last digit without a partner yields no
    // byte: "10 0" gives 0x10 alone.
    int high = -1;
    for (char c : text) {
        int value = digitValue(c);
        if (value < 0) continue; // blanks and separators
        if (high < 0) {
            high = value;
        } else {
            bytes.push_back((char)(high * 16 + value));
            high = -1;
        }
    }
    return bytes;
}

std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i) text.push_back(' ');
        unsigned char b = (unsigned char)bytes[i];
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0f]);
    }
    return text;
}

Bytes pattern(size_t count, uint8_t first) {
    Bytes bytes(count, '\0');
    for (size_t i = 0; i < count; i++) bytes[i] = (char)(uint8_t)(first + i);
    return bytes;
}

Bytes lanMessage(const Bytes& payload) {
    Bytes message;
    message.push_back('\x26');
    // 300 bytes are 0x012c, which gives 0x81 here and 0x2c in the next byte; the field ends at
    // 32767.
    message.push_back((char)(0x80 | ((payload.size() >> 8) & 0x7f)));
    message.push_back((char)(payload.size() & 0xff));
    return message + payload;
}

Bytes v24Message(const Bytes& payload) {
    return v24Fragment(0x80, payload);
}

Bytes v24Fragment(uint8_t following, const Bytes& payload) {
    Bytes message;
    message.push_back('\x26');
    message.push_back((char)following);
    message.push_back((char)(payload.size() & 0xff));
    return message + payload;
}

Deadline::Deadline(double seconds)
    : _end(std::chrono::steady_clock::now() +
           std::chrono::microseconds((long long)(seconds > 0 ? seconds * 1e6 : 0))) {}

bool Deadline::passed() const {
    return std::chrono::steady_clock::now() >= _end;
}

double Deadline::remaining() const {
    double left = std::chrono::duration<double>(_end - std::chrono::steady_clock::now()).count();
    return left > 0 ? left : 0;
}

int Deadline::remainingMillis() const {
    // Rounding down would turn the last 0.4 ms into 0 and make poll() return at once, before the
    // deadline.
    return (int)std::ceil(remaining() * 1000.0);
}

} // namespace quorvelsim
