#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "pbx/BSCTokenizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using testsupport::ChannelCapture;
using testsupport::ChannelSwap;
using Bytes = std::vector<uint8_t>;
using testsupport::bytesOf;
using testsupport::dataOf;

namespace {

std::string nameOf(BSCTokenizer* t, int32_t token) {
    return t->tokenName(token)->cString();
}

// Owns a tokenizer of either variant and drains the pool when it goes.
struct Tokenizer {
    explicit Tokenizer(bool twoByteChecksum)
        : t(twoByteChecksum ? new A6BSCTokenizer() : new BSCTokenizer()) {}
    ~Tokenizer() {
        t->release();
        testsupport::drainPool();
    }
    BSCTokenizer* operator->() const { return t; }
    BSCTokenizer* t;
};

// One token the tokenizer gave, with the payload for TT_MESSAGE.
struct Got {
    std::string token;
    Bytes message;
    bool operator==(const Got& o) const { return token == o.token && message == o.message; }
};

std::ostream& operator<<(std::ostream& out, const Got& g) {
    out << g.token << "[";
    for (uint8_t b : g.message) out << " " << std::hex << (int)b;
    return out << " ]";
}

// Feeds the bytes in one piece and collects tokens up to and including TT_PENDING.
std::vector<Got> feed(BSCTokenizer* t, const Bytes& bytes) {
    t->appendData(dataOf(bytes));
    std::vector<Got> got;
    for (int guard = 0; guard < 1000; guard++) {
        int32_t token = t->getNextToken();
        Got g{nameOf(t, token), {}};
        if (token == BSCTokenizer::TT_MESSAGE) g.message = bytesOf(t->message());
        // A control frame right behind noise may be noise itself: the link only asks after it.
        bool control = token != BSCTokenizer::TT_MESSAGE && token != BSCTokenizer::TT_NAKMESSAGE &&
                       token != BSCTokenizer::TT_PENDING;
        if (control && t->tokenOutOfNoise()) g.token += " out of noise";
        got.push_back(g);
        if (token == BSCTokenizer::TT_PENDING) break;
    }
    return got;
}

// Every token but TT_PENDING of the reads fed one after the other, each drained as the link does.
std::vector<Got> tokensOf(bool twoByteChecksum, const std::vector<Bytes>& reads) {
    Tokenizer t(twoByteChecksum);
    std::vector<Got> tokens;
    for (const Bytes& read : reads) {
        for (const Got& g : feed(t.t, read)) {
            if (g.token != "TT_PENDING") tokens.push_back(g);
        }
    }
    return tokens;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The checksum bytes of a variant for what follows DLE STX up to the closing ETX, as it goes on the line.
Bytes checksumOf(bool twoByteChecksum, const Bytes& body) {
    uint32_t r = 0;
    for (uint8_t b : body) r = twoByteChecksum ? (r ^ b) << 1 : r + b;
    if (!twoByteChecksum) return {(uint8_t)r};
    auto avoidFlowControl = [](uint8_t b) -> uint8_t { return b == 0x11 ? 0x41 : b == 0x13 ? 0x43 : b; };
    return {avoidFlowControl((uint8_t)r), avoidFlowControl((uint8_t)(r >> 8))};
}

Bytes pattern(size_t length, uint32_t seed) {
    Bytes b(length);
    for (size_t i = 0; i < length; i++) {
        seed = seed * 1103515245u + 12345u;
        b[i] = (uint8_t)(seed >> 16);
    }
    return b;
}

} // namespace

TEST(BSCTokenizer, FramesPayloadsAndReadsThemBack) {
    struct Case {
        bool a6;       // two-byte checksum variant
        Bytes payload; // what is framed
        Bytes frame;   // what goes on the line
    };
    const Case cases[] = {
        {false, {0x41, 0x42}, {0x10, 0x02, 0x41, 0x42, 0x10, 0x03, 0x96}},
        {false, {0x10}, {0x10, 0x02, 0x10, 0x10, 0x10, 0x03, 0x33}},
        {false, {0x03}, {0x10, 0x02, 0x03, 0x10, 0x03, 0x16}},
        {false, {}, {0x10, 0x02, 0x10, 0x03, 0x13}},
        {false, {0x10, 0x03}, {0x10, 0x02, 0x10, 0x10, 0x03, 0x10, 0x03, 0x36}},
        {true, {0x41, 0x42}, {0x10, 0x02, 0x02, 0x41, 0x42, 0x10, 0x03, 0x06, 0x06}},
        {true, {0x11}, {0x10, 0x02, 0x01, 0x10, 0x41, 0x10, 0x03, 0x6E, 0x03}},
        {true, {0x13}, {0x10, 0x02, 0x01, 0x10, 0x43, 0x10, 0x03, 0x7E, 0x03}},
        // R is 0x1146: its high byte goes out as 0x41.
        {true, {0x80, 0x10}, {0x10, 0x02, 0x02, 0x80, 0x10, 0x10, 0x10, 0x03, 0x46, 0x41}},
        // R is 0x13CE: XOFF in the high byte goes out as 0x43.
        {true, {0x80, 0x11}, {0x10, 0x02, 0x02, 0x80, 0x10, 0x41, 0x10, 0x03, 0xCE, 0x43}},
        {true, {}, {0x10, 0x02, 0x00, 0x10, 0x03, 0x46, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a6 ? "A6 " : "BSC ") << dataOf(c.payload)->spacedDescription()->cString());
        Tokenizer t(c.a6);
        EXPECT_EQ(bytesOf(t->frameMessage(dataOf(c.payload))), c.frame);
        EXPECT_EQ(feed(t.t, c.frame), (std::vector<Got>{{"TT_MESSAGE", c.payload}, {"TT_PENDING", {}}}));

        // The same frame a byte at a time: nothing until its last byte.
        Tokenizer slow(c.a6);
        for (size_t i = 0; i + 1 < c.frame.size(); i++) {
            EXPECT_EQ(feed(slow.t, {c.frame[i]}), (std::vector<Got>{{"TT_PENDING", {}}})) << "byte " << i;
        }
        EXPECT_EQ(feed(slow.t, {c.frame.back()}), (std::vector<Got>{{"TT_MESSAGE", c.payload}, {"TT_PENDING", {}}}));
    }
}

TEST(BSCTokenizer, RoundTripsEveryByteValueAndLength) {
    // Lengths around the escaped length byte (0x10, 0x11, 0x13), a full V.24 message and beyond 255.
    for (bool a6 : {false, true}) {
        for (size_t length : {1u, 16u, 17u, 19u, 250u, 256u, 300u, 600u}) {
            SCOPED_TRACE(testing::Message() << (a6 ? "A6 " : "BSC ") << length);
            Bytes payload = pattern(length, (uint32_t)length);
            if (length >= 256) {
                for (size_t i = 0; i < 256; i++) payload[i] = (uint8_t)i; // every byte value once
            }
            Tokenizer t(a6);
            Bytes frame = bytesOf(t->frameMessage(dataOf(payload)));
            EXPECT_EQ(feed(t.t, frame), (std::vector<Got>{{"TT_MESSAGE", payload}, {"TT_PENDING", {}}}));
            if (a6) {
                // XON and XOFF never reach the line, neither in the body nor in the checksum.
                for (uint8_t b : frame) EXPECT_TRUE(b != 0x11 && b != 0x13);
            }
        }
    }
}

TEST(BSCTokenizer, ControlAndSetupFrames) {
    Tokenizer bsc(false);
    Tokenizer a6(true);
    for (BSCTokenizer* t : {bsc.t, a6.t}) {
        EXPECT_EQ(bytesOf(t->ack0()), (Bytes{0x10, 0x30}));
        EXPECT_EQ(bytesOf(t->ack1()), (Bytes{0x10, 0x31}));
        EXPECT_EQ(bytesOf(t->enq()), (Bytes{0x10, 0x05}));
        EXPECT_EQ(bytesOf(t->nak()), (Bytes{0x15}));
    }
    EXPECT_EQ(bytesOf(bsc->setupFrame()), (Bytes{0x10, 0x02, 0x10, 0x03, 0x13}));
    EXPECT_EQ(bytesOf(a6->setupFrame()), (Bytes{0x10, 0x02, 0x10, 0x03, 0x46, 0x00}));
    EXPECT_STREQ(bsc->className()->cString(), "BSCTokenizer");
    EXPECT_STREQ(a6->className()->cString(), "A6BSCTokenizer");

    // Each variant reads its own setup frame as an empty message; the two-byte variant says so.
    ChannelCapture errors;
    ChannelSwap swap(errorLog, errors.channel());
    EXPECT_EQ(feed(bsc.t, bytesOf(bsc->setupFrame())), (std::vector<Got>{{"TT_MESSAGE", {}}, {"TT_PENDING", {}}}));
    EXPECT_EQ(errors.text(), "");
    EXPECT_EQ(feed(a6.t, bytesOf(a6->setupFrame())), (std::vector<Got>{{"TT_MESSAGE", {}}, {"TT_PENDING", {}}}));
    EXPECT_EQ(errors.text(), "Got setup message from V24 (<10 02 10 03 46 00 >) (tokenMessage : <10 03 46 00 >)\n");
}

TEST(BSCTokenizer, TokenSequences) {
    struct Case {
        bool a6;
        Bytes input;
        std::vector<Got> tokens;
        Bytes left; // still buffered afterwards
    };
    const Got pending{"TT_PENDING", {}};
    const Case cases[] = {
        {false, {0x15, 0x10, 0x30}, {{"TT_NAK", {}}, {"TT_ACK0", {}}, pending}, {}},
        {true, {0x10, 0x05, 0x10, 0x31}, {{"TT_ENQ", {}}, {"TT_ACK1", {}}, pending}, {}},
        {false, {0x10}, {pending}, {0x10}},
        // Too short to be scanned, then a frame whose checksum has not arrived: nothing is consumed.
        {false, {0x10, 0x02, 0x41, 0x42}, {pending}, {0x10, 0x02, 0x41, 0x42}},
        {false, {0x10, 0x02, 0x41, 0x10, 0x03}, {pending}, {0x10, 0x02, 0x41, 0x10, 0x03}},
        {true, {0x10, 0x02, 0x02, 0x41, 0x42, 0x10, 0x03, 0x06}, {pending},
         {0x10, 0x02, 0x02, 0x41, 0x42, 0x10, 0x03, 0x06}},
        // A lone DLE in front of an ordinary byte stays in the body.
        {false, {0x10, 0x02, 0x10, 0x41, 0x10, 0x03, 0x64}, {{"TT_MESSAGE", {0x10, 0x41}}, pending}, {}},
        // Frames and control frames back to back, and the start of the next frame kept.
        {false,
         {0x10, 0x30, 0x10, 0x02, 0x41, 0x42, 0x10, 0x03, 0x96, 0x15, 0x10, 0x02, 0x03, 0x10, 0x03, 0x16, 0x10, 0x02},
         {{"TT_ACK0", {}}, {"TT_MESSAGE", {0x41, 0x42}}, {"TT_NAK", {}}, {"TT_MESSAGE", {0x03}}, pending},
         {0x10, 0x02}},
        {true,
         {0x10, 0x02, 0x02, 0x80, 0x10, 0x10, 0x10, 0x03, 0x46, 0x41, 0x10, 0x31, 0x10, 0x02, 0x01, 0x10, 0x41, 0x10,
          0x03, 0x6E, 0x03},
         {{"TT_MESSAGE", {0x80, 0x10}}, {"TT_ACK1", {}}, {"TT_MESSAGE", {0x11}}, pending},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a6 ? "A6 " : "BSC ") << dataOf(c.input)->spacedDescription()->cString());
        Tokenizer t(c.a6);
        EXPECT_EQ(feed(t.t, c.input), c.tokens);
        EXPECT_STREQ(t->description()->cString(),
                     (std::string("Token: TT_PENDING\nMessage List: ") +
                      (t->message() ? t->message()->description()->cString() : "empty") + "\nBuffer: " +
                      dataOf(c.left)->description()->cString() + "\n")
                         .c_str());
    }
}

