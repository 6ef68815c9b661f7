#include <gtest/gtest.h>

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
    const Bytes ignoresByte1 = lanFrame(0x81, 0x10);
    const Case cases[] = {
        {"one byte waits, whatever it is", {{0x41}}, {{}}, {0x41}},
        {"LAN header without its length byte", {{0x26, 0x80}}, {{}}, {0x26, 0x80}},
        {"LAN frame, header included", {lan}, {{lan}}, {}},
        {"raw frame, header dropped", {{0x00, 0x02, 0x41, 0x42}}, {{{0x41, 0x42}}}, {}},
        {"empty raw frame", {{0x00, 0x00}}, {{{}}}, {}},
        {"two frames in one piece", {concat(lan, {0x00, 0x01, 0x26})}, {{lan, {0x26}}}, {}},
        {"split over three pieces", {{0x26}, {0x80, 0x02, 0x41}, {0x42, 0x00}}, {{}, {}, {lan}}, {0x00}},
        {"LAN frame of 258 bytes", {concat(big, {0x26})}, {{big}}, {0x26}},
        {"byte 1 is not consulted", {concat(ignoresByte1, {0x00, 0x05})}, {{ignoresByte1}}, {0x00, 0x05}},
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
    EXPECT_EQ(ignoresByte1.size(), 19u);
}

TEST(TCPTokenizer, InvalidFirstByteDropsEverythingBuffered) {
    ChannelCapture errors;
    ChannelSwap swap(errorLog, errors.channel());
    Tokenizer t;
    EXPECT_EQ(feed(t.t, {0x00, 0x01, 0x55}), (std::vector<Bytes>{{0x55}}));
    // The LAN frame behind the invalid bytes goes with them.
    EXPECT_EQ(feed(t.t, {0x41, 0x42, 0x26, 0x80, 0x00}), std::vector<Bytes>{});
    EXPECT_EQ(errors.text(),
              "(ASSERTION FAILED) TCPTokenizer::getNextToken: buffer does not contain valid characther at first "
              "position:\n<41 42 26 80 00 >\n");
    EXPECT_STREQ(t->description()->cString(), "Token: TT_PENDING\nMessage List: empty\nBuffer: <>\n");
    EXPECT_EQ(feed(t.t, {0x26, 0x80, 0x00}), (std::vector<Bytes>{{0x26, 0x80, 0x00}}));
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
