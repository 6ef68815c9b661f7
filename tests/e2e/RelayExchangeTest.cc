// Traffic through the running daemon: exact bytes on the PBX line and on the client connection.
#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using quorvelsim::lanMessage;
using quorvelsim::pattern;
using quorvelsim::v24Fragment;
using quorvelsim::v24Message;

// The client's connection brings up the line: setup frame, acknowledged with ACK0; the PBX's first
// data frame gets ACK0 and reaches the client in LAN form.
TEST_F(RelayTest, ConnectingClientOpensLineWithSetupFrameAndFirstAck0) {
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(client.connect(daemon.port()));
    PbxLine::Frame frame;
    ASSERT_TRUE(line().readFrame(frame, kWait));
    EXPECT_EQ(toHex(line().received()), "10 02 10 03 13");
    EXPECT_EQ(line().lastAcknowledgement(), 0); // the line answered ACK0

    line().clearReceived();
    ASSERT_TRUE(line().sendData(fromHex("26 80 02 41 42")));
    EXPECT_EQ(toHex(client.read(5, kWait)), "26 80 02 41 42");
    EXPECT_EQ(nextFrame(line()), "ACK0");
    EXPECT_EQ(toHex(line().received()), "10 30");

    ASSERT_TRUE(daemon.waitSysLog("Quorvel Serial Device initialized.\n"));
    EXPECT_EQ(daemon.sysLog(), "Brumwel ready.\nQuorvel: CSTA client " + testsupport::localName(client.fd()) +
                                   " connected\nQuorvel Serial Device initialized.\n");
    EXPECT_NE(daemon.linkLog().find("Serial Device " + line().devicePath() +
                                    " configured to 9600 baud, 8 databits, none parity, 1 stopbits, Enable "
                                    "receiver, local line\n"),
              std::string::npos);
    // An ordinary connection and exchange leave nothing for an operator to chase.
    EXPECT_EQ(daemon.linkLog().find("(ASSERTION FAILED)"), std::string::npos) << daemon.linkLog();
}

// A client message written in three pieces leaves as one data frame; a raw frame loses its header.
TEST_F(RelayTest, ClientMessageInPiecesLeavesAsOneFrame) {
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(client.sendInPieces(fromHex("26 80 05 41 42 43 44 45"), {1, 3}));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 05 41 42 43 44 45");
    EXPECT_EQ(toHex(line().received()), "10 02 26 80 05 41 42 43 44 45 10 03 0d");

    line().clearReceived();
    ASSERT_TRUE(client.sendInPieces(fromHex("00 02 41 42"), {2}));
    EXPECT_EQ(nextFrame(line()), "DATA 41 42");
    EXPECT_EQ(toHex(line().received()), "10 02 41 42 10 03 96");
}

// One frame in flight: the second message waits for the acknowledgement of the first.
TEST_F(RelayTest, SecondClientMessageWaitsForAcknowledgement) {
    daemon.set("tcpLogEnabled", "1");
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false);
    ASSERT_TRUE(client.send(fromHex("26 80 01 31 26 80 01 32"))); // both in one segment
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    EXPECT_TRUE(line().quietFor(kQuiet)) << toHex(line().received());
    ASSERT_TRUE(line().sendAck1()); // the setup frame took ACK0
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 32");
    ASSERT_TRUE(line().sendAck0());
    EXPECT_TRUE(line().quietFor(kQuiet));
    EXPECT_EQ(toHex(line().received()), "10 02 26 80 01 31 10 03 eb 10 02 26 80 01 32 10 03 ec");
    std::string trace = testsupport::withoutStamps(testsupport::readFile(daemon.dir().file("TCPTokenizer.log")));
    EXPECT_EQ(testsupport::countOccurrences(
                  trace, "RouterApplication::sendPendingMessage: There are currently 1 pending messages\n"),
              2u);
}

