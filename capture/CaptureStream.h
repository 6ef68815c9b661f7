// The bytes of a pcapng capture of the relayed CSTA messages, for Wireshark and tshark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Turns relayed messages into pcapng blocks: each message becomes one synthetic IPv4/TCP segment
// between two fixed documentation addresses, the PBX side 192.0.2.1 port 2555 and the client side
// 192.0.2.2 port 49152, carrying the message in its LAN form (26 8x xx + the ROSE APDU) exactly as
// the client link carries it, one message per segment, flags PSH|ACK. The TCP connection is made
// up: the client side "connects" to the PBX side, sequence and acknowledgement numbers advance per
// direction by the bytes sent, and the IPv4 and TCP checksums are right, so that tshark's stream
// analysis and reassembly see a clean stream. The interface has the link type LINKTYPE_IPV4 (228)
// and the default time resolution, microseconds; every block is little-endian, the section header
// carrying the byte-order magic for readers on other machines.
//
// A stream is written as header(), handshake(), then one packet() per message. Packet blocks are
// the same whoever receives them, so one block can go to several readers; a reader that joins late
// gets header() and a handshake() of its own, which opens the connection at the sequence numbers
// the stream has reached.
class CaptureStream {
public:
    using Bytes = std::vector<uint8_t>;

    enum class Direction {
        PbxToClient, // from 192.0.2.1:2555 to 192.0.2.2:49152
        ClientToPbx, // from 192.0.2.2:49152 to 192.0.2.1:2555
    };

    // A packet block's segment takes 40 header bytes; the IPv4 total length must still fit 16 bits.
    static const size_t kMaxMessage = 65535 - 40;

    CaptureStream();

    // The section header block and the interface description block that open every file or reader.
    static Bytes header();
    // SYN, SYN/ACK and ACK ending at the current sequence numbers; time in microseconds since
    // 1970-01-01 00:00:00 UTC. The stream's numbers do not change.
    Bytes handshake(uint64_t time) const;
    // One enhanced packet block carrying the message; its sender's sequence number then advances
    // by its size. A message longer than kMaxMessage gives no block (empty) and changes nothing.
    Bytes packet(Direction direction, uint64_t time, const uint8_t* message, size_t size);

    uint32_t nextSequence(Direction direction) const; // sequence number of the sender's next byte
    static size_t packetSize(size_t size);            // bytes of the packet block of a message of that size

private:
    enum TcpFlags : uint8_t { kSyn = 0x02, kPsh = 0x08, kAck = 0x10 };

    // One enhanced packet block of a segment from the given side (client or PBX).
    static Bytes segment(bool fromClient, uint64_t time, uint32_t sequence, uint32_t acknowledgement, uint8_t flags,
                         const uint8_t* payload, size_t size);

    uint32_t _clientSequence; // sequence number of the client side's next byte
    uint32_t _pbxSequence;    // sequence number of the PBX side's next byte
};
