// The line's real timers: enquiries after 20 and 40 seconds without an acknowledgement, and the
// restart after 60. The suite name marks it slow (about a minute); it runs in every full test run.
#include <chrono>

#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

class SlowEnquiryTest : public RelayTest {};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(SlowEnquiryTest, UnacknowledgedFrameGetsTwoEnquiriesThenLinksRestart) {
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false);
    line().setAutoAnswerEnquiry(false);
    ASSERT_TRUE(client.send(fromHex("26 80 01 31")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    auto sent = std::chrono::steady_clock::now();

    // The timer cannot fire early; how late it may be is left to the generous read deadline.
    EXPECT_EQ(nextFrame(line(), 35), "ENQ");
    EXPECT_GE(secondsSince(sent), 19.5);
    EXPECT_EQ(nextFrame(line(), 35), "ENQ");
    EXPECT_GE(secondsSince(sent), 39.5);
    EXPECT_TRUE(client.waitClosed(35));
    EXPECT_GE(secondsSince(sent), 59.5);
    EXPECT_EQ(toHex(line().received()), "10 02 26 80 01 31 10 03 eb 10 05 10 05");
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) RouterApplication::processEvent: _lastV24Message "
                                    "(<10 02 26 80 01 31 10 03 eb >) NOT acknowledged after 2 enquiries\n"
                                    "Closing V24-connection...\n"),
              std::string::npos)
        << daemon.linkLog();

    // The links are back to waiting: the next client gets a fresh line.
    line().setAutoAcknowledge(true);
    CstaClient next;
    ASSERT_TRUE(daemon.connectClient(next));
    ASSERT_TRUE(next.send(fromHex("26 80 01 32")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 32");
}

} // namespace
} // namespace e2e