// In a body a DLE pairs with the byte behind it: with ETX it closes the frame, and a doubled DLE stands
// for one. The two-byte variant also reads DLE 'A' and DLE 'C' as XON and XOFF, and drops a DLE in
// front of any other byte, which then pairs with the next byte that pairs at all; the plain variant
// keeps such a DLE in the body. A DLE at the end of a read pairs with the first byte of the next.
TEST(BSCTokenizer, DleInABodyPairsAsTheVariantReadsIt) {
    struct Case {
        bool a6;       // two-byte checksum variant
        Bytes body;    // behind DLE STX, up to the closing ETX; the checksum follows
        Bytes payload; // what the frame carries
    };
    const Case cases[] = {
        {false, {0x41, 0x10, 0x10, 0x42, 0x10, 0x03}, {0x41, 0x10, 0x42}},
        {false, {0x10, 0x10, 0x10, 0x58, 0x10, 0x03}, {0x10, 0x10, 0x58}},
        {false, {0x10, 0x41, 0x10, 0x43, 0x10, 0x03}, {0x10, 0x41, 0x10, 0x43}},
        {false, {0x10, 0x10, 0x10, 0x03}, {0x10}},
        {true, {0x03, 0x10, 0x41, 0x10, 0x43, 0x10, 0x10, 0x10, 0x03}, {0x11, 0x13, 0x10}},
        {true, {0x02, 0x10, 0x58, 0x41, 0x10, 0x03}, {0x58, 0x11}},
        {true, {0x03, 0x10, 0x58, 0x10, 0x41, 0x10, 0x03}, {0x58, 0x10, 0x41}},
        {true, {0x01, 0x10, 0x58, 0x03}, {0x58}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a6 ? "A6 " : "BSC ") << dataOf(c.body)->spacedDescription()->cString());
        Bytes frame = join({{0x10, 0x02}, c.body, checksumOf(c.a6, c.body)});
        const std::vector<Got> message{{"TT_MESSAGE", c.payload}};
        EXPECT_EQ(tokensOf(c.a6, {frame}), message);
        std::vector<Bytes> byteByByte;
        for (uint8_t b : frame) byteByByte.push_back({b});
        EXPECT_EQ(tokensOf(c.a6, byteByByte), message);
    }
}

