// The running daemon under a client that stops reading or sends messages of any length: the PBX
// line is served as if nothing happened, and the client's stream stays whole and in step.
#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using quorvelsim::lanMessage;
using quorvelsim::pattern;
using quorvelsim::v24Fragment;
using quorvelsim::v24Message;

const char* const kDropLine = "(ERR0041)Quorvel: CSTA client is not reading, ";

class StalledClientTest : public RelayTest {
protected:
    bool dropped() const {
        return testsupport::readFile(daemon.dir().file("Sys.log")).find(kDropLine) != std::string::npos;
    }

    // The PBX's answer to the frame it sent last, or "dropped" once the daemon has let its client go
    // (the links then restart and the frame may stay unread).
    std::string answerOrDrop() {
        quorvelsim::Deadline deadline(kWait);
        while (!deadline.passed()) {
            std::string answer = nextFrame(line(), 0.05);
            if (answer != "nothing") return answer;
            if (dropped()) return "dropped";
        }
        return "nothing";
    }
};

// A client that reads nothing while the PBX sends a steady stream of events: every frame is
// acknowledged at once, in alternation, and no enquiry goes out; at the output bound the client is
// dropped as if it had disconnected, and a new client is then served.
TEST_F(StalledClientTest, PbxIsAcknowledgedThroughoutAndStalledClientIsDroppedAtTheBound) {
    daemon.set("clientSendBufferMax", "65536");
    client.setReceiveBufferSize(4096);
    ASSERT_TRUE(startAndConnect());
    const Bytes event = v24Message(pattern(197, 0x30)); // 200 bytes
    const char* const acknowledgements[] = {"ACK0", "ACK1"};
    int sent = 0;
    bool unread = false; // the last event went out as the line restarted
    // Until the acknowledgements stop: after the drop the links restart and the line closes.
    while (sent < 200000) {
        ASSERT_TRUE(line().sendData(event));
        std::string answer = answerOrDrop();
        unread = answer == "dropped";
        if (unread) break;
        ASSERT_EQ(answer, acknowledgements[sent % 2]) << "event " << sent;
        sent++;
    }
    ASSERT_TRUE(dropped()) << sent << " events sent";
    EXPECT_GT(sent, 65536 / 200);
    PbxLine::Frame late; // an acknowledgement may still come for the last event, before the line closed
    while (line().readFrame(late, kQuiet)) EXPECT_TRUE(late.kind == PbxLine::ACK0 || late.kind == PbxLine::ACK1);
    // Acknowledgements only: two bytes each, never an enquiry.
    EXPECT_EQ(line().received().find('\x05'), std::string::npos);
    EXPECT_TRUE(daemon.waitSysLog("bytes waiting for it; closing the client connection\n"
                                  "Quorvel Closing TCP-client connection\n"))
        << daemon.sysLog();
    // The client then reads what had left before the drop, in order, and the end of the connection.
    EXPECT_TRUE(client.waitClosed(kWait));
    Bytes got = client.read(1 << 30, 0);
    EXPECT_GT(got.size(), 0u);
    bool inOrder = true;
    for (size_t i = 0; i < got.size(); i++) inOrder = inOrder && got[i] == event[i % event.size()];
    EXPECT_TRUE(inOrder);

    CstaClient next;
    ASSERT_TRUE(daemon.connectClient(next));
    const Bytes marker = fromHex("26 80 01 31");
    ASSERT_TRUE(line().sendData(marker));
    // An event still unread when the line restarted may come first: nothing the PBX sent is lost.
    Bytes toNext;
    quorvelsim::Deadline deadline(kWait);
    while (toNext.size() < marker.size() || toNext.substr(toNext.size() - marker.size()) != marker) {
        Bytes more = next.read(1, deadline.remaining());
        if (more.empty()) break;
        toNext += more;
    }
    EXPECT_TRUE(toNext == marker || (unread && toNext == event + marker)) << toHex(toNext);
}

// A client that is slow but reads: what had to wait reaches it whole, and the PBX never waits.
TEST_F(StalledClientTest, SlowReaderGetsEveryEventInOrder) {
    client.setReceiveBufferSize(4096);
    ASSERT_TRUE(startAndConnect());
    Bytes expected;
    for (int i = 0; i < 300; i++) {
        Bytes event = v24Message(pattern(197, (uint8_t)i));
        ASSERT_TRUE(line().sendData(event));
        ASSERT_EQ(nextFrame(line()), i % 2 ? "ACK1" : "ACK0");
        expected += event;
    }
    Bytes got = client.read(expected.size(), kWait);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(daemon.sysLog().find(kDropLine), std::string::npos);
}

