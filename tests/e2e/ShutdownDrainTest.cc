// SIGTERM or SIGINT with client messages still queued for the PBX: they are delivered first.
#include <csignal>

#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using quorvelsim::lanMessage;
using quorvelsim::v24Message;
using testsupport::waitForFileText;

class ShutdownDrainTest : public RelayTest {
protected:
    // The client sends `count` messages 26 80 01 41, 26 80 01 42...; the first is then in flight
    // (the PBX does not acknowledge yet) and the others are queued behind it.
    void queueMessages(int count) {
        daemon.set("tcpLogEnabled", "1");
        ASSERT_TRUE(startAndConnect());
        line().setAutoAcknowledge(false);
        Bytes all;
        for (int i = 0; i < count; i++) all += lanMessage(Bytes(1, (char)('A' + i)));
        ASSERT_TRUE(client.send(all));
        ASSERT_TRUE(waitForFileText(daemon.dir().file("TCPTokenizer.log"),
                                    "RouterApplication::processTCPmessage got\tMessage:", kWait, count));
        ASSERT_EQ(nextFrame(line()), "DATA 26 80 01 41");
    }

    std::string startLine(int count, int seconds) {
        return "Quorvel shutdown: sending " + std::to_string(count) + " messages still queued for the PBX, for at "
               "most " + std::to_string(seconds) + " seconds\n";
    }
};

// The queue is delivered while the client link takes nothing new; answers of the PBX still reach
// the client; once the PBX has acknowledged everything the daemon ends in order.
TEST_F(ShutdownDrainTest, QueuedMessagesReachThePbxBeforeTheEnd) {
    daemon.set("shutdownDrainSeconds", "60");
    queueMessages(20);
    ASSERT_TRUE(daemon.process().sendSignal(SIGTERM));
    ASSERT_TRUE(daemon.waitSysLog(startLine(20, 60)));

    ASSERT_TRUE(client.send(lanMessage("Z"))); // not read any more
    CstaClient late;
    EXPECT_FALSE(late.connect(daemon.port(), kQuiet));
    ASSERT_TRUE(line().sendData(v24Message("x")));
    EXPECT_EQ(toHex(client.read(4, kWait)), "26 80 01 78");

    line().setAutoAcknowledge(true);
    ASSERT_TRUE(line().acknowledge());
    std::vector<std::string> frames;
    for (std::string frame = nextFrame(line()); frame != "nothing"; frame = nextFrame(line(), 1)) {
        if (frame.compare(0, 4, "DATA") == 0) frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 19u);
    EXPECT_EQ(frames.front(), "DATA 26 80 01 42");
    EXPECT_EQ(frames.back(), "DATA 26 80 01 54");

    ASSERT_TRUE(daemon.process().waitExit(kWait));
    EXPECT_EQ(daemon.process().exitStatus(), 0);
    std::string sys = daemon.sysLog();
    EXPECT_NE(sys.find(startLine(20, 60) + "Quorvel shutdown: 20 messages sent to the PBX, 0 still queued\n"
                                           "Server shutdown\n"),
              std::string::npos)
        << sys;
}

// The drain ends when its time is up, at once with a second SIGTERM or SIGINT, or when the line
// goes (the client link then does not listen again); what is still queued is counted.
enum DrainEnd { TIME_IS_UP, SECOND_SIGNAL, LINE_GONE };

struct EndCase {
    const char* name; // for the test name
    int seconds;      // "shutdownDrainSeconds"
    DrainEnd end;     // what ends the drain
    friend void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }
};

class ShutdownDrainEndTest : public ShutdownDrainTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ShutdownDrainEndTest, WhatIsLeftIsCounted) {
    const EndCase& c = GetParam();
    daemon.set("shutdownDrainSeconds", std::to_string(c.seconds));
    queueMessages(3);
    ASSERT_TRUE(daemon.process().sendSignal(SIGTERM));
    ASSERT_TRUE(daemon.waitSysLog(startLine(3, c.seconds)));
    if (c.end == SECOND_SIGNAL) {
        ASSERT_TRUE(daemon.process().sendSignal(SIGINT));
    } else if (c.end == LINE_GONE) {
        line().hangUp();
    }
    ASSERT_TRUE(daemon.process().waitExit(kWait)); // well before the 60 seconds of the other cases
    EXPECT_EQ(daemon.process().exitStatus(), 0);
    std::string sys = daemon.sysLog();
    EXPECT_NE(sys.find(startLine(3, c.seconds) + "Quorvel shutdown: 0 messages sent to the PBX, 3 still queued\n"
                                                 "Server shutdown\n"),
              std::string::npos)
        << sys;
    EXPECT_EQ(testsupport::countOccurrences(sys, "Server shutdown\n"), 1u);
    EXPECT_EQ(sys.find("Quorvel ready.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Relay, ShutdownDrainEndTest,
                         ::testing::Values(EndCase{"TimeIsUp", 1, TIME_IS_UP}, EndCase{"SecondSignal", 60, SECOND_SIGNAL},
                                           EndCase{"LineGone", 60, LINE_GONE}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