// Bytes that start no frame cost one error line and everything up to the next frame (DLE STX, ACK0,
// ACK1 or ENQ), in the same read or a later one; a lone DLE costs only itself. The control frame that
// ends the garbage comes out of noise; a NAK in it goes with the garbage, however the reads are cut.
TEST(BSCTokenizer, GarbageCostsTheBytesUpToTheNextDataFrame) {
    const std::string first = "(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at "
                              "first position (not NAK and not DLE):\n";
    const std::string second = "(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at "
                               "second position (not ACK1, ACK0, ENQ or STX):\n";
    const Got pending{"TT_PENDING", {}};
    for (bool a6 : {false, true}) {
        Tokenizer framer(a6);
        const Bytes frame = bytesOf(framer->frameMessage(dataOf({0x41, 0x42}))); // message 41 42
        const Got message{"TT_MESSAGE", {0x41, 0x42}};
        auto join = [](Bytes a, const Bytes& b) { return a.insert(a.end(), b.begin(), b.end()), a; };
        auto dump = [](const Bytes& bytes) { return std::string(dataOf(bytes)->spacedDescription()->cString()); };
        struct Case {
            std::vector<Bytes> reads;    // fed one after the other
            std::vector<Got> tokens;     // of all reads, each read's TT_PENDING included
            std::string errors;          // errorLog
        };
        const Bytes garbageAndAck0 = {0x41, 0x10, 0x30};
        const Case cases[] = {
            // The ACK0 behind the garbage is taken, out of noise; the data frame behind it too.
            {{join(garbageAndAck0, frame)}, {{"TT_ACK0 out of noise", {}}, message, pending},
             first + dump(join(garbageAndAck0, frame)) + "\n"},
            {{{0x10, 0x32}}, {pending}, second + "<10 32 >\n"},
            // A lone DLE in front of a data frame, an acknowledgement or a NAK.
            {{{0x10}, frame}, {pending, message, pending}, second + dump(join({0x10}, frame)) + "\n"},
            {{{0x10, 0x10, 0x31}}, {{"TT_ACK1 out of noise", {}}, pending}, second + "<10 10 31 >\n"},
            {{{0x10, 0x15}}, {{"TT_NAK out of noise", {}}, pending}, second + "<10 15 >\n"},
            // A frame ends the garbage also in a later read, without another line; a NAK does not; a
            // DLE at the end of garbage may begin the next frame.
            {{{0x41, 0x42}, {0x10, 0x31}}, {pending, {"TT_ACK1 out of noise", {}}, pending}, first + "<41 42 >\n"},
            {{{0x41}, {0x43, 0x15, 0x10, 0x30}, {0x15}}, {pending, {"TT_ACK0 out of noise", {}}, pending, {"TT_NAK", {}}, pending},
             first + "<41 >\n"},
            {{{0x41, 0x10}, Bytes(frame.begin() + 1, frame.end())}, {pending, message, pending}, first + "<41 10 >\n"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (a6 ? "A6 " : "BSC ") << dump(c.reads[0]));
            ChannelCapture errors;
            ChannelSwap swap(errorLog, errors.channel());
            Tokenizer t(a6);
            std::vector<Got> tokens;
            for (const Bytes& read : c.reads) {
                std::vector<Got> got = feed(t.t, read);
                tokens.insert(tokens.end(), got.begin(), got.end());
            }
            EXPECT_EQ(tokens, c.tokens);
            EXPECT_EQ(errors.text(), c.errors);
            EXPECT_EQ(t->bufferedLength(), 0u);
        }
    }
}