// Acknowledgements alternate on both sides, and start again from ACK0 after the links restart.
TEST_F(RelayTest, AcknowledgementsAlternateOnBothSidesAndRestartFromAck0) {
    ASSERT_TRUE(startAndConnect());
    const char* const acknowledgements[] = {"ACK0", "ACK1", "ACK0"};
    const char* const payloads[] = {"26 80 01 31", "26 80 01 32", "26 80 01 33"};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(line().sendData(fromHex(payloads[i])));
        EXPECT_EQ(toHex(client.read(4, kWait)), payloads[i]);
        EXPECT_EQ(nextFrame(line()), acknowledgements[i]);
    }
    for (const char* payload : {"26 80 01 31", "26 80 01 32", "26 80 01 33"}) {
        ASSERT_TRUE(client.send(fromHex(payload)));
        EXPECT_EQ(nextFrame(line()), std::string("DATA ") + payload);
    }
    // The PBX acknowledged ACK1, ACK0, ACK1 after the setup frame's ACK0: every frame was taken at
    // its first sending, none came again.
    EXPECT_TRUE(line().quietFor(kQuiet));
    EXPECT_EQ(toHex(line().received().substr(0, 6)), "10 30 10 31 10 30");
    EXPECT_EQ(line().wrongAcknowledgements(), 0u);

    client.close();
    CstaClient next;
    ASSERT_TRUE(daemon.connectClient(next)); // a fresh setup frame: the daemon's link began again
    line().clearReceived();
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 34")));
    EXPECT_EQ(toHex(next.read(4, kWait)), "26 80 01 34");
    EXPECT_EQ(nextFrame(line()), "ACK0");
    ASSERT_TRUE(next.send(fromHex("26 80 01 35")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 35"); // taken with ACK1 after the setup frame's ACK0
    EXPECT_TRUE(line().quietFor(kQuiet));
}

// Fragments of the PBX become one LAN message; the client sees nothing until the last one.
TEST_F(RelayTest, PbxFragmentsReachClientAsOneLanMessage) {
    ASSERT_TRUE(startAndConnect());
    Bytes first = pattern(247, 0x00), last = pattern(1, 0xf7);
    ASSERT_TRUE(line().sendData(v24Fragment(0x01, first)));
    EXPECT_EQ(nextFrame(line()), "ACK0");
    EXPECT_EQ(toHex(client.readAvailable(kQuiet)), "");
    ASSERT_TRUE(line().sendData(v24Fragment(0x00, last)));
    EXPECT_EQ(nextFrame(line()), "ACK1");
    EXPECT_EQ(toHex(client.read(251, kWait)), toHex(fromHex("26 80 f8") + first + last));
}

// What the layer-5 coder refuses reaches the client in raw frames of at most 255 bytes.
TEST_F(RelayTest, PayloadThatIsNoLayer5MessageReachesClientInRawFrames) {
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(line().sendData(fromHex("10 20")));
    EXPECT_EQ(toHex(client.read(4, kWait)), "00 02 10 20");

    Bytes longer = pattern(300, 0x41);
    ASSERT_TRUE(line().sendData(longer));
    EXPECT_EQ(toHex(client.read(304, kWait)),
              toHex(fromHex("00 ff") + longer.substr(0, 255) + fromHex("00 2d") + longer.substr(255)));
    EXPECT_EQ(toHex(client.readAvailable(kQuiet)), "");
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Data too short\n"), std::string::npos);
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Wrong system application: 41\n"),
              std::string::npos);
}

// ENQ repeats the last acknowledgement the daemon sent: ACK1 before any, then the one sent last.
TEST_F(RelayTest, EnquiryIsAnsweredWithLastAcknowledgement) {
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(line().sendEnq());
    EXPECT_EQ(nextFrame(line()), "ACK1");
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 31")));
    EXPECT_EQ(nextFrame(line()), "ACK0");
    ASSERT_TRUE(line().sendEnq());
    EXPECT_EQ(nextFrame(line()), "ACK0");
    EXPECT_EQ(toHex(line().received()), "10 31 10 30 10 30");
    EXPECT_EQ(toHex(client.read(4, kWait)), "26 80 01 31");
}

// A frame with a wrong checksum is answered with NAK and goes nowhere; the alternation stays.
TEST_F(RelayTest, WrongChecksumIsAnsweredWithNak) {
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(line().sendDataWithWrongChecksum(fromHex("26 80 02 41 42")));
    EXPECT_EQ(nextFrame(line()), "NAK");
    EXPECT_EQ(toHex(line().received()), "15");
    EXPECT_EQ(toHex(client.readAvailable(kQuiet)), "");
    ASSERT_TRUE(line().sendData(fromHex("26 80 02 41 42")));
    EXPECT_EQ(nextFrame(line()), "ACK0");
    EXPECT_EQ(toHex(client.read(5, kWait)), "26 80 02 41 42");
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in "
                                    "buffer.\n Calculated:3e\nTransmitted: 3f\n"),
              std::string::npos);
}

