// The held log channel of the CSTA trace: each text in the file at once, the file taken up again
// when it is moved away or renamed by a reload, rotated by size like any log, and a directory that
// cannot be written reported as other channels report it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "config/FHeldLog.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using testsupport::TempDir;
using testsupport::readFile;
using testsupport::stripTimeStamps;

namespace {

class FHeldLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = new FMutableDictionary();
        set("logDir", dir.path());
        set("cstaLogFile", "CSTA.log");
        settings->setObjectForCStringKey(FNumber::numberWithInt(1), "cstaTraceEnabled");
        log = new FHeldLog(settings, "cstaLogFile", "cstaTraceEnabled");
    }
    void TearDown() override {
        log->release();
        settings->release();
        testsupport::drainPool();
    }
    void set(const char* key, const std::string& value) {
        settings->setObjectForCStringKey(FString::stringWithCString(value.c_str()), key);
    }
    // Enough texts for the channel to look at its settings and its file again.
    void writeUntilItLooksAgain(const char* text) {
        for (uint32_t i = 0; i < FHeldLog::kRecheckTexts; i++) log->logRaw("%s", text);
    }

    TempDir dir;                  // the log directory
    FMutableDictionary* settings; // the channel's settings; owned
    FHeldLog* log;                // under test; owned
};

TEST_F(FHeldLogTest, EachTextIsInTheFileAtOnceAndTheFileStaysOpen) {
    const std::string file = dir.file("CSTA.log");
    EXPECT_TRUE(log->log("one %d\n", 1));
    EXPECT_EQ(stripTimeStamps(readFile(file)), "one 1\n");
    EXPECT_TRUE(log->isHoldingFile());
    EXPECT_TRUE(log->logRaw("two\n"));
    EXPECT_EQ(stripTimeStamps(readFile(file)), "one 1\ntwo\n");
}

TEST_F(FHeldLogTest, AFileMovedAwayOrRenamedByAReloadIsTakenUpAgain) {
    const std::string file = dir.file("CSTA.log");
    log->logRaw("before\n");
    ASSERT_EQ(rename(file.c_str(), dir.file("moved.log").c_str()), 0);
    writeUntilItLooksAgain("x");
    log->logRaw("after the move\n");
    std::string again = readFile(file);
    ASSERT_FALSE(again.empty()) << "no new file";
    EXPECT_EQ(again.substr(again.size() - 15), "after the move\n");
    EXPECT_EQ(readFile(dir.file("moved.log")).substr(0, 7), "before\n"); // what went before stays where it went

    set("cstaLogFile", "Trace.log");
    writeUntilItLooksAgain("y");
    log->logRaw("renamed\n");
    std::string renamed = readFile(dir.file("Trace.log"));
    ASSERT_FALSE(renamed.empty());
    EXPECT_EQ(renamed.substr(renamed.size() - 8), "renamed\n");
}

TEST_F(FHeldLogTest, TheFileIsRotatedAtItsSizeLimit) {
    settings->setObjectForCStringKey(FNumber::numberWithInt(100), "logFileMaxSize"); // KiB
    const std::string line(99, 'a');
    for (int i = 0; i < 1100; i++) log->logRaw("%s\n", line.c_str()); // 110,000 bytes
    struct stat current;
    struct stat backup;
    ASSERT_EQ(stat(dir.file("CSTA.log").c_str(), &current), 0);
    ASSERT_EQ(stat(dir.file("CSTA-last1.log").c_str(), &backup), 0);
    EXPECT_LT(backup.st_size, 100 * 1024);
    EXPECT_EQ(current.st_size + backup.st_size, 110000);
}

TEST_F(FHeldLogTest, AnUnwritableDirectoryIsReportedLikeAnyLog) {
    testsupport::ChannelCapture system;
    testsupport::ChannelSwap swap(sysLog, system.channel());
    set("logDir", dir.file("missing"));
    set("binDir", dir.file("missing"));
    EXPECT_FALSE(log->logRaw("lost\n"));
    EXPECT_FALSE(log->isHoldingFile());
    EXPECT_NE(system.text().find("(ERR0031)Could not write to file " + dir.file("missing") + "/CSTA.log"),
              std::string::npos)
        << system.text();
}

} // namespace
