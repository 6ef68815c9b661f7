// Reading back what the capture writers make: pcapng blocks and the TCP segments they carry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace capturetest {

using Bytes = std::vector<uint8_t>;

inline uint32_t le32At(const Bytes& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

inline uint32_t be32At(const Bytes& b, size_t at) {
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | (uint32_t)b[at + 3];
}

inline uint16_t be16At(const Bytes& b, size_t at) {
    return (uint16_t)(b[at] << 8 | b[at + 1]);
}

// One block as it lies in the file.
struct Block {
    uint32_t type;    // block type
    Bytes bytes;      // the whole block, both length fields included
    bool wellFormed;  // both length fields agree, fit the input and are a multiple of 4
};

// Cuts bytes into blocks; a block that does not fit ends the list, marked not well formed.
inline std::vector<Block> blocksOf(const Bytes& data) {
    std::vector<Block> blocks;
    size_t at = 0;
    while (at + 12 <= data.size()) {
        uint32_t length = le32At(data, at + 4);
        bool fits = length >= 12 && length % 4 == 0 && at + length <= data.size();
        Block block{le32At(data, at), Bytes(), fits && le32At(data, at + length - 4) == length};
        if (!fits) {
            blocks.push_back(block);
            break;
        }
        block.bytes.assign(data.begin() + (long)at, data.begin() + (long)(at + length));
        blocks.push_back(block);
        at += length;
    }
    return blocks;
}

// The TCP segment of an enhanced packet block, and whether its checksums hold.
struct Segment {
    uint64_t time;          // microseconds, as the block holds them
    uint16_t sourcePort;    // TCP source port
    uint32_t sequence;      // TCP sequence number
    uint32_t acknowledgement; // TCP acknowledgement number
    uint8_t flags;          // TCP flags byte
    Bytes payload;          // the TCP payload
    bool ipChecksumOk;      // the IPv4 header sums to 0xFFFF
    bool tcpChecksumOk;     // pseudo header, TCP header and payload sum to 0xFFFF
};

inline uint32_t sumWords(uint32_t sum, const uint8_t* b, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2) sum += (uint32_t)(b[i] << 8 | b[i + 1]);
    if (size % 2) sum += (uint32_t)(b[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return sum;
}

inline Segment segmentOf(const Block& block) {
    const Bytes& b = block.bytes;
    Segment s{};
    s.time = (uint64_t)le32At(b, 12) << 32 | le32At(b, 16);
    uint32_t captured = le32At(b, 20);
    Bytes ip(b.begin() + 28, b.begin() + 28 + captured);
    size_t tcp = 20;
    s.sourcePort = be16At(ip, tcp);
    s.sequence = be32At(ip, tcp + 4);
    s.acknowledgement = be32At(ip, tcp + 8);
    s.flags = ip[tcp + 13];
    s.payload.assign(ip.begin() + 40, ip.end());
    s.ipChecksumOk = sumWords(0, ip.data(), 20) == 0xFFFF;
    Bytes pseudo(ip.begin() + 12, ip.begin() + 20);
    pseudo.insert(pseudo.end(), {0, 6, (uint8_t)((ip.size() - 20) >> 8), (uint8_t)(ip.size() - 20)});
    s.tcpChecksumOk = sumWords(sumWords(0, pseudo.data(), pseudo.size()), ip.data() + 20, ip.size() - 20) == 0xFFFF;
    return s;
}

inline Bytes fromHex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back((uint8_t)(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// A payload in its LAN form: 26, the flag with the high length bits, the low length bits.
inline Bytes lanForm(const std::string& payloadHex) {
    Bytes payload = fromHex(payloadHex);
    Bytes out(3 + payload.size());
    out[0] = 0x26;
    out[1] = (uint8_t)(0x80 | payload.size() >> 8);
    out[2] = (uint8_t)payload.size();
    std::copy(payload.begin(), payload.end(), out.begin() + 3);
    return out;
}

} // namespace capturetest