// The same bytes give the same tokens however they are cut into reads. A data frame whose start was
// lost leaves the scanner hunting through its body, where an escaped DLE followed by '1', '0', ENQ or
// STX is data: a read that begins inside the pair must not turn it into an acknowledgement (which
// would complete the frame in flight although the PBX never received it), an enquiry or a frame
// start. Noise that opened a frame gives way to the frame behind it, wherever the reads end.
TEST(BSCTokenizer, ReadBoundariesDoNotChangeTheTokens) {
    ChannelSwap quiet(errorLog, nullptr);
    for (bool a6 : {false, true}) {
        Tokenizer framer(a6);
        auto frame = [&](const Bytes& payload) { return bytesOf(framer->frameMessage(dataOf(payload))); };
        // A noise byte where the frame's DLE STX should be.
        auto startLost = [&](const Bytes& payload) {
            Bytes f = frame(payload);
            return join({{0x55}, Bytes(f.begin() + 2, f.end())});
        };
        const Bytes ab = frame({0x41, 0x42});
        const Got message{"TT_MESSAGE", {0x41, 0x42}};
        // A payload whose frame ends in a checksum byte 0x10, which is not escaped.
        const Bytes dleSum = a6 ? Bytes{0x26, 0x10, 0x05, 0x27} : Bytes{0xFD};
        ASSERT_EQ(frame(dleSum).back(), 0x10);
        struct Case {
            const char* name;
            Bytes stream;
            std::vector<Got> tokens; // without TT_PENDING
        };
        const Case cases[] = {
            {"escaped DLE and '1' in a frame whose start was lost", join({startLost({0x26, 0x10, 0x31, 0x27}), ab}),
             {message}},
            {"escaped DLE and '0'", join({startLost({0x26, 0x10, 0x30, 0x27}), ab}), {message}},
            {"escaped DLE and ENQ", join({startLost({0x26, 0x10, 0x05, 0x27}), ab}), {message}},
            {"escaped DLE and STX", join({startLost({0x26, 0x10, 0x02, 0x27}), ab}), {message}},
            {"a frame repeated right behind its lost start, its checksum a DLE",
             join({startLost(dleSum), frame(dleSum)}), {{"TT_MESSAGE", dleSum}}},
            {"noise that opened a frame, ending in a DLE pair", join({{0x10, 0x02, 0x41, 0x10, 0x10}, ab}), {message}},
            {"a frame cut short by an acknowledgement before it could be complete", {0x10, 0x02, 0x10, 0x31},
             {{"TT_ACK1 out of noise", {}}}},
            {"frames, control frames and a lone DLE",
             join({ab, {0x10, 0x30, 0x15, 0x10, 0x10, 0x31, 0x10, 0x05}, frame({0x10, 0x31})}),
             {message, {"TT_ACK0", {}}, {"TT_NAK", {}}, {"TT_ACK1 out of noise", {}}, {"TT_ENQ", {}},
              {"TT_MESSAGE", {0x10, 0x31}}}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (a6 ? "A6 " : "BSC ") << c.name);
            const Bytes& s = c.stream;
            EXPECT_EQ(tokensOf(a6, {s}), c.tokens);
            std::vector<Bytes> bytes;
            for (uint8_t b : s) bytes.push_back({b});
            EXPECT_EQ(tokensOf(a6, bytes), c.tokens);
            // Three reads, cut at every pair of positions.
            std::string cut; // the first cut that changes the tokens
            for (size_t i = 0; i <= s.size() && cut.empty(); i++) {
                for (size_t j = i; j <= s.size() && cut.empty(); j++) {
                    std::vector<Bytes> reads{Bytes(s.begin(), s.begin() + i), Bytes(s.begin() + i, s.begin() + j),
                                             Bytes(s.begin() + j, s.end())};
                    if (tokensOf(a6, reads) != c.tokens) {
                        cut = "reads end at " + std::to_string(i) + " and " + std::to_string(j);
                    }
                }
            }
            EXPECT_EQ(cut, "");
        }
    }
}

