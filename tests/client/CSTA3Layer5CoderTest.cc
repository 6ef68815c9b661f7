/*
 * Tests CSTA3Layer5Coder, which holds one message and converts it between the bare payload (raw),
 * the LAN form with a 15-bit length, and the V.24 form cut into pieces of at most 247 bytes. A
 * coder starts empty, may assemble V.24 fragments over several inV24 calls, and once it holds a
 * whole message it refuses further loads but can be read out repeatedly. The in methods answer
 * with a byte count or 0 for a refusal; the out methods give null when they cannot answer. The
 * tests also compare the exact text written to errorLog, so the wording and order of the messages
 * are part of what is checked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/CSTA3Layer5Coder.h"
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

// i * 31 alone repeats every 256 bytes; adding i / 256 makes the blocks differ, so byte 0 is 0 and
// byte 256 is 1. A piece taken from the wrong offset then shows up in the comparison.
Bytes payloadOf(size_t length) {
    Bytes b(length);
    for (size_t i = 0; i < length; i++) b[i] = (uint8_t)(i * 31 + i / 256);
    return b;
}

// The three bytes are taken as given and not compared with the payload size, so the caller has to
// make them agree.
Bytes header(uint8_t b0, uint8_t b1, uint8_t b2, const Bytes& payload) {
    Bytes m(3 + payload.size());
    m[0] = b0;
    m[1] = b1;
    m[2] = b2;
    std::copy(payload.begin(), payload.end(), m.begin() + 3);
    return m;
}

// A V.24 piece: 0x26, the fragment byte, the length and that many payload bytes.
Bytes piece(uint8_t fragmentByte, size_t length, uint8_t fill = 0x5A) {
    return header(0x26, fragmentByte, (uint8_t)length, Bytes(length, fill));
}

// Every test gets errorLog pointed at a file and the pool drained afterwards.
class CoderTest : public testing::Test {
protected:
    // swap needs the channel of errors, so errors must stay declared before it. Members are
    // destroyed in reverse order, which ends the swap before the capture it points to.
    CoderTest() : errors(0), swap(errorLog, errors.channel()) {}
    // The body of a destructor runs before the members are destroyed, so the pool is drained while
    // errors and swap still exist.
    ~CoderTest() override { testsupport::drainPool(); }

    ChannelCapture errors;
    ChannelSwap swap;
};

} // namespace

TEST_F(CoderTest, LanFormCarriesFifteenLengthBits) {
    struct Case {
        size_t length;
        Bytes lanHeader;
        uint32_t pieces;
    };
    // The second header byte is 0x80 plus the upper 7 bits of the length, the third the lower 8:
    // 300 is 0x012C and gives 81 2C. Pieces are the length divided by 247, rounded up, so 32767
    // gives 133 and an empty payload none.
    const Case cases[] = {
        {0, {0x26, 0x80, 0x00}, 0},
        {2, {0x26, 0x80, 0x02}, 1},
        {247, {0x26, 0x80, 0xF7}, 1},
        {300, {0x26, 0x81, 0x2C}, 2},
        {31616, {0x26, 0xFB, 0x80}, 128},
        {32767, {0x26, 0xFF, 0xFF}, 133},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes payload = payloadOf(c.length);
        Bytes lan = header(c.lanHeader[0], c.lanHeader[1], c.lanHeader[2], payload);
        std::unique_ptr<CSTA3Layer5Coder> coder(new CSTA3Layer5Coder());
        EXPECT_FALSE(coder->isInitialised());
        // inLan counts the 3 header bytes in its answer, so even an empty message gives 3 and not
        // the 0 of a refusal.
        EXPECT_EQ(coder->inLan(dataOf(lan)), lan.size());
        EXPECT_TRUE(coder->isInitialised());
        EXPECT_EQ(bytesOf(coder->outLan()), lan);
        EXPECT_EQ(bytesOf(coder->outLan()), lan) << "read out any number of times";
        EXPECT_EQ(bytesOf(coder->outRaw()), payload);
        EXPECT_EQ(coder->howManyV24Fragments(), c.pieces);

        std::unique_ptr<CSTA3Layer5Coder> raw(new CSTA3Layer5Coder());
        // inRaw counts payload bytes only. For the empty payload its 0 looks like a refusal, and
        // it is outLan on the next line that shows the coder was loaded.
        EXPECT_EQ(raw->inRaw(dataOf(payload)), payload.size());
        EXPECT_EQ(bytesOf(raw->outLan()), lan);
    }
    EXPECT_EQ(errors.text(), "");
}

TEST_F(CoderTest, V24FormFragmentsAt247BytesAndReassembles) {
    struct Case {
        size_t length;
        std::vector<Bytes> headers; // of the pieces in sending order
    };
    std::vector<Bytes> longest;
    // 31616 is 128 * 247, the most that a 7-bit countdown can number: the pieces run from 127 down
    // to 0 and all of them are full.
    for (int i = 127; i >= 0; i--) longest.push_back({0x26, (uint8_t)i, 0xF7});
    // A fragment byte with bit 7 set marks a whole message; otherwise it tells how many pieces are
    // still to come. 500 bytes are cut into 247, 247 and 6, numbered 2, 1 and 0. An exact multiple
    // such as 494 ends with a full piece, not with an extra empty one.
    const Case cases[] = {
        {2, {{0x26, 0x80, 0x02}}},
        {247, {{0x26, 0x80, 0xF7}}},
        {248, {{0x26, 0x01, 0xF7}, {0x26, 0x00, 0x01}}},
        {494, {{0x26, 0x01, 0xF7}, {0x26, 0x00, 0xF7}}},
        {500, {{0x26, 0x02, 0xF7}, {0x26, 0x01, 0xF7}, {0x26, 0x00, 0x06}}},
        {31616, longest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes payload = payloadOf(c.length);
        std::unique_ptr<CSTA3Layer5Coder> sender(new CSTA3Layer5Coder());
        ASSERT_EQ(sender->inRaw(dataOf(payload)), payload.size());
        ASSERT_EQ(sender->howManyV24Fragments(), c.headers.size());
        std::unique_ptr<CSTA3Layer5Coder> receiver(new CSTA3Layer5Coder());
        for (uint32_t i = 0; i < c.headers.size(); i++) {
            // The index counts in sending order from 0, opposite to the fragment byte: for 500
            // bytes, index 0 is the piece marked 2.
            Bytes out = bytesOf(sender->outV24(i));
            size_t offset = i * 247;
            Bytes expected = c.headers[i];
            expected.insert(expected.end(), payload.begin() + offset,
                            payload.begin() + offset + c.headers[i][2]);
            ASSERT_EQ(out, expected) << "piece " << i;
            bool last = i + 1 == c.headers.size();
            // inV24 adds 1 to the bytes taken while the message is incomplete. A full piece of 250
            // bytes therefore answers 251, and the last piece of the 500-byte message answers its
            // own size, 9.
            EXPECT_EQ(receiver->inV24(dataOf(out)), out.size() + (last ? 0 : 1)) << "piece " << i;
            EXPECT_EQ(receiver->isInitialised(), last);
        }
        EXPECT_EQ(bytesOf(receiver->outRaw()), payload);
    }
    EXPECT_EQ(errors.text(), "");
}

TEST_F(CoderTest, WholeV24MessageIsTheLanMessageForShortPayloads) {
    // Only bit 7 of the fragment byte counts for a whole message.
    std::unique_ptr<CSTA3Layer5Coder> coder(new CSTA3Layer5Coder());
    EXPECT_EQ(coder->inV24(dataOf({0x26, 0x85, 0x02, 0x41, 0x42})), 5u);
    // The coder writes its own header instead of keeping the received one, so 0x85 comes back as
    // 0x80. Up to 247 bytes the LAN form and the single V.24 piece are the same bytes; from 248 on
    // they differ.
    EXPECT_EQ(bytesOf(coder->outLan()), (Bytes{0x26, 0x80, 0x02, 0x41, 0x42}));
    EXPECT_EQ(bytesOf(coder->outV24(0)), (Bytes{0x26, 0x80, 0x02, 0x41, 0x42}));
    EXPECT_EQ(errors.text(), "");
}

TEST_F(CoderTest, RefusesMalformedLanMessages) {
    struct Case {
        Bytes input;
        std::string error;
    };
    // The claimed length joins the low 7 bits of the second byte with the third: 81 02 claims 1 *
    // 256 + 2 = 258, while the actual length is the 5 input bytes less 3 for the header. The wrong
    // application byte is logged in hexadecimal.
    const Case cases[] = {
        {{0x26, 0x80}, "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Data too short\n"},
        {{0x27, 0x80, 0x00}, "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Wrong system application: 27\n"},
        {{0x26, 0x00, 0x00}, "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Not valid LAN Protocol.\n"},
        {{0x26, 0x81, 0x02, 0x41, 0x42},
         "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Length not right. Claim: 258, Actual: 2\n"},
        {{0x26, 0x80, 0x03, 0x41, 0x42},
         "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Length not right. Claim: 3, Actual: 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        errors.clear();
        std::unique_ptr<CSTA3Layer5Coder> coder(new CSTA3Layer5Coder());
        EXPECT_EQ(coder->inLan(dataOf(c.input)), 0u);
        EXPECT_EQ(errors.text(), c.error);
        EXPECT_FALSE(coder->isInitialised());
        // A refusal leaves the coder Empty: a good message still loads.
        EXPECT_EQ(coder->inLan(dataOf({0x26, 0x80, 0x00})), 3u);
    }
}

TEST_F(CoderTest, RefusesToLoadTwice) {
    std::unique_ptr<CSTA3Layer5Coder> loaded(new CSTA3Layer5Coder());
    ASSERT_EQ(loaded->inRaw(dataOf({0x41})), 1u);
    std::unique_ptr<CSTA3Layer5Coder> assembling(new CSTA3Layer5Coder());
    // This coder now holds 247 bytes and waits for fragment 0; 251 is the 250 bytes of the piece
    // plus 1 for an unfinished message.
    ASSERT_EQ(assembling->inV24(dataOf(piece(0x01, 247))), 251u);

    EXPECT_EQ(loaded->inLan(dataOf({0x26, 0x80, 0x00})), 0u);
    EXPECT_EQ(loaded->inRaw(dataOf({0x42})), 0u);
    EXPECT_EQ(loaded->inV24(dataOf({0x26, 0x80, 0x00})), 0u);
    // inLan and inRaw refuse a coder that is still assembling too; inV24 goes on with it.
    EXPECT_EQ(assembling->inLan(dataOf({0x26, 0x80, 0x00})), 0u);
    EXPECT_EQ(assembling->inRaw(dataOf({0x42})), 0u);
    // One text per refused call, in call order: three from the loaded coder, then two from the
    // assembling one.
    EXPECT_EQ(errors.text(),
              "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Reinitialisation not allowed\n"
              "(ASSERTION FAILED) CSTA3Layer5Coder::inRaw Reinitialisation not allowed\n"
              "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Reinitialisation not allowed\n"
              "(ASSERTION FAILED) CSTA3Layer5Coder::inLan Reinitialisation not allowed\n"
              "(ASSERTION FAILED) CSTA3Layer5Coder::inRaw Reinitialisation not allowed\n");
    // The refused loads must leave both coders as they were: the loaded one keeps its byte, and
    // the assembling one still accepts fragment 0 and ends with 247 + 3 = 250 bytes.
    EXPECT_EQ(bytesOf(loaded->outRaw()), (Bytes{0x41}));
    EXPECT_EQ(assembling->inV24(dataOf(piece(0x00, 3))), 6u);
    EXPECT_EQ(assembling->outRaw()->length(), 250u);
}

TEST_F(CoderTest, RefusesMalformedV24Messages) {
    struct Case {
        Bytes input;
        std::string error;
    };
    const Case cases[] = {
        {{0x26, 0x80}, "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Data too short\n"},
        {{0x06, 0x80, 0x00}, "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Wrong system application: 6\n"},
        {{0x26, 0x80, 0x03, 0x41, 0x42},
         "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Length not right. Claim: 3, Actual: 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        errors.clear();
        std::unique_ptr<CSTA3Layer5Coder> coder(new CSTA3Layer5Coder());
        EXPECT_EQ(coder->inV24(dataOf(c.input)), 0u);
        EXPECT_EQ(errors.text(), c.error);
        EXPECT_FALSE(coder->isInitialised());
        errors.clear();
        // outRaw on an empty coder writes a text of its own, so the refusal text has to be
        // compared before this call.
        EXPECT_EQ(coder->outRaw(), nullptr) << "still Empty";
        EXPECT_EQ(coder->inV24(dataOf({0x26, 0x80, 0x01, 0x41})), 4u);
    }
}

// A series of fragments is continued only by its next fragment. Whatever else comes ends it, and
// nothing it assembled ever reaches a message: a whole message is taken in its place, a new first
// fragment starts a new series, and a fragment that fits no series is dropped with it. Inputs that
// are no layer-5 message at all are refused and leave the series alone.
TEST_F(CoderTest, BrokenSeriesIsDiscardedWholeAndNeverGlued) {
    struct Case {
        const char* name;
        std::vector<Bytes> inputs;     // to inV24, in order
        // Three kinds of answer: the input size when a message is complete, the size plus 1 when
        // the input was used up without completing one, even if it was dropped, and 0 when it was
        // refused. The dropped 8-byte fragment after a gap thus answers 9.
        std::vector<uint32_t> results; // its answers
        Bytes held;                    // the whole payload held at the end; empty: none
        // A broken series counts as one, however many pieces it had, and a dropped fragment that
        // fits no series counts as one more, so a gap gives 2.
        uint32_t discarded;            // incomplete messages dropped
        std::string errors;
    };
    Bytes first(247, 0x01);
    Bytes second(247, 0x02);
    // The payload expected after a restart: only the 247 + 1 bytes of the second series, with
    // nothing of the 494 bytes received before it.
    Bytes restarted(247, 0x03);
    restarted.push_back(0x04);
    Bytes completed = first;
    completed.push_back(0x02);
    const std::string inV24 = "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 ";
    // A full fragment 1 can open a series of two, so when 0 was expected it starts a new one.
    // Fragment 0 can only end a series, so without its predecessor it is dropped. A fragment other
    // than the last must carry 247 bytes, because the sender fills every piece before the last.
    const Case cases[] = {
        {"whole message in a series", {piece(0x02, 247, 0x01), {0x26, 0x80, 0x01, 0x41}}, {251, 4}, {0x41}, 1,
         inV24 + "Whole arrived when fragment expected; partial message of 247 bytes discarded\n"},
        {"new first fragment in a series",
         {piece(0x02, 247, 0x01), piece(0x01, 247, 0x02), piece(0x01, 247, 0x03), piece(0x00, 1, 0x04)},
         {251, 251, 251, 4},
         restarted,
         1,
         inV24 + "First fragment arrived when fragment 0 expected; partial message of 494 bytes discarded\n"},
        {"fragment after a gap", {piece(0x02, 247, 0x01), piece(0x00, 5)}, {251, 9}, {}, 2,
         inV24 + "Got fragment: 0, expected: 1; partial message of 247 bytes and the fragment discarded\n"},
        {"short fragment that is not the last", {piece(0x02, 247, 0x01), piece(0x01, 200)}, {251, 204}, {}, 2,
         inV24 + "Non-terminal fragment of len: 200; partial message of 247 bytes and the fragment discarded\n"},
        {"last fragment without a first", {piece(0x00, 247)}, {251}, {}, 1,
         inV24 + "Last fragment arrived without a first fragment; fragment of 247 bytes discarded\n"},
        {"short last fragment without a first", {piece(0x00, 100)}, {104}, {}, 1,
         inV24 + "Last fragment arrived without a first fragment; fragment of 100 bytes discarded\n"},
        {"short first fragment", {piece(0x02, 100)}, {104}, {}, 1,
         inV24 + "Non-terminal fragment of len: 100; fragment discarded\n"},
        {"no layer-5 message in a series",
         {piece(0x01, 247, 0x01), {0x26, 0x80, 0x03, 0x41, 0x42}, {0x06, 0x80, 0x00}, piece(0x00, 1, 0x02)},
         {251, 0, 0, 4},
         completed,
         0,
         inV24 + "Length not right. Claim: 3, Actual: 2\n" + inV24 + "Wrong system application: 6\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errors.clear();
        std::unique_ptr<CSTA3Layer5Coder> coder(new CSTA3Layer5Coder());
        std::vector<uint32_t> results;
        // All inputs go to the same coder before anything is checked, since what is tested is the
        // effect of one input on the series left by those before it.
        for (const Bytes& input : c.inputs) results.push_back(coder->inV24(dataOf(input)));
        EXPECT_EQ(results, c.results);
        // takeDiscarded hands over the count and sets it back to 0, so an owner that adds up the
        // answers counts no message twice.
        EXPECT_EQ(coder->takeDiscarded(), c.discarded);
        EXPECT_EQ(coder->takeDiscarded(), 0u) << "counted once";
        EXPECT_EQ(errors.text(), c.errors);
        EXPECT_FALSE(coder->isAssembling());
        // A coder that holds a whole message would refuse the new series fed below, so those cases
        // end here.
        if (!c.held.empty()) {
            EXPECT_EQ(bytesOf(coder->outRaw()), c.held);
            continue;
        }
        // Nothing is left over to be glued to the next message.
        EXPECT_FALSE(coder->isInitialised());
        // The new series uses fill bytes that occur in none of the cases, so any byte left over
        // from a dropped one would show in the payload.
        EXPECT_EQ(coder->inV24(dataOf(piece(0x01, 247, 0x05))), 251u);
        EXPECT_EQ(coder->inV24(dataOf(piece(0x00, 1, 0x06))), 4u);
        Bytes next(247, 0x05);
        next.push_back(0x06);
        EXPECT_EQ(bytesOf(coder->outRaw()), next);
    }
}

// The owner drops a series when the line restarts; asked again, there is nothing more to drop.
TEST_F(CoderTest, DiscardPartialEmptiesAnAssemblingCoderOnly) {
    std::unique_ptr<CSTA3Layer5Coder> coder(new CSTA3Layer5Coder());
    // On an empty coder there is nothing to drop: the answer is 0 and the discard count does not
    // move.
    EXPECT_EQ(coder->discardPartial(), 0u);
    ASSERT_EQ(coder->inV24(dataOf(piece(0x02, 247))), 251u);
    ASSERT_EQ(coder->inV24(dataOf(piece(0x01, 247))), 251u);
    EXPECT_TRUE(coder->isAssembling());
    // The answer is in payload bytes, 2 * 247 = 494, whereas takeDiscarded counts messages: the
    // two pieces belong to one series and count as 1.
    EXPECT_EQ(coder->discardPartial(), 494u);
    EXPECT_EQ(coder->discardPartial(), 0u);
    EXPECT_EQ(coder->takeDiscarded(), 1u);
    EXPECT_FALSE(coder->isAssembling());
    // After the discard the coder is empty again and takes a whole message without the text about
    // a broken series.
    EXPECT_EQ(coder->inV24(dataOf({0x26, 0x80, 0x01, 0x41})), 4u);
    EXPECT_EQ(coder->discardPartial(), 0u) << "a whole message is no partial one";
    EXPECT_EQ(bytesOf(coder->outLan()), (Bytes{0x26, 0x80, 0x01, 0x41}));
    EXPECT_EQ(errors.text(), "") << "the owner says why";
}

TEST_F(CoderTest, OutputNeedsAWholeMessage) {
    std::unique_ptr<CSTA3Layer5Coder> empty(new CSTA3Layer5Coder());
    std::unique_ptr<CSTA3Layer5Coder> assembling(new CSTA3Layer5Coder());
    ASSERT_EQ(assembling->inV24(dataOf(piece(0x01, 247))), 251u);
    // The same four calls run on both coders: a half-assembled message must be as unreadable as
    // none, so that no caller sends out a truncated payload.
    for (CSTA3Layer5Coder* coder : {empty.get(), assembling.get()}) {
        errors.clear();
        EXPECT_EQ(coder->outLan(), nullptr);
        EXPECT_EQ(coder->outRaw(), nullptr);
        EXPECT_EQ(coder->outV24(0), nullptr);
        // 0 is also the answer for a loaded empty payload; only the logged text tells the two
        // apart.
        EXPECT_EQ(coder->howManyV24Fragments(), 0u);
        // These texts end in a newline followed by a full stop.
        EXPECT_EQ(errors.text(),
                  "CSTA3Layer5Coder::outLan Not Initialised\n."
                  "CSTA3Layer5Coder::outRaw Not Initialised\n."
                  "CSTA3Layer5Coder::outV24 Not Initialised\n."
                  "CSTA3Layer5Coder::howManyV24Fragments Not Initialised\n.");
    }
}

TEST_F(CoderTest, RefusesPiecesBeyondTheEndAndPayloadsTooLongForTheirHeader) {
    struct Case {
        size_t length;
        uint32_t index;
        bool lanRefused;
        std::string error; // of outV24(index), then of outLan
    };
    // An empty payload has no pieces, so even index 0 lies beyond its end. 248 bytes have pieces 0
    // and 1, and index 2 would start at byte 494. At 31617 bytes even piece 0 is refused, because
    // the series as a whole cannot be numbered, while the LAN form still holds that length.
    const Case cases[] = {
        {0, 0, false, "CSTA3Layer5Coder::outV24 Index points beyond end. Ind: 0, TotalLen: 0\n."},
        {248, 2, false, "CSTA3Layer5Coder::outV24 Index points beyond end. Ind: 2, TotalLen: 248\n."},
        // 129 pieces cannot be counted in 7 bits; 32,768 bytes not in 15.
        {31617, 0, false,
         "(ASSERTION FAILED) CSTA3Layer5Coder::outV24 Payload too long. Len: 31617, Max: 31616\n"},
        {32768, 0, true,
         "(ASSERTION FAILED) CSTA3Layer5Coder::outV24 Payload too long. Len: 32768, Max: 31616\n"
         "(ASSERTION FAILED) CSTA3Layer5Coder::outLan Payload too long. Len: 32768, Max: 32767\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        errors.clear();
        std::unique_ptr<CSTA3Layer5Coder> coder(new CSTA3Layer5Coder());
        // inRaw accepts lengths that no header can carry; the limits are applied when a form is
        // read out.
        ASSERT_EQ(coder->inRaw(dataOf(payloadOf(c.length))), c.length);
        EXPECT_EQ(coder->outV24(c.index), nullptr);
        // outV24 has to be called before outLan, as the expected text lists their messages in that
        // order.
        EXPECT_EQ(coder->outLan() == nullptr, c.lanRefused);
        EXPECT_EQ(errors.text(), c.error);
        EXPECT_EQ(coder->outRaw()->length(), c.length) << "the payload itself stays available";
    }
}

TEST(CSTA3Layer5Coder, DebugLevelNineTracesEachLoad) {
    const Bytes first = piece(0x01, 247);
    // The dump of the 250-byte piece is taken from the data object itself, so the test compares
    // what is logged without fixing how long data is laid out.
    const std::string firstDump = dataOf(first)->description()->cString();
    struct Case {
        std::string name;
        std::vector<Bytes> v24; // fed to inV24 in order
        Bytes lan;              // fed to inLan, when not empty
        Bytes raw;              // fed to inRaw, when not empty
        std::string text;
    };
    // inV24 logs its input before checking it, so a refused message is dumped too; inLan and inRaw
    // log only that they set the data. The text for an appended fragment ends in a newline and a
    // full stop.
    const Case cases[] = {
        {"lan", {}, {0x26, 0x80, 0x01, 0x41}, {}, "CSTA3Layer5Coder::inLan Setting data of size 1\n"},
        {"raw", {}, {}, {0x41}, "CSTA3Layer5Coder::inRaw Setting data\n"},
        {"whole", {{0x26, 0x80, 0x01, 0x41}}, {}, {},
         "CSTA3Layer5Coder::inV24 Data: \n<26800141>\nCSTA3Layer5Coder::inV24 Setting data of size 1\n"},
        {"refused", {{0x26, 0x80, 0x01}}, {}, {},
         "CSTA3Layer5Coder::inV24 Data: \n<268001>\n"
         "(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Length not right. Claim: 1, Actual: 0\n"},
        {"fragments", {first, {0x26, 0x00, 0x01, 0x41}}, {}, {},
         "CSTA3Layer5Coder::inV24 Data: \n" + firstDump + "\nCSTA3Layer5Coder::inV24 Setting first fragment\n" +
             "CSTA3Layer5Coder::inV24 Data: \n<26000141>\nCSTA3Layer5Coder::inV24 Appending fragment index: 0\n."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Level 9 must show the full trace and level 8 none of it, which pins the threshold from
        // both sides.
        for (int level : {9, 8}) {
            // A new capture and swap for each level start with an empty text. They stand in for
            // the fixture, whose capture is fixed at level 0.
            ChannelCapture errors(level);
            ChannelSwap swap(errorLog, errors.channel());
            std::unique_ptr<CSTA3Layer5Coder> coder(new CSTA3Layer5Coder());
            for (const Bytes& m : c.v24) coder->inV24(dataOf(m));
            // An empty vector means that the call is left out, so the log holds the text of one
            // kind of load only.
            if (!c.lan.empty()) coder->inLan(dataOf(c.lan));
            if (!c.raw.empty()) coder->inRaw(dataOf(c.raw));
            if (level == 9) {
                EXPECT_EQ(errors.text(), c.text);
            } else {
                // Below level 9 only the refusals remain.
                std::string refusals = c.name == "refused" ? c.text.substr(c.text.find("(ASSERTION")) : "";
                // For the refused case the text is cut at its assertion, which drops the dump
                // before it; the other cases must log nothing at all.
                EXPECT_EQ(errors.text(), refusals);
            }
        }
    }
    // This test has no fixture to drain the pool, so it does so itself once all cases are through.
    testsupport::drainPool();
}
