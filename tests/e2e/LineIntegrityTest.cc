// Every message once, intact and in order, whatever the line does: lost acknowledgements under
// other traffic, old bytes on a reopened line, a client that floods and leaves, restarts an
// operator can see.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <regex>

#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using quorvelsim::lanMessage;
using quorvelsim::v24Message;
using testsupport::localName;

// The daemon with a one-second enquiry interval, so that a lost acknowledgement costs a second.
class LineIntegrityTest : public RelayTest {
protected:
    LineIntegrityTest() { daemon.set("enquiryInterval", "1"); }
};

// The PBX's acknowledgement of the daemon's frame is lost, and the PBX then sends something else:
// the enquiry still comes after the interval, the answer completes the frame, and the session goes on.
TEST_F(LineIntegrityTest, LostAcknowledgementIsAskedForWhateverThePbxSendsMeanwhile) {
    struct Case {
        const char* name;
        std::function<bool(PbxLine&)> meanwhile; // what the PBX sends after its acknowledgement was lost
        const char* answer;                      // the daemon's answer to it, or "" for none
        const char* toClient;                    // what reaches the client meanwhile, in hexadecimal
        int enquiries;                           // the daemon's ENQs until the frame is complete
    };
    const Case cases[] = {
        {"an event", [](PbxLine& l) { return l.sendData(v24Message("E")); }, "ACK0", "26 80 01 45", 1},
        {"a frame with a bad checksum", [](PbxLine& l) { return l.sendDataWithWrongChecksum(v24Message("B")); },
         "NAK", "", 1},
        {"an enquiry", [](PbxLine& l) { return l.sendEnq(); }, "ACK1", "", 1},
        // The answer to the first ENQ comes right behind the noise: it is asked for once more.
        {"noise that swallowed the acknowledgement", [](PbxLine& l) { return l.sendBytes(fromHex("31 ff 10 ff")); },
         "", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RelayDaemon one;
        one.set("enquiryInterval", "1");
        ASSERT_TRUE(one.start());
        CstaClient user;
        ASSERT_TRUE(one.connectClient(user));
        PbxLine& line = one.line();
        line.setAutoAcknowledge(false);
        line.setAutoAnswerEnquiry(false);
        ASSERT_TRUE(user.send(lanMessage("1")));
        ASSERT_EQ(nextFrame(line), "DATA 26 80 01 31");
        line.acknowledgeLost(); // ACK1, lost on the way
        ASSERT_TRUE(c.meanwhile(line));
        if (*c.answer) {
            EXPECT_EQ(nextFrame(line), c.answer);
        }
        for (int i = 0; i < c.enquiries; i++) {
            EXPECT_EQ(nextFrame(line), "ENQ");
            ASSERT_TRUE(line.sendAck1()); // the last acknowledgement again
        }
        EXPECT_EQ(toHex(user.readAvailable(kQuiet)), c.toClient);

        // The session goes on both ways.
        line.setAutoAcknowledge(true);
        ASSERT_TRUE(user.send(lanMessage("2")));
        EXPECT_EQ(nextFrame(line), "DATA 26 80 01 32");
        ASSERT_TRUE(line.sendData(v24Message("3")));
        EXPECT_EQ(toHex(user.read(4, kWait)), "26 80 01 33");
        EXPECT_FALSE(user.closedByPeer());
        EXPECT_EQ(one.sysLog().find("(ERR0027)"), std::string::npos) << one.sysLog();
    }
}

// Bytes that waited on the line from before are not read into the new session: an old whole frame
// reaches no client and does not shift the acknowledgements, half a frame does not swallow the
// answer to the setup frame; the PBX's first fresh event reaches the client once.
TEST_F(LineIntegrityTest, InputWaitingOnTheLineIsDroppedWhenItOpens) {
    struct Case {
        const char* name;
        Bytes old; // on the line before the client connects
    };
    PbxLine scratch;
    const Case cases[] = {
        {"a whole frame", scratch.dataFrame(v24Message("O"))},
        {"half a frame", fromHex("10 02 26 80 05 41")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RelayDaemon one;
        ASSERT_TRUE(one.start());
        ASSERT_TRUE(one.line().sendBytes(c.old)); // the daemon has not opened the line yet
        CstaClient user;
        ASSERT_TRUE(one.connectClient(user));
        EXPECT_EQ(toHex(one.line().received()), "10 02 10 03 13"); // the setup frame, answered ACK0
        ASSERT_TRUE(one.line().sendData(v24Message("F")));
        EXPECT_EQ(nextFrame(one.line()), "ACK0"); // the first frame of the session
        EXPECT_EQ(toHex(user.read(4, kWait)), "26 80 01 46");
        EXPECT_EQ(toHex(user.readAvailable(kQuiet)), "");
    }
}

// The line takes no output for a while (the PBX does not read, its side of the terminal is full): the
// frame is kept and goes out whole once the line takes it again, and the enquiry timer waits for it,
// so no ENQ comes before the frame however long the line was held (within three intervals).
TEST_F(LineIntegrityTest, FrameHeldBackByTheLineGoesOutWholeBeforeAnyEnquiry) {
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false);
    int filler = line().slaveFd(); // the daemon's side of the line: what it writes waits there
    fcntl(filler, F_SETFL, fcntl(filler, F_GETFL) | O_NONBLOCK);
    Bytes junk(4096, '\xff');
    for (size_t round = 1; round > 0; usleep(50000)) {
        round = 0;
        for (ssize_t n; (n = ::write(filler, junk.data(), junk.size())) > 0;) round += (size_t)n;
    }
    Bytes payload = Bytes(247, '\x10'); // every byte escaped: the longest frame of a message
    ASSERT_TRUE(client.send(lanMessage(payload)));
    usleep(2000000); // two enquiry intervals with the line held
    EXPECT_EQ(nextFrame(line()), "DATA " + toHex(quorvelsim::v24Message(payload)));
    ASSERT_TRUE(line().sendAck1());
    ASSERT_TRUE(client.send(lanMessage("2")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 32");
    EXPECT_EQ(daemon.sysLog().find("(ERR0027)"), std::string::npos) << daemon.sysLog();
}

// A client that floods the queue toward the PBX and leaves: its unread input is not taken, what is
// queued is sent for at most "disconnectDrainSeconds", the rest is dropped and named, and the next
// client is served.
TEST_F(LineIntegrityTest, ClientThatFloodsAndLeavesDoesNotLockOutTheNext) {
    daemon.set("pbxQueueMax", "10");
    daemon.set("disconnectDrainSeconds", "1");
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false); // the PBX takes nothing more
    // As much as the daemon's receive buffer takes while it does not read: the end of the connection
    // comes behind it.
    Bytes flood;
    for (int i = 0; i < 10000; i++) flood += lanMessage(std::string(1, (char)('a' + i % 26)));
    ASSERT_TRUE(client.send(flood));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 61");
    const std::string first = localName(client.fd());
    client.close();

    const std::string gone = "Quorvel: CSTA client " + first + " disconnected: closed by the client; ";
    ASSERT_TRUE(daemon.waitSysLog(gone)) << daemon.sysLog();
    std::smatch figures;
    std::string sys = sessionText(daemon.sysLog());
    ASSERT_TRUE(std::regex_search(sys, figures,
                                  std::regex("connected for T s, ([0-9]+) messages from it, 0 to it; messages dropped: "
                                             "([0-9]+) for the PBX \\(1 in flight\\), 0 for the client\n")))
        << sys;
    EXPECT_EQ(figures[1], figures[2]);               // all it sent that was taken was lost, and said so
    EXPECT_LT(std::stoi(figures[1]), 10 + 1 + 256 / 4 + 1); // the queue, the frame in flight, one read
    line().setAutoAcknowledge(true);
    while (nextFrame(line(), kQuiet) != "nothing") {} // the old session's enquiries
    CstaClient next;
    ASSERT_TRUE(daemon.connectClient(next, kWait));
    ASSERT_TRUE(next.send(lanMessage("N")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 4e");
}

// A client that leaves with nothing pending for the PBX frees the slot at once: the next client,
// connecting right behind it, is served and not turned away, time after time.
TEST_F(LineIntegrityTest, NextClientIsServedAtOnceWhenNothingIsPending) {
    ASSERT_TRUE(startAndConnect());
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        client.close();
        ASSERT_TRUE(client.connect(daemon.port()));
        EXPECT_EQ(nextFrame(line()), "DATA (setup)");
        EXPECT_FALSE(client.waitClosed(0.05));
    }
    EXPECT_EQ(daemon.sysLog().find("(WRN0043)"), std::string::npos) << daemon.sysLog();
}

// A restart names its cause and what it dropped, and ends the session with its own line.
TEST_F(LineIntegrityTest, RestartNamesItsCauseAndWhatWasDropped) {
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false);
    ASSERT_TRUE(client.send(lanMessage("1") + lanMessage("2") + lanMessage("3")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    const std::string name = localName(client.fd());
    line().hangUp();
    EXPECT_TRUE(client.waitClosed(kWait));
    ASSERT_TRUE(daemon.waitSysLog("disconnected: PBX line restarted;"));
    std::string sys = sessionText(daemon.sysLog());
    const std::string restart = "(ERR0027)Quorvel: PBX line restarted: ";
    size_t at = sys.find(restart);
    ASSERT_NE(at, std::string::npos) << sys;
    EXPECT_EQ(sys.substr(at + restart.size()),
              "hang-up of the serial line (end of file); messages dropped: 3 for the PBX (1 in "
              "flight), 0 for the client\nQuorvel: CSTA client " + name + " disconnected: PBX line restarted; "
              "connected for T s, 3 messages from it, 0 to it; messages dropped: 3 for the PBX (1 in flight), 0 for "
              "the client\n");
}

} // namespace
} // namespace e2e