// In a frame body every DLE is doubled or escapes the byte behind it, so an unpaired DLE followed by
// STX is the start of another frame: the frame begun so far is dropped with one line and without a
// token (the PBX repeats a frame that goes unacknowledged, and noise needs no answer). A DLE pair
// followed by STX is data.
TEST(BSCTokenizer, FrameStartInsideAFrameDropsTheFrameBegunSoFar) {
    auto dropped = [](unsigned count) {
        return "(ASSERTION FAILED) BSCTokenizer::getNextToken: Data frame interrupted by the start of another, " +
               std::to_string(count) + " bytes dropped\n";
    };
    const Bytes ab = {0x10, 0x02, 0x41, 0x42, 0x10, 0x03, 0x96};
    const Bytes a6Ab = {0x10, 0x02, 0x02, 0x41, 0x42, 0x10, 0x03, 0x06, 0x06};
    const Got message{"TT_MESSAGE", {0x41, 0x42}};
    struct Case {
        bool a6;
        std::vector<Bytes> reads;
        std::vector<Got> tokens; // without TT_PENDING
        std::string errors;
    };
    const Case cases[] = {
        {false, {join({{0x10, 0x02, 0x41, 0x42}, ab})}, {message}, dropped(4)},
        // Three DLEs: a pair, then the one that opens the frame.
        {false, {join({{0x10, 0x02, 0x41, 0x10, 0x10}, ab})}, {message}, dropped(5)},
        // Found in a later read; the new frame then waits for its end like any other.
        {false, {{0x10, 0x02, 0x41}, {0x10, 0x02, 0x42}, {0x10, 0x03, 0x55}}, {{"TT_MESSAGE", {0x42}}}, dropped(3)},
        {false, {{0x10, 0x02, 0x10, 0x10, 0x02, 0x10, 0x03, 0x35}}, {{"TT_MESSAGE", {0x10, 0x02}}}, ""},
        {true, {join({{0x10, 0x02, 0x05, 0x41}, a6Ab})}, {message}, dropped(4)},
        // A DLE in front of an ordinary byte waits for its partner, but not across a frame start.
        {true, {join({{0x10, 0x02, 0x01, 0x10, 0x42}, a6Ab})}, {message}, dropped(5)},
        {true, {{0x10, 0x02, 0x02, 0x10, 0x10, 0x02, 0x10, 0x03, 0xD6, 0x03}}, {{"TT_MESSAGE", {0x10, 0x02}}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a6 ? "A6 " : "BSC ")
                                        << dataOf(c.reads[0])->spacedDescription()->cString());
        ChannelCapture errors;
        ChannelSwap swap(errorLog, errors.channel());
        EXPECT_EQ(tokensOf(c.a6, c.reads), c.tokens);
        EXPECT_EQ(errors.text(), c.errors);
    }
}

