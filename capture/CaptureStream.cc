#include "capture/CaptureStream.h"

namespace {

// pcapng block types and the constants of the two header blocks.
const uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
const uint32_t kInterfaceDescriptionBlock = 0x00000001;
const uint32_t kEnhancedPacketBlock = 0x00000006;
const uint32_t kByteOrderMagic = 0x1A2B3C4D; // read back swapped on a machine of the other byte order
const uint16_t kLinkTypeIpv4 = 228;          // packets start with the IPv4 header
const uint32_t kSnapLength = 65535;          // bytes kept of a packet: all, since kMaxMessage keeps below it
const uint16_t kOptionEnd = 0;               // opt_endofopt
const uint16_t kOptionUserApplication = 4;   // shb_userappl: the program that wrote the section
const char kApplication[] = "quorvel";

// The fixed ends of the made-up connection (network byte order), and the starting sequence numbers.
const uint8_t kPbxAddress[4] = {192, 0, 2, 1};
const uint8_t kClientAddress[4] = {192, 0, 2, 2};
const uint16_t kPbxPort = 2555;      // the daemon's default client port: the dissector is found by it
const uint16_t kClientPort = 49152;  // the first dynamic port
const uint32_t kClientInitial = 0x00010000; // initial sequence number of the client side's SYN
const uint32_t kPbxInitial = 0x00020000;    // initial sequence number of the PBX side's SYN/ACK

const size_t kIpHeader = 20;  // IPv4 header without options
const size_t kTcpHeader = 20; // TCP header without options
const uint8_t kTtl = 64;
const uint8_t kProtocolTcp = 6;
const uint16_t kWindow = 65535;

void le16(CaptureStream::Bytes& out, uint16_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
}

void le32(CaptureStream::Bytes& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back((uint8_t)(v >> shift));
}

void be16(CaptureStream::Bytes& out, uint16_t v) {
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)v);
}

void be32(CaptureStream::Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back((uint8_t)(v >> shift));
}

void pad32(CaptureStream::Bytes& out) {
    while (out.size() % 4) out.push_back(0);
}

// Fills in the total length a block carries at its offset 4 and appends it again at its end.
void closeBlock(CaptureStream::Bytes& block) {
    uint32_t total = (uint32_t)block.size() + 4;
    for (int i = 0; i < 4; i++) block[4 + i] = (uint8_t)(total >> (8 * i));
    le32(block, total);
}

// The ones' complement sum of 16-bit big-endian words that IPv4 and TCP checksums fold.
uint32_t addWords(uint32_t sum, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i + 1 < size; i += 2) sum += (uint32_t)(bytes[i] << 8 | bytes[i + 1]);
    if (size % 2) sum += (uint32_t)(bytes[size - 1] << 8);
    return sum;
}

uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

} // namespace

CaptureStream::CaptureStream() : _clientSequence(kClientInitial + 1), _pbxSequence(kPbxInitial + 1) {}

CaptureStream::Bytes CaptureStream::header() {
    Bytes out;
    le32(out, kSectionHeaderBlock);
    le32(out, 0); // total length, filled in by closeBlock
    le32(out, kByteOrderMagic);
    le16(out, 1); // version 1.0
    le16(out, 0);
    le32(out, 0xFFFFFFFF); // section length unknown (-1): the file grows while it is read
    le32(out, 0xFFFFFFFF);
    le16(out, kOptionUserApplication);
    le16(out, (uint16_t)(sizeof kApplication - 1));
    out.insert(out.end(), kApplication, kApplication + sizeof kApplication - 1);
    pad32(out);
    le16(out, kOptionEnd);
    le16(out, 0);
    closeBlock(out);

    Bytes interface;
    le32(interface, kInterfaceDescriptionBlock);
    le32(interface, 0);
    le16(interface, kLinkTypeIpv4);
    le16(interface, 0); // reserved
    le32(interface, kSnapLength);
    closeBlock(interface);
    out.insert(out.end(), interface.begin(), interface.end());
    return out;
}

