/*
 * Checks the pcapng bytes that CaptureStream makes: the file header, the packet blocks with their
 * IPv4 and TCP headers, and the three handshake packets. Blocks are compared either with exact
 * hexadecimal bytes or after blocksOf and segmentOf have taken them apart again. The stream keeps
 * a next sequence number for both directions, and a packet moves the one of its sender. The order
 * of packet calls on one stream therefore decides the numbers expected in these tests.
 */
#include <gtest/gtest.h>

#include "capture/CaptureStream.h"
#include "tests/capture/PcapngBlocks.h"

using capturetest::blocksOf;
using capturetest::Bytes;
using capturetest::fromHex;
using capturetest::lanForm;
using capturetest::Segment;
using capturetest::segmentOf;
using Direction = CaptureStream::Direction;

namespace {

// A packet block holds this as two little-endian words, the high one first: 0x00060A24 and
// 0x18202240 give 240a0600 40222018 in the expected bytes.
const uint64_t kTime = 1700000000123456; // 2023-11-14 22:13:20.123456 UTC, in microseconds
const char kMonitorStart[] = "a10f020101020147300730058003323031";
const char kMonitorStartResult[] = "a210020101300b0201473006550400000001";

Bytes packet(CaptureStream& stream, Direction direction, uint64_t time, const Bytes& message) {
    return stream.packet(direction, time, message.data(), message.size());
}

} // namespace

TEST(CaptureStream, HeaderIsASectionHeaderAndAnIpv4Interface) {
    // The two blocks are 44 (0x2c) and 20 (0x14) bytes long. The interface block has no room for
    // options, so the pcapng default of microseconds applies to the packet times.
    EXPECT_EQ(CaptureStream::header(),
              fromHex("0a0d0d0a 2c000000 4d3c2b1a 01000000 ffffffff ffffffff"  // section header, length unknown
                      "04000700 71756f7276656c00 00000000 2c000000"            // shb_userappl "quorvel", end
                      "01000000 14000000 e4000000 ffff0000 14000000"));        // interface: link type 228
}

// The first two messages of a stream, each way once: exact blocks, as an independent encoder made them.
TEST(CaptureStream, PacketBlocksCarryTheLanFormInAnIpv4TcpSegment) {
    struct Case {
        Direction direction;
        uint64_t time;
        std::string payload; // ROSE APDU in hexadecimal
        std::string block;   // the expected enhanced packet block
    };
    // The first message is 17 APDU bytes and 3 LAN header bytes; 40 bytes of IPv4 and TCP headers
    // make 60 (0x3c), and 32 bytes of block fields make 92 (0x5c). The second captures 61 bytes
    // (0x3d), which 3 zero bytes pad to 64, so its block is 96 (0x60) long while both packet
    // lengths stay at 61.
    const Case cases[] = {
        {Direction::ClientToPbx, kTime, kMonitorStart,
         "06000000 5c000000 00000000 240a0600 40222018 3c000000 3c000000"  // 60 bytes at kTime
         "45 00 003c 0000 4000 40 06 b6b8 c0000202 c0000201"                  // 192.0.2.2 to 192.0.2.1, DF
         "c000 09fb 00010001 00020001 50 18 ffff 904b 0000"                   // 49152 to 2555, PSH|ACK
         "268011 a10f020101020147300730058003323031 5c000000"},               // no padding needed
        {Direction::PbxToClient, kTime + 1, kMonitorStartResult,
         "06000000 60000000 00000000 240a0600 41222018 3d000000 3d000000"
         "45 00 003d 0000 4000 40 06 b6b7 c0000201 c0000202"
         "09fb c000 00020001 00010015 50 18 ffff 92e8 0000"                   // acknowledges the 20 bytes
         "268012 a210020101300b0201473006550400000001 000000 60000000"},      // padded to 32 bits
    };
    // Both cases go through one stream in this order: the second block acknowledges 0x10015, which
    // is 0x10001 plus the 20 bytes of the first.
    CaptureStream stream;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(packet(stream, c.direction, c.time, lanForm(c.payload)), fromHex(c.block));
    }
}