// idle() says that the bytes so far end on a token boundary: nothing buffered, no frame open and no
// hunt for one, so that the next byte is read as the first of a frame.
TEST(BSCTokenizer, IdleOnlyAtATokenBoundary) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        bool idle;
    };
    const Bytes ab = {0x10, 0x02, 0x41, 0x42, 0x10, 0x03, 0x96};
    const Case cases[] = {
        {"nothing received", {}, true},
        {"a data frame and control frames", {join({ab, {0x15, 0x10, 0x30}})}, true},
        {"a DLE that may begin a frame", {{0x10}}, false},
        {"a frame without its end", {{0x10, 0x02, 0x41}}, false},
        {"a frame without its checksum", {{0x10, 0x02, 0x41, 0x42, 0x10, 0x03}}, false},
        {"garbage: nothing buffered, but the hunt is on", {{0x41}}, false},
        {"garbage, then a DLE pair", {{0x41}, {0x10, 0x10}}, false},
        {"garbage, then a data frame", {{0x41}, ab}, true},
    };
    ChannelSwap quiet(errorLog, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tokenizer t(false);
        for (const Bytes& read : c.reads) feed(t.t, read);
        EXPECT_EQ(t->idle(), c.idle);
        t->reset();
        EXPECT_TRUE(t->idle());
    }
}

// An unfinished data frame never grows past the limit: once it is longer it is refused as a bad
// frame with one line, the rest of it is dropped, and the next data frame is taken.
TEST(BSCTokenizer, FrameWithoutEndIsDiscardedAtTheLimit) {
    for (bool a6 : {false, true}) {
        SCOPED_TRACE(a6 ? "A6" : "BSC");
        ChannelCapture errors;
        ChannelSwap swap(errorLog, errors.channel());
        Tokenizer t(a6);
        Bytes noise = {0x10, 0x02};
        noise.resize(100000, 0x41);
        std::vector<std::string> tokens;
        for (size_t at = 0; at < noise.size(); at += 256) {
            Bytes read(noise.begin() + at, noise.begin() + std::min(noise.size(), at + 256));
            for (const Got& g : feed(t.t, read)) {
                if (g.token != "TT_PENDING") tokens.push_back(g.token);
            }
            ASSERT_LE(t->bufferedLength(), BSCTokenizer::kFrameLimit);
        }
        EXPECT_EQ(tokens, std::vector<std::string>{"TT_NAKMESSAGE"});
        EXPECT_EQ(errors.text(), "(ASSERTION FAILED) BSCTokenizer::getNextToken: Data frame longer than 1024 bytes, "
                                 "discarded (1024 bytes buffered)\n");
        Bytes frame = bytesOf(t->frameMessage(dataOf({0x41, 0x42})));
        EXPECT_EQ(feed(t.t, frame), (std::vector<Got>{{"TT_MESSAGE", {0x41, 0x42}}, {"TT_PENDING", {}}}));
    }
}

// The hunt behind an overlong frame goes on from where the frame stands at the limit: a DLE left
// unpaired there opens the next frame, and a checksum byte past the limit pairs with nothing.
TEST(BSCTokenizer, HuntBehindAnOverlongFrameGoesOnFromTheLimit) {
    ChannelSwap quiet(errorLog, nullptr);
    for (bool a6 : {false, true}) {
        Tokenizer framer(a6);
        const Bytes ab = bytesOf(framer->frameMessage(dataOf({0x41, 0x42})));
        Bytes open = {0x10, 0x02};
        open.resize(BSCTokenizer::kFrameLimit - 1, 0x41); // the next frame's DLE is the last byte within
        Bytes closed = {0x10, 0x02};
        closed.resize(BSCTokenizer::kFrameLimit - 2, 0x41);
        closed = join({closed, {0x10, 0x03}, a6 ? Bytes{0x41, 0x10} : Bytes{0x10}}); // ETX the last byte within
        for (bool etx : {false, true}) {
            SCOPED_TRACE(testing::Message() << (a6 ? "A6 " : "BSC ") << (etx ? "ETX" : "DLE") << " at the limit");
            const Bytes stream = join({etx ? closed : open, ab});
            const std::vector<Got> tokens{{"TT_NAKMESSAGE", {}}, {"TT_MESSAGE", {0x41, 0x42}}};
            EXPECT_EQ(tokensOf(a6, {stream}), tokens);
            std::vector<Bytes> bytes;
            for (uint8_t b : stream) bytes.push_back({b});
            EXPECT_EQ(tokensOf(a6, bytes), tokens);
        }
    }
}

