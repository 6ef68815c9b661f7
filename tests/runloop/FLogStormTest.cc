// The storm guard of log lines: ten a second go through, a storm is counted and summed up once it
// has passed (and every report interval while it lasts), driven by the loop's own timers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "config/FLog.h"
#include "runloop/FLogStorm.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopFixture.h"
#include "tools/sim/Bytes.h"

using namespace testsupport;

namespace {

// The summary lines in a text: the counts they give, in order.
std::vector<uint64_t> summaryCounts(const std::string& text) {
    static const std::regex summary(
        "\\(WRN0044\\)Quorvel: ([0-9]+) further test lines not logged in the last [0-9]+ s\n");
    std::vector<uint64_t> counts;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), summary); it != std::sregex_iterator(); ++it) {
        counts.push_back(std::stoull((*it)[1].str()));
    }
    return counts;
}

class FLogStormTest : public LoopFixture {
protected:
    FLogStormTest() : swap(sysLog, sys.channel()) {}

    // One pass of the loop that waits at most 10 ms: due timers fire and their events are handled.
    void shortTurn() {
        loop->pollDescriptors(POLL_SHORT);
        while (loop->queuedEventCount() > 0) loop->processEvent(loop->nextEvent());
        drainPool();
    }

    // Runs short turns until the condition holds or seconds have passed; the condition's value.
    bool runUntil(const std::function<bool()>& done, double seconds) {
        quorvelsim::Deadline deadline(seconds);
        while (!done() && !deadline.passed()) shortTurn();
        return done();
    }

    ChannelCapture sys; // sysLog while the test runs
    ChannelSwap swap;
};

} // namespace

// 100 lines at once: the first ten are written; the other 90 are one summary, written by the timer
// once fewer than ten lines came in a second; then lines go through again.
TEST_F(FLogStormTest, BurstBeyondTenIsCountedAndSummedUpOnceItHasPassed) {
    FLogStorm* storm = new FLogStorm("test lines");
    int admitted = 0;
    for (int i = 0; i < 100; i++) admitted += storm->admit() ? 1 : 0;
    EXPECT_EQ(admitted, (int)FLogStorm::kLinesPerSecond);
    EXPECT_TRUE(storm->inStorm());
    EXPECT_EQ(storm->heldBack(), 90u);
    EXPECT_EQ(sys.text(), "") << "nothing before the storm has passed";

    ASSERT_TRUE(runUntil([&] { return !storm->inStorm(); }, 5));
    EXPECT_TRUE(std::regex_match(sys.text(), std::regex("\\(WRN0044\\)Quorvel: 90 further test lines not logged in "
                                                        "the last [0-9]+ s\n")))
        << sys.text();
    EXPECT_EQ(storm->heldBack(), 0u);
    EXPECT_TRUE(storm->admit());
    storm->release();
    EXPECT_EQ(summaryCounts(sys.text()), std::vector<uint64_t>{90}) << "nothing left to sum up at the end";
}

// A storm that goes on for longer than the report interval is summed up every interval while it
// lasts, and once more at its end; every line is either written or counted in exactly one summary.
TEST_F(FLogStormTest, LongStormIsSummedUpWhileItLastsAndEveryLineIsAccountedFor) {
    FLogStorm* storm = new FLogStorm("test lines", 1.0);
    uint64_t calls = 0, admitted = 0;
    size_t summariesDuringStorm = 0;
    quorvelsim::Deadline storming(2.5);
    while (!storming.passed()) {
        calls++;
        admitted += storm->admit() ? 1 : 0;
        shortTurn();
        summariesDuringStorm = summaryCounts(sys.text()).size();
    }
    EXPECT_TRUE(storm->inStorm());
    EXPECT_GE(summariesDuringStorm, 1u) << "a summary while the storm went on";
    EXPECT_EQ(admitted, FLogStorm::kLinesPerSecond) << "nothing more is written while the storm lasts";
    ASSERT_TRUE(runUntil([&] { return !storm->inStorm(); }, 5));
    std::vector<uint64_t> counts = summaryCounts(sys.text());
    EXPECT_EQ(counts.size(), summariesDuringStorm + 1);
    uint64_t summed = 0;
    for (uint64_t count : counts) summed += count;
    EXPECT_EQ(summed + admitted, calls);
    storm->release();
}

// Lines that come back after a calm second are written again, and the storm before them is summed
// up first, even when the timer has not looked yet; the timer then has nothing more to say.
TEST_F(FLogStormTest, CalmSecondEndsTheStormBeforeTheNextLine) {
    FLogStorm* storm = new FLogStorm("test lines");
    for (int i = 0; i < 11; i++) storm->admit();
    ASSERT_TRUE(storm->inStorm());
    usleep(1100 * 1000); // no turn: the timer cannot fire
    EXPECT_TRUE(storm->admit());
    EXPECT_FALSE(storm->inStorm());
    const std::string summary = sys.text();
    EXPECT_EQ(summaryCounts(summary), std::vector<uint64_t>{1});
    EXPECT_TRUE(std::regex_match(summary, std::regex(".*in the last 1 s\n"))) << summary;
    runUntil([] { return false; }, 1.2);
    EXPECT_EQ(sys.text(), summary);
    storm->release();
}

// Lines still counted when the guard goes are summed up then, not lost.
TEST_F(FLogStormTest, GuardThatGoesDuringAStormSumsItUp) {
    FLogStorm* storm = new FLogStorm("test lines");
    for (int i = 0; i < 14; i++) storm->admit();
    EXPECT_EQ(sys.text(), "");
    storm->release();
    EXPECT_EQ(summaryCounts(sys.text()), std::vector<uint64_t>{4});
    EXPECT_EQ(loop->queuedEventCount(), 0u) << "no firing is left for a guard that has gone";
}