CaptureStream::Bytes CaptureStream::handshake(uint64_t time) const {
    Bytes out = segment(true, time, _clientSequence - 1, 0, kSyn, nullptr, 0);
    Bytes synAck = segment(false, time, _pbxSequence - 1, _clientSequence, kSyn | kAck, nullptr, 0);
    Bytes ack = segment(true, time, _clientSequence, _pbxSequence, kAck, nullptr, 0);
    out.insert(out.end(), synAck.begin(), synAck.end());
    out.insert(out.end(), ack.begin(), ack.end());
    return out;
}

CaptureStream::Bytes CaptureStream::packet(Direction direction, uint64_t time, const uint8_t* message, size_t size) {
    if (size > kMaxMessage) return Bytes();
    bool fromClient = direction == Direction::ClientToPbx;
    uint32_t& own = fromClient ? _clientSequence : _pbxSequence;
    uint32_t other = fromClient ? _pbxSequence : _clientSequence;
    Bytes out = segment(fromClient, time, own, other, kPsh | kAck, message, size);
    own += (uint32_t)size; // wraps as TCP's numbers do
    return out;
}

uint32_t CaptureStream::nextSequence(Direction direction) const {
    return direction == Direction::ClientToPbx ? _clientSequence : _pbxSequence;
}

size_t CaptureStream::packetSize(size_t size) {
    return 32 + ((kIpHeader + kTcpHeader + size + 3) & ~(size_t)3);
}

CaptureStream::Bytes CaptureStream::segment(bool fromClient, uint64_t time, uint32_t sequence,
                                            uint32_t acknowledgement, uint8_t flags, const uint8_t* payload,
                                            size_t size) {
    const uint8_t* source = fromClient ? kClientAddress : kPbxAddress;
    const uint8_t* destination = fromClient ? kPbxAddress : kClientAddress;
    uint16_t ipLength = (uint16_t)(kIpHeader + kTcpHeader + size);

    Bytes ip;
    ip.push_back(0x45); // version 4, five words of header
    ip.push_back(0);    // no type of service
    be16(ip, ipLength);
    be16(ip, 0);      // identification: unused, the datagram may not be fragmented
    be16(ip, 0x4000); // don't fragment
    ip.push_back(kTtl);
    ip.push_back(kProtocolTcp);
    be16(ip, 0); // checksum, below
    ip.insert(ip.end(), source, source + 4);
    ip.insert(ip.end(), destination, destination + 4);
    uint16_t ipChecksum = fold(addWords(0, ip.data(), kIpHeader));
    ip[10] = (uint8_t)(ipChecksum >> 8);
    ip[11] = (uint8_t)ipChecksum;

    size_t tcpStart = ip.size();
    be16(ip, fromClient ? kClientPort : kPbxPort);
    be16(ip, fromClient ? kPbxPort : kClientPort);
    be32(ip, sequence);
    be32(ip, acknowledgement);
    ip.push_back(0x50); // five words of header
    ip.push_back(flags);
    be16(ip, kWindow);
    be16(ip, 0); // checksum, below
    be16(ip, 0); // urgent pointer
    if (size) ip.insert(ip.end(), payload, payload + size);
    // The TCP checksum covers a pseudo header of the addresses, the protocol and the TCP length.
    uint32_t sum = addWords(0, source, 4);
    sum = addWords(sum, destination, 4);
    sum += kProtocolTcp + (uint32_t)(kTcpHeader + size);
    uint16_t tcpChecksum = fold(addWords(sum, ip.data() + tcpStart, kTcpHeader + size));
    ip[tcpStart + 16] = (uint8_t)(tcpChecksum >> 8);
    ip[tcpStart + 17] = (uint8_t)tcpChecksum;

    Bytes out;
    out.reserve(32 + ip.size() + 3);
    le32(out, kEnhancedPacketBlock);
    le32(out, 0);
    le32(out, 0); // interface 0, the one header() describes
    le32(out, (uint32_t)(time >> 32));
    le32(out, (uint32_t)time);
    le32(out, (uint32_t)ip.size()); // captured length
    le32(out, (uint32_t)ip.size()); // length on the wire
    out.insert(out.end(), ip.begin(), ip.end());
    pad32(out);
    closeBlock(out);
    return out;
}