// The limit counts the frame from DLE STX to its last checksum byte, fed in one piece or byte by byte.
TEST(BSCTokenizer, FrameOfTheLimitIsTakenAndOneByteMoreIsNot) {
    for (bool a6 : {false, true}) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(testing::Message() << (a6 ? "A6 " : "BSC ") << (byteByByte ? "byte by byte" : "at once"));
            ChannelCapture errors;
            ChannelSwap swap(errorLog, errors.channel());
            Tokenizer t(a6);
            // Framing adds 5 bytes (DLE STX, DLE ETX, one checksum byte) or 7 (a length byte, two).
            size_t fits = BSCTokenizer::kFrameLimit - (a6 ? 7 : 5);
            for (size_t length : {fits, fits + 1}) {
                Bytes payload(length, 0x41);
                Bytes frame = bytesOf(t->frameMessage(dataOf(payload)));
                std::vector<Got> got;
                if (byteByByte) {
                    for (uint8_t b : frame) {
                        for (const Got& g : feed(t.t, {b})) {
                            if (g.token != "TT_PENDING") got.push_back(g);
                        }
                    }
                } else {
                    got = feed(t.t, frame);
                    got.pop_back();
                }
                if (length == fits) {
                    EXPECT_EQ(frame.size(), BSCTokenizer::kFrameLimit);
                    EXPECT_EQ(got, (std::vector<Got>{{"TT_MESSAGE", payload}}));
                } else {
                    EXPECT_EQ(got, (std::vector<Got>{{"TT_NAKMESSAGE", {}}}));
                }
                EXPECT_EQ(t->bufferedLength(), 0u);
            }
            EXPECT_NE(errors.text().find("Data frame longer than 1024 bytes, discarded"), std::string::npos);
        }
    }
}

// Random noise in reads of any size: the buffer stays within the limit, and a frame that the PBX
// sends again after its NAK (as it does) comes through once the noise has stopped.
TEST(BSCTokenizer, NoiseKeepsTheBufferBoundedAndTheLineRecovers) {
    ChannelCapture errors;
    ChannelSwap swap(errorLog, errors.channel());
    for (bool a6 : {false, true}) {
        for (uint32_t seed = 1; seed <= 20; seed++) {
            SCOPED_TRACE(testing::Message() << (a6 ? "A6 " : "BSC ") << "seed " << seed);
            Tokenizer t(a6);
            Bytes noise = pattern(20000, seed);
            uint32_t state = seed;
            for (size_t at = 0; at < noise.size();) {
                state = state * 1103515245u + 12345u;
                size_t size = std::min<size_t>(noise.size() - at, 1 + (state >> 16) % 300);
                feed(t.t, Bytes(noise.begin() + at, noise.begin() + at + size));
                at += size;
                ASSERT_LE(t->bufferedLength(), BSCTokenizer::kFrameLimit);
            }
            Bytes frame = bytesOf(t->frameMessage(dataOf({0x26, 0x80, 0x01, 0x31})));
            bool taken = false;
            for (int sends = 0; sends < 3 && !taken; sends++) {
                for (const Got& g : feed(t.t, frame)) taken = taken || g == Got{"TT_MESSAGE", {0x26, 0x80, 0x01, 0x31}};
            }
            EXPECT_TRUE(taken);
            testsupport::drainPool();
        }
    }
}

