// The status module shipped with the daemon, loaded through the module host: the status file it
// writes, rewrites on a change and on its refresh, and leaves behind on a clean stop.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "app/FLoadModule.h"
#include "app/FLoadModuleHandler.h"
#include "tests/app/ModuleTestSupport.h"

using moduletest::ModuleFixture;
using moduletest::runLoopUntil;
using testsupport::StderrCapture;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::stripTimeStamps;

namespace {

const std::string kStatusModule = QV_STATUS_MODULE;

class StatusModuleTest : public ModuleFixture {
protected:
    void SetUp() override {
        ModuleFixture::SetUp();
        statusFile = dir.file("status.txt");
        configuration->setObjectForCStringKey(FString::stringWithCString(kStatusModule.c_str()), "loadModules");
        configuration->setObjectForCStringKey(FString::stringWithCString(dir.path().c_str()), "logDir");
        app->setStatus("LinkStatus", "LinkDown");
    }
    // Loads and starts the module; true once it has reported STARTED.
    bool start() {
        host()->start();
        FLoadModule* module = host()->modules()->count() ? static_cast<FLoadModule*>(host()->modules()->objectAtIndex(0))
                                                        : nullptr;
        return module && runLoopUntil([&] { return module->modState() == MODULE_STARTED; });
    }
    bool stop() {
        app->stopAllModules();
        return runLoopUntil([] { return FEventLoop::modulesStopped(); });
    }
    // The file's keys and values; keys in file order in `order`.
    std::map<std::string, std::string> read(const std::string& file, std::vector<std::string>* order = nullptr) {
        std::map<std::string, std::string> values;
        for (const std::string& line : splitLines(readFile(file))) {
            size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            values[line.substr(0, equals)] = line.substr(equals + 1);
            if (order) order->push_back(line.substr(0, equals));
        }
        return values;
    }
    long epoch(const std::string& key) { return atol(read(statusFile)[key].c_str()); }

    std::string statusFile; // where the module is told to write
};

TEST_F(StatusModuleTest, WritesTheStatusRewritesItOnChangeAndMarksTheStop) {
    readConfiguration("statusFile = " + statusFile + "\nstatusPoll = 1\nstatusRefresh = 3600\n");
    StderrCapture capture;
    ASSERT_TRUE(start());

    std::vector<std::string> order;
    std::map<std::string, std::string> status = read(statusFile, &order);
    EXPECT_EQ(order, (std::vector<std::string>{"state", "pid", "updated", "updatedEpoch", "changed", "changedEpoch",
                                               "LinkStatus"}));
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["pid"], std::to_string(getpid()));
    EXPECT_EQ(status["LinkStatus"], "LinkDown");
    EXPECT_EQ(status["changedEpoch"], status["updatedEpoch"]); // the first status counts as a change
    EXPECT_EQ(status["updated"].size(), std::string("2025-01-01T10:00:00Z").size());
    EXPECT_EQ(status["updated"].back(), 'Z');
    struct stat before;
    ASSERT_EQ(stat(statusFile.c_str(), &before), 0);
    long changedBefore = epoch("changedEpoch");

    app->setStatus("LinkStatus", "LinkUp");
    ASSERT_TRUE(runLoopUntil([&] { return read(statusFile)["LinkStatus"] == "LinkUp"; }));
    EXPECT_GE(epoch("changedEpoch"), changedBefore);
    EXPECT_EQ(read(statusFile)["changedEpoch"], read(statusFile)["updatedEpoch"]);
    struct stat after;
    ASSERT_EQ(stat(statusFile.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino); // replaced whole by a rename, never rewritten in place
    EXPECT_FALSE(fileExists(statusFile + ".tmp"));

    ASSERT_TRUE(stop());
    status = read(statusFile);
    EXPECT_EQ(status["state"], "stopped");
    EXPECT_EQ(status["LinkStatus"], "LinkUp");
    EXPECT_EQ(stripTimeStamps(capture.text()), "Starting all modules\nStopping all loaded modules\n");
}

TEST_F(StatusModuleTest, RefreshRewritesAnUnchangedStatus) {
    readConfiguration("statusFile = " + statusFile + "\nstatusPoll = 60\nstatusRefresh = 1\n");
    ASSERT_TRUE(start());
    long updated = epoch("updatedEpoch");
    long changed = epoch("changedEpoch");
    EXPECT_TRUE(runLoopUntil([&] { return epoch("updatedEpoch") > updated; }));
    EXPECT_EQ(epoch("changedEpoch"), changed);
    EXPECT_EQ(read(statusFile)["LinkStatus"], "LinkDown");
    ASSERT_TRUE(stop());
}

TEST_F(StatusModuleTest, WithoutAFileNameItWritesStatusTxtInTheLogDirectory) {
    ASSERT_TRUE(start());
    EXPECT_EQ(read(dir.file("Status.txt"))["state"], "running");
    ASSERT_TRUE(stop());
}

TEST_F(StatusModuleTest, ConfigurationHandedOverLaterIsTakenUp) {
    ASSERT_TRUE(start()); // as with -loadModules: no configuration file yet
    configFile->setValueForKey(FString::stringWithCString("statusFile"),
                               FString::stringWithCString(statusFile.c_str()));
    FNotificationQueue::defaultQueue()->enqueueNotificationName("ConfigurationAvailable", app, nullptr);
    EXPECT_TRUE(runLoopUntil([&] { return read(statusFile)["state"] == "running"; }));
    ASSERT_TRUE(stop());
}

TEST_F(StatusModuleTest, UnwritableStatusFileFailsTheStart) {
    const std::string unwritable = dir.file("missing/status.txt");
    readConfiguration("statusFile = " + unwritable + "\n");
    StderrCapture capture;
    EXPECT_FALSE(start());
    EXPECT_EQ(stripTimeStamps(capture.text()),
              "Starting all modules\n(ASSERTION FAILED)FLoadModuleHandler::start: modStart failed ((-3)Error on "
              "calling hook : mod_start in " + kStatusModule + " (cannot write status file " + unwritable +
                  ".tmp: No such file or directory)). Module removed.\n");
    EXPECT_EQ(host()->modules()->count(), 0u);
}

} // namespace
