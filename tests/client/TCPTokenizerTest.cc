#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/TCPTokenizer.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using testsupport::ChannelCapture;
using testsupport::ChannelSwap;
using Bytes = std::vector<uint8_t>;
using testsupport::bytesOf;
using testsupport::dataOf;

namespace {

// Owns a tokenizer and drains the pool when it goes.
struct Tokenizer {
    Tokenizer() : t(new TCPTokenizer()) {}
    ~Tokenizer() {
        t->release();
        testsupport::drainPool();
    }
    TCPTokenizer* operator->() const { return t; }
    TCPTokenizer* t;
};

// Appends one piece and collects the messages cut from it; false if the loop did not end in TT_PENDING.
std::vector<Bytes> feed(TCPTokenizer* t, const Bytes& piece) {
    t->appendData(dataOf(piece));
    std::vector<Bytes> messages;
    for (int guard = 0; guard < 1000; guard++) {
        int32_t token = t->getNextToken();
        if (token == TCPTokenizer::TT_PENDING) break;
        EXPECT_EQ(token, TCPTokenizer::TT_MESSAGE);
        messages.push_back(bytesOf(t->message()));
    }
    return messages;
}

Bytes lanFrame(uint8_t byte1, size_t length) {
    Bytes frame{0x26, byte1, (uint8_t)length};
    for (size_t i = 0; i < length; i++) frame.push_back((uint8_t)(i * 7));
    return frame;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(TCPTokenizer, CutsLanAndRawFrames) {
    struct Case {
        std::string name;
        std::vector<Bytes> pieces;            // appended one after the other
        std::vector<std::vector<Bytes>> cuts; // messages after each piece
        Bytes left;                           // still buffered at the end
    };
    const Bytes lan{0x26, 0x80, 0x02, 0x41, 0x42};
    const Bytes big = lanFrame(0x80, 0xFF);
    Bytes highBits = lanFrame(0x81, 0x10); // payload 0x110 bytes: with the LAN flag byte 1 counts
    highBits.resize(3 + 0x110, 0x5A);
    const Bytes noFlag = lanFrame(0x01, 0x10);    // without the flag, byte 2 alone gives the length
    const Case cases[] = {
        {"one byte waits, whatever it is", {{0x41}}, {{}}, {0x41}},
        {"LAN header without its length byte", {{0x26, 0x80}}, {{}}, {0x26, 0x80}},
        {"LAN frame, header included", {lan}, {{lan}}, {}},
        {"raw frame, header dropped", {{0x00, 0x02, 0x41, 0x42}}, {{{0x41, 0x42}}}, {}},
        {"empty raw frame", {{0x00, 0x00}}, {{{}}}, {}},
        {"two frames in one piece", {concat(lan, {0x00, 0x01, 0x26})}, {{lan, {0x26}}}, {}},
        {"split over three pieces", {{0x26}, {0x80, 0x02, 0x41}, {0x42, 0x00}}, {{}, {}, {lan}}, {0x00}},
        {"LAN frame of 258 bytes", {concat(big, {0x26})}, {{big}}, {0x26}},
        {"LAN flag: byte 1 holds the high length bits",
         {Bytes(highBits.begin(), highBits.begin() + 19), concat(Bytes(highBits.begin() + 19, highBits.end()), {0x00})},
         {{}, {highBits}},
         {0x00}},
        {"no LAN flag: byte 1 is not consulted", {concat(noFlag, {0x00, 0x05})}, {{noFlag}}, {0x00, 0x05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tokenizer t;
        for (size_t i = 0; i < c.pieces.size(); i++) EXPECT_EQ(feed(t.t, c.pieces[i]), c.cuts[i]) << "piece " << i;
        EXPECT_STREQ(t->description()->cString(),
                     (std::string("Token: TT_PENDING\nMessage List: ") +
                      (t->message() ? t->message()->description()->cString() : "empty") + "\nBuffer: " +
                      dataOf(c.left)->description()->cString() + "\n")
                         .c_str());
    }
    EXPECT_EQ(big.size(), 258u);
    EXPECT_EQ(highBits.size(), 275u);
    EXPECT_EQ(noFlag.size(), 19u);
}

// Whole LAN messages of every length the PBX can take in fragments, however the stream is cut, and
// the short message behind each arrives intact.
TEST(TCPTokenizer, LanMessagesOfAnyLegalLengthArriveWhole) {
    const Bytes shortOne{0x26, 0x80, 0x01, 0x33};
    for (size_t length : {247u, 248u, 300u, 1000u, 31616u}) {
        Bytes frame{0x26, (uint8_t)(0x80 | (length >> 8)), (uint8_t)(length & 0xFF)};
        for (size_t i = 0; i < length; i++) frame.push_back((uint8_t)(i * 31 + length));
        const Bytes stream = concat(frame, shortOne);
        for (size_t piece : {1u, 2u, 3u, 256u, 4000u, 40000u}) {
            SCOPED_TRACE("payload " + std::to_string(length) + ", pieces of " + std::to_string(piece));
            Tokenizer t;
            std::vector<Bytes> got;
            for (size_t at = 0; at < stream.size(); at += piece) {
                Bytes part(stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece));
                for (Bytes& m : feed(t.t, part)) got.push_back(m);
            }
            ASSERT_EQ(got.size(), 2u);
            EXPECT_TRUE(got[0] == frame) << "first message differs";
            EXPECT_EQ(got[1], shortOne);
        }
    }
}

// A LAN length over what the PBX can take is refused with one line; the frame's bytes are dropped as
// they come, however they are cut, and the stream stays in step.
TEST(TCPTokenizer, OverlongLanMessageIsSkippedAndStreamStaysInStep) {
    const Bytes shortOne{0x00, 0x01, 0x55};
    for (size_t length : {31617u, 32767u}) {
        Bytes frame{0x26, (uint8_t)(0x80 | (length >> 8)), (uint8_t)(length & 0xFF)};
        // A payload of frame-like bytes: none of them may be read as a frame.
        for (size_t i = 0; i < length; i++) frame.push_back(i % 3 == 0 ? 0x26 : 0x00);
        const Bytes stream = concat(concat(shortOne, frame), shortOne);
        for (size_t piece : {1u, 5u, 256u, 100000u}) {
            SCOPED_TRACE("payload " + std::to_string(length) + ", pieces of " + std::to_string(piece));
            ChannelCapture errors;
            ChannelSwap swap(errorLog, errors.channel());
            Tokenizer t;
            std::vector<Bytes> got;
            for (size_t at = 0; at < stream.size(); at += piece) {
                Bytes part(stream.begin() + at, stream.begin() + std::min(stream.size(), at + piece));
                for (Bytes& m : feed(t.t, part)) got.push_back(m);
            }
            EXPECT_EQ(got, (std::vector<Bytes>{{0x55}, {0x55}}));
            EXPECT_EQ(errors.text(), "(ASSERTION FAILED) TCPTokenizer::getNextToken: LAN message of " +
                                         std::to_string(length) + " bytes is longer than 31616; skipping it\n");
            EXPECT_STREQ(t->description()->cString(), "Token: TT_PENDING\nMessage List: <55>\nBuffer: <>\n");
        }
    }
    // A reset (the next client) forgets the rest of a refused frame.
    ChannelCapture errors;
    ChannelSwap swap(errorLog, errors.channel());
    Tokenizer t;
    EXPECT_EQ(feed(t.t, {0x26, 0xFF, 0xFF, 0x41}), std::vector<Bytes>{});
    t->reset();
    EXPECT_EQ(feed(t.t, {0x26, 0x80, 0x01, 0x41}), (std::vector<Bytes>{{0x26, 0x80, 0x01, 0x41}}));
}

// An invalid first byte puts the client's stream out of step for good: TCP loses nothing, so the
// client's framing itself is broken, and no byte marks where its next frame begins. Everything from
// there on is dropped, in the same read and the later ones, with one line, until the next client.
TEST(TCPTokenizer, InvalidFirstByteDropsTheRestOfTheStream) {
    const std::string line = "(ASSERTION FAILED) TCPTokenizer::getNextToken: buffer does not contain valid "
                             "characther at first position:\n<41 42 26 80 00 >\n";
    ChannelCapture errors;
    ChannelSwap swap(errorLog, errors.channel());
    Tokenizer t;
    EXPECT_EQ(feed(t.t, {0x00, 0x01, 0x55}), (std::vector<Bytes>{{0x55}}));
    // The LAN frame behind the invalid bytes goes with them, and so does one in a later read.
    EXPECT_EQ(feed(t.t, {0x41, 0x42, 0x26, 0x80, 0x00}), std::vector<Bytes>{});
    EXPECT_EQ(errors.text(), line);
    EXPECT_STREQ(t->description()->cString(), "Token: TT_PENDING\nMessage List: empty\nBuffer: <>\n");
    EXPECT_EQ(feed(t.t, {0x26, 0x80, 0x00}), std::vector<Bytes>{});
    EXPECT_STREQ(t->description()->cString(), "Token: TT_PENDING\nMessage List: empty\nBuffer: <>\n");
    EXPECT_EQ(errors.text(), line);
    t->reset();
    EXPECT_EQ(feed(t.t, {0x26, 0x80, 0x00}), (std::vector<Bytes>{{0x26, 0x80, 0x00}}));
}

// The same bytes give the same messages however they are cut into reads.
TEST(TCPTokenizer, ReadBoundariesDoNotChangeTheMessages) {
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> messages;
    };
    const Bytes lan{0x26, 0x80, 0x02, 0x41, 0x42};
    const Case cases[] = {
        {"LAN and raw frames", concat(concat(lan, {0x00, 0x01, 0x55, 0x00, 0x00}), lan), {lan, {0x55}, {}, lan}},
        {"an invalid first byte behind a frame", concat(concat({0x00, 0x01, 0x55, 0x41, 0x42}, lan), {0x00, 0x00}),
         {{0x55}}},
    };
    ChannelSwap quiet(errorLog, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& s = c.stream;
        std::string cut; // the first cut into three reads that changes the messages
        for (size_t i = 0; i <= s.size() && cut.empty(); i++) {
            for (size_t j = i; j <= s.size() && cut.empty(); j++) {
                Tokenizer t;
                std::vector<Bytes> got;
                for (const Bytes& read : {Bytes(s.begin(), s.begin() + i), Bytes(s.begin() + i, s.begin() + j),
                                          Bytes(s.begin() + j, s.end())}) {
                    for (Bytes& m : feed(t.t, read)) got.push_back(m);
                }
                if (got != c.messages) cut = "reads end at " + std::to_string(i) + " and " + std::to_string(j);
            }
        }
        EXPECT_EQ(cut, "");
    }
}

TEST(TCPTokenizer, TracesEveryStepToItsLog) {
    ChannelCapture trace;
    Tokenizer t;
    t->setLog(trace.channel());
    feed(t.t, {0x00, 0x02, 0x41});
    feed(t.t, {0x42});
    EXPECT_EQ(trace.text(),
              "TCPTokenizer::appendData: BUFFER BEFORE: <>\n"
              "TCPTokenizer:::appendData R: <00 02 41 >\n"
              "TCPTokenizer::getNextToken: Token: TT_PENDING\n"
              "TCPTokenizer::appendData: BUFFER BEFORE: <00 02 41 >\n"
              "TCPTokenizer:::appendData R: <42 >\n"
              "TCPTokenizer::getNextToken: Token: TT_MESSAGE\n"
              "TCPTokenizer::getNextToken: MSG: <41 42 >\n----------------------\n"
              "TCPTokenizer::getNextToken: Token: TT_PENDING\n");
}

TEST(TCPTokenizer, ResetNamesAndClass) {
    Tokenizer t;
    feed(t.t, {0x00, 0x01, 0x55, 0x26, 0x80});
    ASSERT_NE(t->message(), nullptr);
    t->reset();
    EXPECT_EQ(t->message(), nullptr);
    EXPECT_STREQ(t->description()->cString(), "Token: TT_PENDING\nMessage List: empty\nBuffer: <>\n");
    EXPECT_STREQ(t->className()->cString(), "TCPTokenizer");
    const char* names[] = {"TT_EOF", "TT_PENDING", "TT_MESSAGE", "TT_NAKMESSAGE", "TT_UNKNOWN"};
    for (int i = 0; i < 5; i++) EXPECT_STREQ(t->tokenName(12 + i)->cString(), names[i]);
    for (int32_t other : {11, 17, -2}) EXPECT_STREQ(t->tokenName(other)->cString(), "unknown token");
}