TEST(BSCTokenizer, WrongChecksumConsumesTheFrameAndKeepsWhatFollows) {
    struct Case {
        bool a6;
        Bytes input;
        std::vector<Got> tokens;
        std::string error;
    };
    const Case cases[] = {
        {false,
         {0x10, 0x02, 0x41, 0x42, 0x10, 0x03, 0x97, 0x10, 0x31},
         {{"TT_NAKMESSAGE", {}}, {"TT_ACK1", {}}, {"TT_PENDING", {}}},
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n Calculated:96\n"
         "Transmitted: 97\nMessage extracted: <41 42 10 03 97 >\nBuffer: <10 02 41 42 10 03 97 10 31 >\n"},
        {true,
         {0x10, 0x02, 0x02, 0x41, 0x42, 0x10, 0x03, 0x06, 0x07, 0x10, 0x02, 0x01, 0x10, 0x43, 0x10, 0x03, 0x7E, 0x03},
         {{"TT_NAKMESSAGE", {}}, {"TT_MESSAGE", {0x13}}, {"TT_PENDING", {}}},
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n Calculated:06 (low) "
         "06 (high)\nTransmitted: 06 (low) 07 (high)\nMessage extracted: <02 41 42 10 03 06 07 >\nBuffer: <10 02 02 "
         "41 42 10 03 06 07 10 02 01 10 43 10 03 7e 03 >\n"},
        // The receiver compares after the XON/XOFF replacement: a raw 0x11 never matches.
        {true,
         {0x10, 0x02, 0x02, 0x80, 0x10, 0x10, 0x10, 0x03, 0x46, 0x11},
         {{"TT_NAKMESSAGE", {}}, {"TT_PENDING", {}}},
         "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n Calculated:46 (low) "
         "41 (high)\nTransmitted: 46 (low) 11 (high)\nMessage extracted: <02 80 10 10 03 46 11 >\nBuffer: <10 02 02 "
         "80 10 10 10 03 46 11 >\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a6 ? "A6 " : "BSC ") << dataOf(c.input)->spacedDescription()->cString());
        ChannelCapture errors;
        ChannelSwap swap(errorLog, errors.channel());
        Tokenizer t(c.a6);
        Bytes earlier = bytesOf(t->frameMessage(dataOf({0x55})));
        feed(t.t, earlier);
        EXPECT_EQ(feed(t.t, c.input), c.tokens);
        EXPECT_EQ(errors.text(), c.error);
        // A bad frame does not replace the message before it (unless a good one followed).
        if (c.tokens[1].token != "TT_MESSAGE") {
            EXPECT_EQ(bytesOf(t->message()), (Bytes{0x55}));
        }
    }
}

TEST(BSCTokenizer, TracesEveryStepToItsLog) {
    ChannelCapture trace;
    Tokenizer t(false);
    t->setLog(trace.channel());
    feed(t.t, {0x15, 0x10});
    feed(t.t, {0x30, 0x10, 0x02, 0x41, 0x42, 0x10, 0x03, 0x96});
    EXPECT_EQ(trace.text(),
              "BSCTokenizer::appendData: BUFFER BEFORE: <>\n"
              "BSCTokenizer::appendData: R: <15 10 >\n"
              "BSCTokenizer::getNextToken: Token: TT_NAK\n"
              "BSCTokenizer::getNextToken: Token: TT_PENDING\n"
              "BSCTokenizer::appendData: BUFFER BEFORE: <10 >\n"
              "BSCTokenizer::appendData: R: <30 10 02 41 42 10 03 96 >\n"
              "BSCTokenizer::getNextToken: Token: TT_ACK0\n"
              "BSCTokenizer::getNextToken: Token: TT_MESSAGE\n"
              "BSCTokenizer::getNextToken: MSG: <41 42 >\n----------------------\n"
              "BSCTokenizer::getNextToken buffer is empty\n"
              "BSCTokenizer::getNextToken: Token: TT_PENDING\n");
    EXPECT_TRUE(testsupport::allLinesTimeStamped(
        trace.rawText().substr(0, trace.rawText().find("----------------------"))));

    // The two-byte variant writes the same texts.
    ChannelCapture a6Trace;
    Tokenizer a6(true);
    a6->setLog(a6Trace.channel());
    feed(a6.t, {0x10, 0x02, 0x02, 0x41, 0x42, 0x10, 0x03, 0x06, 0x06});
    EXPECT_EQ(a6Trace.text(),
              "BSCTokenizer::appendData: BUFFER BEFORE: <>\n"
              "BSCTokenizer::appendData: R: <10 02 02 41 42 10 03 06 06 >\n"
              "BSCTokenizer::getNextToken: Token: TT_MESSAGE\n"
              "BSCTokenizer::getNextToken: MSG: <41 42 >\n----------------------\n"
              "BSCTokenizer::getNextToken buffer is empty\n"
              "BSCTokenizer::getNextToken: Token: TT_PENDING\n");
}

TEST(BSCTokenizer, ResetForgetsPartialFramesAndTheMessage) {
    Tokenizer t(true);
    feed(t.t, {0x10, 0x02, 0x02, 0x41, 0x42, 0x10, 0x03, 0x06, 0x06, 0x10, 0x02, 0x01});
    ASSERT_EQ(bytesOf(t->message()), (Bytes{0x41, 0x42}));
    t->reset();
    EXPECT_EQ(t->message(), nullptr);
    EXPECT_STREQ(t->description()->cString(), "Token: TT_PENDING\nMessage List: empty\nBuffer: <>\n");
    // The rest of the old frame is now garbage.
    ChannelCapture errors;
    ChannelSwap swap(errorLog, errors.channel());
    EXPECT_EQ(feed(t.t, {0x10, 0x41}), (std::vector<Got>{{"TT_PENDING", {}}}));
    EXPECT_NE(errors.text().find("invalid token at second position"), std::string::npos);
}

TEST(BSCTokenizer, NamesChecksumAndDescription) {
    Tokenizer t(true);
    const char* names[] = {"TT_EOF", "TT_PENDING", "TT_MESSAGE", "TT_NAKMESSAGE", "TT_NAK",
                           "TT_ENQ", "TT_ACK0",    "TT_ACK1",    "TT_UNKNOWN"};
    for (int i = 0; i < 9; i++) EXPECT_EQ(nameOf(t.t, -1 - i), names[i]);
    for (int32_t other : {0, -10, 13}) EXPECT_EQ(nameOf(t.t, other), "unknown token");

    A6BSCTokenizer* a6 = static_cast<A6BSCTokenizer*>(t.t);
    EXPECT_EQ(a6->checksum(nullptr), 0u);
    EXPECT_EQ(a6->checksum(dataOf({0x10, 0x03})), 0x46u);
    EXPECT_EQ(a6->checksum(dataOf({0x02, 0x80, 0x10, 0x10, 0x10, 0x03})), 0x1146u);

    feed(t.t, {0x10, 0x02, 0x02, 0x41, 0x42, 0x10, 0x03, 0x06, 0x06, 0x15});
    t->appendData(dataOf({0x10}));
    EXPECT_STREQ(t->description()->cString(), "Token: TT_PENDING\nMessage List: <4142>\nBuffer: <10>\n");
}
