// Performance statistics: message counts per interval, section timings, "Performance.log".
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <unistd.h>

#include "app/FPerformance.h"
#include "config/FConfig.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::TempDir;
using testsupport::drainPool;
using testsupport::fileExists;
using testsupport::readFile;

namespace {

// Reports go to "Performance.log" in the temporary directory through configuration "logDir".
class FPerformanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture swaps two process-wide globals, so both old values are saved before anything
        // is overwritten; otherwise TearDown would have nothing to put back and later cases would
        // run with this one's settings.
        _savedInterval = performanceInterval;
        _savedConfiguration = configuration;
        configuration = new FMutableDictionary();
        configuration->setObjectForKey(FString::stringWithCString(dir.path().c_str()), FString::stringWithCString("logDir"));
        // A nonzero interval switches the statistics on, and 1 keeps the wait for a finished
        // interval short. Cases that need another value set it before they construct their object.
        performanceInterval = 1;
    }
    void TearDown() override {
        performanceInterval = _savedInterval;
        // This must come before the saved pointer is put back. In the other order the process's
        // own configuration would be cleared and the temporary dictionary left behind.
        FClear(configuration);
        configuration = _savedConfiguration;
        drainPool();
    }
    std::string report() { return readFile(dir.file("Performance.log")); }

    TempDir dir;                             // the log directory
    int _savedInterval;                      // the process's "performance" setting
    FMutableDictionary* _savedConfiguration; // the process's configuration
};

TEST_F(FPerformanceTest, SwitchedOffDoesNothing) {
    performanceInterval = 0;
    FPerformance* stats = new FPerformance(FString::stringWithCString("Off"), 1);
    for (int i = 0; i < 3; i++) stats->countMessage();
    stats->enterSection(0);
    stats->leaveSection(0);
    stats->writeReport();
    EXPECT_FALSE(fileExists(dir.file("Performance.log")));
    EXPECT_EQ(stats->count(), 0);
    EXPECT_EQ(stats->intervals(), 0);
    EXPECT_EQ(stats->total(), 0);
    // 300000 is what the minimum reads while no interval has been finished, whereas the totals
    // read 0. With the interval at 0, three counted messages leave it untouched.
    EXPECT_EQ(stats->minCount(), 300000);
    EXPECT_EQ(stats->section(0)->passes, 0);
    stats->release();
}

TEST_F(FPerformanceTest, ReportBeforeAnyFinishedInterval) {
    FPerformance* stats = new FPerformance(FString::stringWithCString("FileHandle"), 2);
    stats->countMessage();
    stats->countMessage(); // the running interval is not part of the totals yet
    EXPECT_EQ(stats->count(), 2);
    stats->writeReport();
    // With no finished interval the average is printed as 0.00 instead of being divided by zero
    // loops, and the two running messages stay out of the total. Each section gets a line even if
    // it was never entered, and an empty line ends the report.
    EXPECT_EQ(report(),
              "FileHandle msgs per 1 sec(s): total 0 loops 0 avrg 0.00 min 300000 max 0\n"
              "FileHandle - 0: loops 0 avrg 0.000000 min 300000.000000 max 0.000000\n"
              "FileHandle - 1: loops 0 avrg 0.000000 min 300000.000000 max 0.000000\n"
              "\n");
    EXPECT_STREQ(stats->className()->cString(), "FPerformance");
    stats->release();
}

TEST_F(FPerformanceTest, NextMessageAfterTheIntervalClosesIt) {
    FPerformance* stats = new FPerformance(FString::stringWithCString("Stats"), 0);
    stats->countMessage();
    stats->countMessage();
    // No loop or timer runs here: the interval stays open during the sleep and is only closed by
    // the next counted message. The extra 100 ms keeps the case clear of the boundary.
    usleep(1100 * 1000); // past the 1-second interval
    stats->countMessage(); // closes the interval of 2 and opens one with itself
    EXPECT_EQ(stats->count(), 1);
    EXPECT_EQ(stats->minCount(), 2);
    EXPECT_EQ(stats->maxCount(), 2);
    EXPECT_EQ(stats->total(), 2);
    EXPECT_EQ(stats->intervals(), 1);
    stats->writeReport();
    // The total is 2 from the closed interval plus 1 still running, so 3. Loops stays 1, which
    // makes the average 3 / 1 = 3.00, while minimum and maximum stay 2 because the running
    // interval is not finished.
    EXPECT_EQ(report(), "Stats msgs per 1 sec(s): total 3 loops 1 avrg 3.00 min 2 max 2\n\n");
    EXPECT_EQ(stats->total(), 3); // the report added the running count
    stats->release();
}

TEST_F(FPerformanceTest, SectionsAreTimedAndReported) {
    // A null name is accepted and printed as "<null>". Two sections mean that the valid indexes
    // are 0 and 1.
    FPerformance* stats = new FPerformance(nullptr, 2);
    for (int pass = 0; pass < 2; pass++) {
        stats->enterSection(1);
        stats->leaveSection(1);
    }
    stats->enterSection(2); // beyond the sections: ignored
    stats->leaveSection(2);
    EXPECT_EQ(stats->section(2), nullptr);
    const FPerformanceSection* timed = stats->section(1);
    EXPECT_EQ(timed->passes, 2);
    // Real durations can't be predicted, so only their relations are checked: for two non-negative
    // passes the sum is at least the longer one, and the shorter one is at most the longer.
    EXPECT_GE(timed->minDuration, 0.0);
    EXPECT_LE(timed->minDuration, timed->maxDuration);
    EXPECT_GE(timed->sum, timed->maxDuration);
    EXPECT_EQ(stats->section(0)->passes, 0);
    stats->writeReport();
    // The pointer was taken before the report and still shows the section's current values, so it
    // refers to the object's own record and must not be used after the release below.
    EXPECT_DOUBLE_EQ(timed->average, timed->sum / 2);
    std::string text = report();
    std::string untimed = "<null> - 0: loops 0 avrg 0.000000 min 300000.000000 max 0.000000\n";
    std::regex expected("<null> msgs per 1 sec\\(s\\): total 0 loops 0 avrg 0\\.00 min 300000 max 0\n" + untimed +
                        "<null> - 1: loops 2 avrg [0-9]+\\.[0-9]{6} min [0-9]+\\.[0-9]{6} max [0-9]+\\.[0-9]{6}\n\n");
    // regex_match has to cover the whole text, so a surplus line or a second report would fail
    // too.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    stats->release();
}

TEST_F(FPerformanceTest, ReportsAreAppendedBesideTheWorkingDirectoryWithoutConfiguration) {
    FClear(configuration);
    char cwd[4096];
    // The working directory belongs to the whole process, so it is remembered here and restored
    // below before the temporary directory goes out of scope.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    TempDir work;
    ASSERT_EQ(chdir(work.path().c_str()), 0);
    FString* name = FString::stringWithCString("Here");
    FPerformance* stats = new FPerformance(name, 0);
    // One reference is the autoreleased one from stringWithCString, the other is held by the
    // statistics object. The pool is not drained until TearDown, so the name can still be read
    // after the object is released.
    EXPECT_EQ(name->retainCount(), 2);
    stats->writeReport();
    stats->writeReport();
    EXPECT_EQ(chdir(cwd), 0);
    std::string line = "Here msgs per 1 sec(s): total 0 loops 0 avrg 0.00 min 300000 max 0\n\n";
    // Two identical reports in a row show that the second write keeps the first instead of
    // replacing the file.
    EXPECT_EQ(readFile(work.file("Performance.log")), line + line);
    stats->release();
    EXPECT_EQ(name->retainCount(), 1);
}

} // namespace