class LongClientMessageTest : public RelayTest {
protected:
    // The data frames the PBX reads until `count` have come (fewer at the deadline).
    std::vector<std::string> frames(size_t count) {
        std::vector<std::string> got;
        while (got.size() < count) {
            std::string frame = nextFrame(line());
            if (frame == "nothing") break;
            got.push_back(frame);
        }
        return got;
    }
};

// A client message of any legal length, cut anywhere by TCP, reaches the PBX whole: as one frame up
// to 247 bytes of payload, beyond that as V.24 fragments in stop-and-wait order; the short message
// behind it arrives intact.
TEST_F(LongClientMessageTest, ReachesPbxWholeAsFragmentsInOrder) {
    ASSERT_TRUE(startAndConnect());
    struct Case {
        size_t length;             // payload bytes
        std::vector<size_t> cuts;  // sizes of the TCP writes (the rest in one more)
    };
    const Case cases[] = {
        {247, {1, 2}}, {248, {3, 245}}, {300, {2, 100, 1}}, {1000, {251, 1}}, {31616, {1, 4000, 20000}},
    };
    const Bytes shortOne = fromHex("26 80 02 53 54");
    for (const Case& c : cases) {
        SCOPED_TRACE("payload " + std::to_string(c.length));
        Bytes payload = pattern(c.length, (uint8_t)c.length);
        std::vector<std::string> expected;
        size_t pieces = (c.length + 246) / 247;
        for (size_t i = 0; i < pieces; i++) {
            Bytes piece = payload.substr(i * 247, 247);
            Bytes frame = pieces == 1 ? v24Message(piece) : v24Fragment((uint8_t)(pieces - 1 - i), piece);
            expected.push_back("DATA " + toHex(frame));
        }
        expected.push_back("DATA " + toHex(shortOne));
        ASSERT_TRUE(client.sendInPieces(lanMessage(payload) + shortOne, c.cuts, 0.01));
        EXPECT_EQ(frames(expected.size()), expected);
        EXPECT_EQ(line().wrongAcknowledgements(), 0u);
    }
    EXPECT_TRUE(line().quietFor(kQuiet));
    EXPECT_EQ(daemon.linkLog().find("(ASSERTION FAILED)"), std::string::npos) << daemon.linkLog();
}

// The first of several fragments waits for its acknowledgement before the next one goes out.
TEST_F(LongClientMessageTest, FragmentsGoOneAtATime) {
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false);
    Bytes payload = pattern(248, 0x61);
    ASSERT_TRUE(client.send(lanMessage(payload)));
    EXPECT_EQ(nextFrame(line()), "DATA " + toHex(v24Fragment(1, payload.substr(0, 247))));
    EXPECT_TRUE(line().quietFor(kQuiet));
    ASSERT_TRUE(line().sendAck1()); // the setup frame took ACK0
    EXPECT_EQ(nextFrame(line()), "DATA " + toHex(v24Fragment(0, payload.substr(247))));
}

// A LAN length beyond what the PBX can take in fragments: refused with one line, its bytes dropped
// however they come, and the next message is intact.
TEST_F(LongClientMessageTest, OverlongMessageIsRefusedAndStreamStaysInStep) {
    ASSERT_TRUE(startAndConnect());
    Bytes overlong = fromHex("26 fb 81") + Bytes(31617, '\x26'); // 31617 bytes of frame starts
    ASSERT_TRUE(client.sendInPieces(overlong + fromHex("00 02 41 42"), {2, 10000, 7}, 0.01));
    EXPECT_EQ(nextFrame(line()), "DATA 41 42");
    EXPECT_TRUE(line().quietFor(kQuiet));
    ASSERT_TRUE(daemon.waitLinkLog("(ASSERTION FAILED) TCPTokenizer::getNextToken: LAN message of 31617 bytes is "
                                   "longer than 31616; skipping it\n"));
    EXPECT_EQ(testsupport::countOccurrences(daemon.linkLog(), "(ASSERTION FAILED)"), 1u) << daemon.linkLog();
}

} // namespace
} // namespace e2e