TEST(CaptureStream, HandshakeOpensTheConnectionTheFirstPacketsUse) {
    CaptureStream stream;
    Bytes handshake = stream.handshake(kTime);
    std::vector<capturetest::Block> blocks = blocksOf(handshake);
    ASSERT_EQ(blocks.size(), 3u);
    struct Expected {
        uint16_t sourcePort;
        uint8_t flags;
        uint32_t sequence;
        uint32_t acknowledgement;
    };
    // A SYN takes up one sequence number, so the opening numbers lie one below those of the first
    // data bytes: 0x10000 leads to 0x10001 and 0x20000 to 0x20001.
    const Expected expected[] = {
        {49152, 0x02, 0x10000, 0},       // SYN from the client side
        {2555, 0x12, 0x20000, 0x10001},  // SYN/ACK
        {49152, 0x10, 0x10001, 0x20001}, // ACK
    };
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // blocksOf leaves the bytes of a block that does not fit empty, and segmentOf reads fixed
        // offsets without checking, so this has to stop the test first.
        ASSERT_TRUE(blocks[i].wellFormed);
        EXPECT_EQ(blocks[i].type, 6u);
        Segment s = segmentOf(blocks[i]);
        EXPECT_EQ(s.sourcePort, expected[i].sourcePort);
        EXPECT_EQ(s.flags, expected[i].flags);
        EXPECT_EQ(s.sequence, expected[i].sequence);
        EXPECT_EQ(s.acknowledgement, expected[i].acknowledgement);
        EXPECT_EQ(s.time, kTime);
        EXPECT_TRUE(s.payload.empty());
        EXPECT_TRUE(s.ipChecksumOk);
        EXPECT_TRUE(s.tcpChecksumOk);
    }
    // Making a handshake moves nothing: the same stream gives the same one again.
    EXPECT_EQ(stream.handshake(kTime), handshake);
}

TEST(CaptureStream, SequenceNumbersAdvancePerDirection) {
    CaptureStream stream;
    struct Step {
        Direction direction;
        size_t size;              // bytes of the message
        uint32_t sequence;        // expected of its segment
        uint32_t acknowledgement; // expected of its segment
    };
    // A segment acknowledges what the other side has sent so far. After client messages of 18 and
    // 5 bytes the PBX side acknowledges 0x10001 + 23, and it repeats that until the client sends
    // again.
    const Step steps[] = {
        {Direction::ClientToPbx, 18, 0x10001, 0x20001},
        {Direction::ClientToPbx, 5, 0x10001 + 18, 0x20001},
        {Direction::PbxToClient, 19, 0x20001, 0x10001 + 23},
        {Direction::PbxToClient, 1, 0x20001 + 19, 0x10001 + 23},
        {Direction::ClientToPbx, 3, 0x10001 + 23, 0x20001 + 20},
    };
    for (const Step& step : steps) {
        Bytes message(step.size, 0x5A);
        std::vector<capturetest::Block> blocks = blocksOf(packet(stream, step.direction, kTime, message));
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_TRUE(blocks[0].wellFormed);
        // packetSize takes the message size and gives the whole block with padding: 18 bytes make
        // a 58-byte packet, padded to 60, and a block of 92.
        EXPECT_EQ(blocks[0].bytes.size(), CaptureStream::packetSize(step.size));
        Segment s = segmentOf(blocks[0]);
        EXPECT_EQ(s.sequence, step.sequence);
        EXPECT_EQ(s.acknowledgement, step.acknowledgement);
        EXPECT_EQ(s.flags, 0x18);
        EXPECT_EQ(s.payload, message);
        EXPECT_TRUE(s.ipChecksumOk);
        EXPECT_TRUE(s.tcpChecksumOk);
    }
    // The client side sent 18 + 5 + 3 = 26 bytes and the PBX side 19 + 1 = 20.
    EXPECT_EQ(stream.nextSequence(Direction::ClientToPbx), 0x10001u + 26);
    EXPECT_EQ(stream.nextSequence(Direction::PbxToClient), 0x20001u + 20);

    // A late reader's handshake opens the connection where the stream stands.
    Segment syn = segmentOf(blocksOf(stream.handshake(kTime))[0]);
    // The SYN is numbered 0x1001A, so that the next client byte, 0x1001B, follows it without a
    // gap.
    EXPECT_EQ(syn.sequence, 0x10001u + 26 - 1);
}

TEST(CaptureStream, LongestMessagesFitAndLongerOnesGiveNoBlock) {
    CaptureStream stream;
    Bytes longest(CaptureStream::kMaxMessage, 0x11);
    std::vector<capturetest::Block> blocks = blocksOf(packet(stream, Direction::PbxToClient, kTime, longest));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(blocks[0].wellFormed);
    EXPECT_TRUE(segmentOf(blocks[0]).ipChecksumOk);
    uint32_t next = stream.nextSequence(Direction::PbxToClient);

    Bytes tooLong(CaptureStream::kMaxMessage + 1, 0x11);
    // A refused message must not move the sequence number, or the next packet would show a gap for
    // bytes that are in no block.
    EXPECT_TRUE(packet(stream, Direction::PbxToClient, kTime, tooLong).empty());
    EXPECT_EQ(stream.nextSequence(Direction::PbxToClient), next);
}