// A NAK from the PBX makes the daemon send the frame in flight again, as often as asked.
TEST_F(RelayTest, NakIsAnsweredWithResend) {
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false);
    line().setAutoResend(false);
    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 02 41 42");
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(line().sendNak());
        EXPECT_EQ(nextFrame(line()), "DATA 26 80 02 41 42");
    }
    const std::string frame = "10 02 26 80 02 41 42 10 03 3e";
    EXPECT_EQ(toHex(line().received()), frame + " " + frame + " " + frame + " " + frame);
    ASSERT_TRUE(line().sendAck1());
    ASSERT_TRUE(client.send(fromHex("26 80 01 31")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31"); // the link is idle again
}

// A second client is closed at once; the first goes on as before.
TEST_F(RelayTest, SecondClientIsClosedWhileFirstKeepsWorking) {
    ASSERT_TRUE(startAndConnect());
    CstaClient second;
    ASSERT_TRUE(second.connect(daemon.port()));
    EXPECT_TRUE(second.waitClosed(kWait));
    EXPECT_EQ(toHex(second.read(1, 0)), "");
    EXPECT_TRUE(line().quietFor(kQuiet)); // no second setup frame

    ASSERT_TRUE(client.send(fromHex("26 80 01 31")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 32")));
    EXPECT_EQ(toHex(client.read(4, kWait)), "26 80 01 32");
}

// The client leaves with messages still queued: they all reach the PBX, then the links restart and
// the next client gets a fresh line.
TEST_F(RelayTest, MessagesOfDepartedClientAreDeliveredThenLinksRestart) {
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false);
    ASSERT_TRUE(client.send(fromHex("26 80 01 31 26 80 01 32 26 80 01 33")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    const std::string first = testsupport::localName(client.fd());
    client.close();
    ASSERT_TRUE(daemon.waitSysLog("Quorvel Closing TCP-client connection\n"));
    CstaClient meanwhile; // while the old messages drain, a new client is turned away
    ASSERT_TRUE(meanwhile.connect(daemon.port()));
    EXPECT_TRUE(meanwhile.waitClosed(kWait));

    for (const char* next : {"DATA 26 80 01 32", "DATA 26 80 01 33"}) {
        ASSERT_TRUE(line().acknowledge());
        EXPECT_EQ(nextFrame(line()), next);
    }
    ASSERT_TRUE(line().acknowledge());
    line().setAutoAcknowledge(true);

    CstaClient next;
    ASSERT_TRUE(daemon.connectClient(next));
    ASSERT_TRUE(next.send(fromHex("26 80 01 34")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 34");
    EXPECT_EQ(sessionText(daemon.sysLog()),
              "Brumwel ready.\nQuorvel: CSTA client " + first + " connected\nQuorvel Serial Device initialized.\n"
              "Quorvel Closing TCP-client connection\nQuorvel: CSTA client " + first + " disconnected: closed by the "
              "client; connected for T s, 3 messages from it, 0 to it; messages dropped: 0 for the PBX (0 in "
              "flight), 0 for the client\nQuorvel: CSTA client " + testsupport::localName(next.fd()) +
              " connected\nQuorvel Serial Device initialized.\n");
}

// The PBX hangs up: the daemon restarts its links, drops the client and serves the next one on
// the line once it is back.
TEST_F(RelayTest, PbxHangingUpRestartsLinks) {
    ASSERT_TRUE(startAndConnect());
    line().hangUp();
    EXPECT_TRUE(client.waitClosed(kWait));
    ASSERT_TRUE(daemon.waitLinkLog(
        "(ASSERTION FAILED) RouterApplication::processEvent: Got empty data on V24 Socket\n"));

    ASSERT_TRUE(line().reopen());
    CstaClient next;
    ASSERT_TRUE(daemon.connectClient(next));
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 31")));
    EXPECT_EQ(toHex(next.read(4, kWait)), "26 80 01 31");
    EXPECT_TRUE(daemon.process().isRunning());
}

// The setup frame goes unacknowledged: ENQ after the interval. An answer that lacks it has it sent
// again; the third expiry gives the line up. A wrong acknowledgement that answers no ENQ changes
// nothing.
TEST_F(RelayTest, WrongAnswerToEnquiryOfSetupFrameResendsItAndThirdExpiryRestarts) {
    daemon.set("enquiryInterval", "1");
    ASSERT_TRUE(daemon.start());
    line().setAutoAcknowledge(false);
    line().setAutoAnswerEnquiry(false);
    ASSERT_TRUE(daemon.connectClient(client));
    line().clearReceived();
    ASSERT_TRUE(line().sendAck1());
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nextFrame(line()), "ENQ");
        ASSERT_TRUE(line().sendAck1()); // ACK0 is due
        EXPECT_EQ(nextFrame(line()), "DATA (setup)");
    }
    EXPECT_EQ(toHex(line().received()), "10 05 10 02 10 03 13 10 05 10 02 10 03 13");
    EXPECT_TRUE(client.waitClosed(kWait));
    ASSERT_TRUE(daemon.waitSysLog("(ERR0027)Quorvel: PBX line restarted: enquiry limit: frame not acknowledged after 2 "
                                  "enquiries; messages dropped: 0 for the PBX (0 in flight), 0 for the client\n"));
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) RouterApplication::processEvent: _lastV24Message (EMPTY) NOT "
                                    "acknowledged after 2 enquiries\nClosing V24-connection...\n"),
              std::string::npos)
        << daemon.linkLog();
}

// The setup frame's acknowledgement does not come: the PBX, asked, answers with the other one, the
// setup frame goes again, and its acknowledgement then opens the line.
TEST_F(RelayTest, SetupFrameResentAfterWrongAnswerToEnquiryThenTaken) {
    daemon.set("enquiryInterval", "1");
    ASSERT_TRUE(daemon.start());
    line().setAutoAcknowledge(false);
    ASSERT_TRUE(daemon.connectClient(client));
    EXPECT_EQ(nextFrame(line()), "ENQ"); // answered ACK1: none was sent yet
    EXPECT_EQ(nextFrame(line()), "DATA (setup)");
    ASSERT_TRUE(line().acknowledge());
    line().setAutoAcknowledge(true);
    ASSERT_TRUE(client.send(fromHex("26 80 01 31")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    EXPECT_TRUE(line().quietFor(kQuiet));
    EXPECT_EQ(line().wrongAcknowledgements(), 0u);
}

// Both frame variants carry the same exchange; the two-byte variant escapes DLE, XON and XOFF.
struct VariantCase {
    const char* name;           // for the test name
    PbxLine::Variant variant;   // the PBX's frames
    const char* linkedPbx;      // the daemon's setting
    const char* setupFrame;     // the daemon's first frame
    const char* requestFrame;   // the frame of the client's 26 80 02 41 42
    const char* responseFrame;  // the frame of the PBX's 26 80 03 10 11 13
    friend void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.name; }
};

class VariantTest : public RelayTest, public ::testing::WithParamInterface<VariantCase> {
protected:
    VariantTest() : RelayTest(GetParam().variant) {}
};

TEST_P(VariantTest, ExchangeUsesTheConfiguredFrames) {
    const VariantCase& c = GetParam();
    daemon.set("linkedPbx", c.linkedPbx);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.connectClient(client));
    EXPECT_EQ(toHex(line().received()), c.setupFrame);
    line().clearReceived();

    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 02 41 42");
    EXPECT_EQ(toHex(line().received()), c.requestFrame);
    EXPECT_EQ(toHex(line().dataFrame(fromHex("26 80 03 10 11 13"))), c.responseFrame);

    line().clearReceived();
    ASSERT_TRUE(line().sendData(fromHex("26 80 03 10 11 13")));
    EXPECT_EQ(toHex(client.read(6, kWait)), "26 80 03 10 11 13");
    EXPECT_EQ(nextFrame(line()), "ACK0");
    EXPECT_EQ(toHex(line().received()), "10 30");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, VariantTest,
    ::testing::Values(VariantCase{"OneByteSum", PbxLine::ONE_BYTE_SUM, "varno720", "10 02 10 03 13",
                                  "10 02 26 80 02 41 42 10 03 3e", "10 02 26 80 03 10 10 11 13 10 03 00"},
                      VariantCase{"TwoByteSum", PbxLine::TWO_BYTE_SUM, "A6", "10 02 10 03 46 00",
                                  "10 02 05 26 80 02 41 42 10 03 06 30",
                                  "10 02 06 26 80 03 10 10 10 41 10 43 10 03 7e 41"}),
    [](const ::testing::TestParamInfo<VariantCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
