// Log channels: line format, enable keys, debug levels, files, size checks, rotation, the hook.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

using testsupport::StderrCapture;
using testsupport::TempDir;
using testsupport::allLinesTimeStamped;
using testsupport::drainPool;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::stripTimeStamps;
using testsupport::writeFile;

namespace {

// The result is autoreleased and no test releases it; it lives until drainPool runs in TearDown,
// unless a dictionary keeps it longer.
FString* str(const char* s) {
    return FString::stringWithCString(s);
}

FNumber* num(int n) {
    return FNumber::numberWithInt(n);
}

using Entries = std::vector<std::pair<const char*, FObject*>>;

// A new autoreleased settings dictionary.
FMutableDictionary* settingsWith(const Entries& entries) {
    FMutableDictionary* settings = FDictionary::mutableDictionary();
    // Entries are set in order, so when a key occurs twice the later value wins. fileChannel
    // relies on this to let a test replace its default settings.
    for (const auto& e : entries) settings->setObjectForCStringKey(e.second, e.first);
    return settings;
}

// What the module hook was handed.
struct HookCall {
    int zero;             // the first argument
    std::string fileName; // the channel's file name or "Unknown"
    std::string format;   // the caller's format
    std::string text;     // format and arguments put together
};
// Process-wide because the hook is a plain function with nowhere to carry a fixture pointer. SetUp
// empties it; a test that runs several cases must empty it before each of them, or the counts add
// up.
std::vector<HookCall> hookCalls;
// With 0 the channel's log call returns true, with 1 it returns false.
int hookAnswer = 0; // what the hook returns

// Puts the text together while args is still valid, since a va_list cannot be kept until the test
// looks at it. Texts longer than 511 characters are cut. A null file name is recorded as "(null)",
// which keeps it apart from the "Unknown" the tests expect and avoids building a std::string from
// null.
int recordingHook(int zero, const char* fileName, const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof(text), format, args);
    hookCalls.push_back({zero, fileName ? fileName : "(null)", format, text});
    return hookAnswer;
}

class FLogTest : public ::testing::Test {
protected:
    // Sets the process-wide objects aside so that each test starts without configuration, system
    // channel or hook. With sysLog null, the reports of an unwritable file go to standard error,
    // which is where the failure tests look for them.
    void SetUp() override {
        _savedConfiguration = configuration;
        configuration = nullptr;
        _savedSysLog = sysLog;
        sysLog = nullptr;
        logHook = nullptr;
        hookCalls.clear();
        hookAnswer = 0;
    }
    // Each global is cleared before the saved pointer goes back; the other way round would release
    // the process's own object and leak the test's. The pool is drained last, while the temporary
    // directory still exists, because the fixture's members are destroyed only after TearDown.
    void TearDown() override {
        logHook = nullptr;
        FClear(configuration);
        configuration = _savedConfiguration;
        FClear(sysLog);
        sysLog = _savedSysLog;
        FLog::failureClock = currentTime;
        drainPool();
    }

    // A channel "Link.log" in the temporary directory with the given further settings.
    FLog* fileChannel(const Entries& more = {}) {
        // The caller's entries come after the defaults and so override them. The channel is
        // autoreleased: a test must not release it.
        Entries entries = {{"linkLogFile", str("Link.log")}, {"logDir", str(dir.path().c_str())}};
        entries.insert(entries.end(), more.begin(), more.end());
        FLog* log = new FLog(settingsWith(entries), "linkLogFile", "linkLogEnabled");
        log->autorelease();
        return log;
    }

    // Brings the process-wide size-check counter to the point right after a real check: the
    // next 99 checks answer 1 and the 100th looks at the file.
    void syncSizeChecks(FLog* log) {
        // The probe is 5 bytes long so that its real size cannot be mistaken for the 1 that
        // skipped checks answer. Where the counter stands at the start depends on the tests that
        // ran before. The assertion in the loop leaves only this helper, not the calling test.
        std::string probe = dir.file("size-probe");
        writeFile(probe, "12345");
        FString* path = str(probe.c_str());
        int calls = 0;
        while (log->fileSize(path) != 5u) ASSERT_LT(++calls, 100) << "the counter never wrapped";
    }

    TempDir dir;                               // log directory of the test
    FMutableDictionary* _savedConfiguration;  // the process's configuration before the test
    FLog* _savedSysLog;                        // the process's sysLog before the test
};

// A channel needs both a file name and a directory to have a path. With one of them missing,
// path() is null and the text goes to standard error, so the "/tmp" case leaves nothing in that
// directory.
TEST_F(FLogTest, WithoutFileTextsGoToStderrStampedOrRaw) {
    struct Case {
        const char* what;
        Entries settings;
        bool stamped; // log, otherwise logRaw
    } cases[] = {
        {"no settings, log", {}, true},
        {"no settings, logRaw", {}, false},
        {"file name but no directory", {{"linkLogFile", str("Link.log")}}, true},
        {"directory but no file name", {{"logDir", str("/tmp")}}, false},
    };
    for (const Case& c : cases) {
        // The first two cases pass a null dictionary, not an empty one, so the constructor and the
        // later lookups must cope with null settings.
        FLog* log = new FLog(c.settings.empty() ? nullptr : settingsWith(c.settings), "linkLogFile", "linkLogEnabled");
        EXPECT_EQ(log->path(), nullptr) << c.what;
        StderrCapture err;
        // The two clock readings enclose the call, so the stamp must lie between them.
        double before = currentTime();
        bool ok = c.stamped ? log->log("text %d %s\n", 42, "x") : log->logRaw("text %d %s\n", 42, "x");
        double after = currentTime();
        std::string written = err.text();
        EXPECT_TRUE(ok) << c.what;
        if (c.stamped) {
            // "%f: " with the seconds since 2001-01-01 UTC.
            EXPECT_TRUE(allLinesTimeStamped(written)) << written;
            EXPECT_EQ(stripTimeStamps(written), "text 42 x\n") << c.what;
            // atof reads the leading number and stops at the colon after it.
            double stamp = atof(written.c_str());
            // The stamp is printed with six decimals, and rounding can move it up to half a
            // microsecond past either reading; hence the tolerance.
            EXPECT_GE(stamp, before - 0.000001);
            EXPECT_LE(stamp, after + 0.000001);
        } else {
            EXPECT_EQ(written, "text 42 x\n") << c.what;
        }
        log->release();
    }
    FLog* bare = new FLog(nullptr);
    StderrCapture err;
    EXPECT_TRUE(bare->logRaw("bare\n"));
    EXPECT_EQ(err.text(), "bare\n");
    EXPECT_STREQ(bare->description()->cString(), "Logfile: <null>");
    EXPECT_STREQ(bare->className()->cString(), "FLog");
    bare->release();
}

// Only an absent value or exactly 1 switches the channel on. A value of 2 switches it off just as
// 0 does, so the setting is not a plain zero or non-zero test.
TEST_F(FLogTest, EnableKeySwitchesTheChannel) {
    struct Case {
        const char* what;
        FObject* enabled; // value of "linkLogEnabled", null for absent
        bool written;
    } cases[] = {
        {"absent", nullptr, true}, {"1", num(1), true}, {"0", num(0), false}, {"2", num(2), false},
    };
    for (const Case& c : cases) {
        FMutableDictionary* settings = FDictionary::mutableDictionary();
        settings->setObjectForCStringKey(c.enabled, "linkLogEnabled");
        FLog* log = new FLog(settings, "linkLogFile", "linkLogEnabled");
        StderrCapture err;
        EXPECT_TRUE(log->logRaw("on\n")) << c.what; // switched off still counts as written
        EXPECT_EQ(err.text(), c.written ? "on\n" : "") << c.what;
        log->release();
    }
    // Without an enable key the same setting means nothing.
    FLog* keyless = new FLog(settingsWith({{"linkLogEnabled", num(0)}}), "linkLogFile", nullptr);
    StderrCapture err;
    keyless->logRaw("on\n");
    EXPECT_EQ(err.text(), "on\n");
    keyless->release();
}

// A text is written when its level is not above the channel's debug level. The pairs of 9 and 10
// would come out the other way if levels were compared as text, because "10" sorts before "9".
TEST_F(FLogTest, DebugLevelFiltersLevelledTexts) {
    struct Case {
        FObject* debugLevel; // null for absent (level 0)
        int level;
        bool written;
    } cases[] = {
        {nullptr, 0, true}, {nullptr, 1, false}, {num(8), 9, false}, {num(9), 9, true},
        {num(10), 9, true}, {num(9), 10, false}, {num(10), 10, true},
    };
    for (const Case& c : cases) {
        FMutableDictionary* settings = FDictionary::mutableDictionary();
        settings->setObjectForCStringKey(c.debugLevel, "debugLevel");
        FLog* log = new FLog(settings);
        EXPECT_EQ(log->debugLevel(), c.debugLevel ? static_cast<FNumber*>(c.debugLevel)->intValue() : 0);
        {
            StderrCapture err;
            // A text held back by its level returns false, unlike one sent to a switched-off
            // channel, which returns true. Callers cannot treat the two results alike.
            EXPECT_EQ(log->logLevel(c.level, "level %d\n", c.level), c.written);
            std::string written = err.text();
            EXPECT_EQ(stripTimeStamps(written), c.written ? "level " + std::to_string(c.level) + "\n" : "");
            // For a filtered text this passes an empty string, which must count as stamped.
            EXPECT_TRUE(allLinesTimeStamped(written));
        }
        {
            StderrCapture err;
            EXPECT_EQ(log->logLevelRaw(c.level, "raw\n"), c.written);
            EXPECT_EQ(err.text(), c.written ? "raw\n" : "");
        }
        {
            StderrCapture err;
            EXPECT_EQ(logLevelTo(log, c.level, "to\n"), c.written);
            EXPECT_EQ(stripTimeStamps(err.text()), c.written ? "to\n" : "");
        }
        log->release();
    }
}

TEST_F(FLogTest, NullSafeHelpers) {
    StderrCapture err;
    // The capture is already running, so the comparison further down also proves that the three
    // calls on a null channel print nothing.
    EXPECT_FALSE(logTo(nullptr, "x\n"));
    EXPECT_FALSE(logRawTo(nullptr, "x\n"));
    EXPECT_FALSE(logLevelTo(nullptr, 0, "x\n"));
    FLog* log = new FLog(nullptr);
    EXPECT_TRUE(logTo(log, "stamped %s\n", "a"));
    EXPECT_TRUE(logRawTo(log, "raw %s\n", "b"));
    std::string written = err.text();
    EXPECT_EQ(stripTimeStamps(written), "stamped a\nraw b\n");
    EXPECT_NE(written.rfind("raw b\n"), std::string::npos);
    // Only the first line is checked, up to and including its line feed; the second was written
    // raw and has no stamp.
    EXPECT_TRUE(allLinesTimeStamped(written.substr(0, written.find('\n') + 1)));
    log->release();
}

TEST_F(FLogTest, FileChannelAppendsToItsFile) {
    FLog* log = fileChannel();
    std::string file = dir.file("Link.log");
    EXPECT_STREQ(log->path()->cString(), file.c_str());
    EXPECT_EQ(std::string(log->description()->cString()), "Logfile: " + file);
    StderrCapture err;
    EXPECT_TRUE(log->log("first %d\n", 1));
    EXPECT_TRUE(log->logRaw("second\n"));
    EXPECT_TRUE(log->log("third\n"));
    // An ordinary file channel does not echo to standard error; only the system channel does.
    EXPECT_EQ(err.text(), "");
    std::string written = readFile(file);
    EXPECT_EQ(stripTimeStamps(written), "first 1\nsecond\nthird\n");
    std::vector<std::string> lines = testsupport::splitLines(written);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(allLinesTimeStamped(lines[0]));
    EXPECT_EQ(lines[1], "second");
    EXPECT_TRUE(allLinesTimeStamped(lines[2]));

    // The file is opened for every text: a file moved away is simply made again.
    rename(file.c_str(), dir.file("moved").c_str());
    // A single text is enough here to get a new file, and it holds nothing but that text. The
    // channel that keeps its file open needs a run of texts before it notices the move.
    log->logRaw("after the move\n");
    EXPECT_EQ(readFile(file), "after the move\n");
}

TEST_F(FLogTest, MissingLogDirFallsBackToBinDir) {
    TempDir bin;
    std::string missing = dir.file("no-such-dir");
    FLog* log = new FLog(settingsWith({{"linkLogFile", str("Link.log")},
                                       {"logDir", str(missing.c_str())},
                                       {"binDir", str(bin.path().c_str())}}),
                         "linkLogFile", nullptr);
    EXPECT_STREQ(log->path()->cString(), bin.file("Link.log").c_str());
    log->logRaw("in binDir\n");
    EXPECT_EQ(readFile(bin.file("Link.log")), "in binDir\n");
    log->release();

    // With neither directory usable, only the path is asked for. Logging a text here would try to
    // write into the root directory.
    FLog* noBin = new FLog(settingsWith({{"linkLogFile", str("Link.log")}, {"logDir", str(missing.c_str())}}),
                           "linkLogFile", nullptr);
    EXPECT_STREQ(noBin->path()->cString(), "/Link.log"); // the empty directory text
    noBin->release();
}

// The clock of the failure reports, moved by hand.
double fakeNow = 0;
// A plain function, so that it can be assigned to FLog::failureClock. TearDown puts currentTime
// back, otherwise later tests would keep running on the frozen time.
double fakeClock() {
    return fakeNow;
}

// One way a log file cannot be written, and how it is put right again.
struct Unwritable {
    const char* what;
    std::string logDir;   // the channel's "logDir"
    std::string fileName; // its "linkLogFile"
    const char* reason;   // the errno text the reports give
    std::function<void()> repair; // afterwards writing works again (perhaps in another file)
};

// Said once, then at most once a minute with the count of lines not written since the last
// report, and once when writing works again; every text in between is simply not written.
TEST_F(FLogTest, UnwritableFileIsReportedOnceThenOnceAMinuteAndWhenItWorksAgain) {
    FLog::failureClock = fakeClock;
    // Declared before the cases because the repair functions capture the variable itself by
    // reference. It is null while they are built; when one runs, it points to the settings of the
    // channel then under test.
    FMutableDictionary* settings = nullptr;
    std::vector<Unwritable> cases;
    // The repair can use rmdir because the directory in the file's place stays empty: no text ever
    // gets into it.
    cases.push_back({"a directory in the file's place", dir.path(), "Link.log", "Is a directory",
                     [&] { rmdir(dir.file("Link.log").c_str()); }});
    if (geteuid() != 0) {
        cases.push_back({"a read-only directory", dir.file("ro"), "Link.log", "Permission denied",
                         [&] { chmod(dir.file("ro").c_str(), 0700); }});
    } else {
        printf("note: running as root, a read-only directory does not stop writes: that case is left out\n");
    }
    if (fileExists("/dev/full")) {
        // A full file system: the file opens, the text does not go out. Repaired by moving the log.
        cases.push_back({"a full file system", "/dev", "full", "No space left on device", [&] {
                             // The settings are changed under a live channel, which must work out
                             // its path again for the next text. The new name is "Moved.log"
                             // because "Link.log" in this directory already holds the lines of the
                             // first case.
                             settings->setObjectForCStringKey(str(dir.path().c_str()), "logDir");
                             settings->setObjectForCStringKey(str("Moved.log"), "linkLogFile");
                         }});
    }
    mkdir(dir.file("Link.log").c_str(), 0700);
    // Mode 0500 lets the directory be found and entered but nothing be created in it. Since it
    // exists, the channel keeps it as its log directory and the write itself fails.
    mkdir(dir.file("ro").c_str(), 0500);

    for (const Unwritable& c : cases) {
        SCOPED_TRACE(c.what);
        // No size limit: a rotation must never touch /dev/full.
        settings = settingsWith({{"linkLogFile", str(c.fileName.c_str())},
                                 {"logDir", str(c.logDir.c_str())},
                                 {"logFileMaxSize", num(0)}});
        FLog* log = new FLog(settings, "linkLogFile", "linkLogEnabled");
        const std::string file = c.logDir + "/" + c.fileName;
        StderrCapture err;
        // The text at 1000 gives the first report. Those at 1030 and 1059.5 are silent, and 1060
        // is exactly a minute later, so it gives the second report with a count of 3: 1030, 1059.5
        // and 1060 itself. The one at 1070 is silent again and left for the next count.
        for (double at : {1000.0, 1030.0, 1059.5, 1060.0, 1070.0}) {
            fakeNow = at;
            EXPECT_FALSE(log->log("at %.1f\n", at));
        }
        c.repair();
        // The text at 1080 goes out and is reported at once, although only 20 seconds have passed
        // since the last report; its count of 1 is the text lost at 1070. The one at 1081 adds no
        // report.
        for (double at : {1080.0, 1081.0}) {
            fakeNow = at;
            EXPECT_TRUE(log->log("at %.1f\n", at));
        }
        std::string written = err.text();
        // Asked for after the repair, because the full file system case has moved the log to
        // another file by then.
        const std::string repairedFile = FString::cString(log->path());
        EXPECT_EQ(stripTimeStamps(written),
                  "(ERR0031)Could not write to file " + file + ": " + c.reason +
                      ". Check if directory exists and is writable.\n"
                      "(ERR0032)Still could not write to file " + file + ": " + c.reason +
                      "; lines not written since the last report: 3\n"
                      "(WRN0032)Writing to file " + repairedFile + " works again; lines not written since the last "
                      "report: 1\n");
        EXPECT_TRUE(allLinesTimeStamped(written));
        // Only the two texts after the repair are in the file: lines that could not be written are
        // counted, not kept and written later.
        EXPECT_EQ(stripTimeStamps(readFile(repairedFile)), "at 1080.0\nat 1081.0\n");
        log->release();
    }
}

// The system channel's text it cannot write is still on standard error, once (not a second copy),
// and it reports its own file there; the reports of other channels go through it, into Sys.log and
// standard error.
TEST_F(FLogTest, ReportsGoThroughTheSystemChannel) {
    mkdir(dir.file("Link.log").c_str(), 0700); // a directory cannot be opened for appending
    const std::string file = dir.file("Link.log");
    const std::string report =
        "(ERR0031)Could not write to file " + file + ": Is a directory. Check if directory exists and is writable.\n";
    {
        FSysLog* sys = new FSysLog(settingsWith({{"sysLogFile", str("Link.log")}, {"logDir", str(dir.path().c_str())}}));
        StderrCapture err;
        EXPECT_FALSE(sys->log("(WRN0009)kept\n"));
        EXPECT_FALSE(sys->log("(WRN0009)again\n"));
        std::string written = err.text();
        // The text comes before the report about it, and the second failure adds no report because
        // it falls within the same minute. Both texts reach standard error exactly once even
        // though the file took neither.
        EXPECT_EQ(stripTimeStamps(written), "(WRN0009)kept\n" + report + "(WRN0009)again\n");
        EXPECT_TRUE(allLinesTimeStamped(written));
        sys->release();
    }
    // The global takes over the only reference to this channel; TearDown releases it through
    // FClear.
    sysLog = new FSysLog(settingsWith({{"sysLogFile", str("Sys.log")}, {"logDir", str(dir.path().c_str())}}));
    FLog* log = fileChannel();
    StderrCapture err;
    EXPECT_FALSE(log->log("lost\n"));
    EXPECT_FALSE(log->log("lost again\n"));
    // The lost texts themselves appear in neither place, only the report does, and only once for
    // the two failures. The system channel writes it to its file and echoes it.
    EXPECT_EQ(stripTimeStamps(err.text()), report);
    EXPECT_EQ(stripTimeStamps(readFile(dir.file("Sys.log"))), report);
}

TEST_F(FLogTest, SysLogEchoesToStderr) {
    FSysLog* sys = new FSysLog(settingsWith({{"sysLogFile", str("Sys.log")}, {"logDir", str(dir.path().c_str())}}));
    EXPECT_STREQ(sys->className()->cString(), "FSysLog");
    EXPECT_EQ(std::string(sys->description()->cString()), "Logfile: " + dir.file("Sys.log"));
    {
        StderrCapture err;
        EXPECT_TRUE(sys->log("(ERR0024)Quorvel: received unknown token\n"));
        EXPECT_TRUE(sys->logRaw("status\n"));
        std::string echoed = err.text();
        EXPECT_EQ(stripTimeStamps(echoed), "(ERR0024)Quorvel: received unknown token\nstatus\n");
        EXPECT_EQ(echoed.substr(echoed.size() - 7), "status\n");
    }
    EXPECT_EQ(stripTimeStamps(readFile(dir.file("Sys.log"))), "(ERR0024)Quorvel: received unknown token\nstatus\n");
    sys->release();

    // Its keys are "sysLogFile" and "sysLogEnabled"; without a file it writes stderr once.
    FSysLog* off = new FSysLog(settingsWith({{"sysLogEnabled", num(0)}}));
    FSysLog* bare = new FSysLog(nullptr);
    StderrCapture err;
    // Switching the system channel off silences the echo as well, so only the other channel's text
    // is left in the capture.
    off->logRaw("off\n");
    bare->logRaw("once\n");
    EXPECT_EQ(err.text(), "once\n");
    off->release();
    bare->release();
}

TEST_F(FLogTest, FileSizeLooksAtTheFileOnlyEveryHundredthCall) {
    FLog* log = fileChannel();
    syncSizeChecks(log);
    std::string file = dir.file("sized");
    writeFile(file, std::string(2000, 'x'));
    FString* path = str(file.c_str());
    for (int call = 1; call <= 99; call++) ASSERT_EQ(log->fileSize(path), 1u) << call;
    EXPECT_EQ(log->fileSize(path), 2000u);
    // This is call 1 of the next round. The loop below makes calls 2 to 99, so the call for the
    // missing file is the hundredth and really looks at the disk.
    EXPECT_EQ(log->fileSize(path), 1u); // counting starts again
    // A missing file at the real check answers 0.
    for (int call = 2; call <= 99; call++) log->fileSize(path);
    EXPECT_EQ(log->fileSize(str(dir.file("missing").c_str())), 0u);
    // The round has just started again, so a skipped check would answer 1; a null path answers 0
    // without waiting for its turn.
    EXPECT_EQ(log->fileSize(nullptr), 0u);
}

// After 100 writes of fixed-size texts: was the file rotated at the 100th, the one write whose
// size check looked at the file?
TEST_F(FLogTest, SizeLimitIsCheckedOnEveryHundredthWrite) {
    struct Case {
        const char* what;
        bool sysLog;
        int maxSize;     // "logFileMaxSize", KiB
        // The hundredth write finds 99 texts in the file: 99 * 10 = 990 bytes or 99 * 11 = 1089
        // bytes, one on each side of 1024. The same limit means different thresholds: an ordinary
        // channel rotates one KiB below it, the system channel at the limit itself.
        int textLength;  // bytes of each text, line feed included
        bool rotated;
    } cases[] = {
        {"FLog, 1 KiB: threshold 0, rotated at the first real check", false, 1, 10, true},
        {"FLog, 2 KiB: 990 bytes are below 1024", false, 2, 10, false},
        {"FLog, 2 KiB: 1089 bytes reach 1024", false, 2, 11, true},
        {"FSysLog, 1 KiB: 990 bytes are below 1024", true, 1, 10, false},
        {"FSysLog, 1 KiB: 1089 bytes reach 1024", true, 1, 11, true},
        {"FLog, no limit (0)", false, 0, 11, false},
        {"FSysLog, no limit (-1)", true, -1, 11, false},
    };
    for (const Case& c : cases) {
        TempDir logDir;
        // Both file-name keys give the same file, so one dictionary serves either kind of channel
        // and the checks below need not tell them apart.
        FMutableDictionary* settings = settingsWith({{"sysLogFile", str("Trace.log")},
                                                     {"v24LogFile", str("Trace.log")},
                                                     {"logDir", str(logDir.path().c_str())},
                                                     {"logFileMaxSize", num(c.maxSize)}});
        FLog* log = c.sysLog ? new FSysLog(settings) : new FLog(settings, "v24LogFile", nullptr);
        // Must come right before the writes. Each write moves the shared counter by one, so a
        // further size check in between would make the real one fall on an earlier write.
        syncSizeChecks(log);
        StderrCapture err; // the system channel echoes every text
        std::string expected;
        for (int i = 1; i <= 99; i++) {
            char text[32];
            // The number is padded with zeros to one less than the wanted length and the line feed
            // fills it up: length 10 gives "000000001" and a line feed.
            snprintf(text, sizeof(text), "%0*d\n", c.textLength - 1, i);
            expected += text;
            log->logRaw("%0*d\n", c.textLength - 1, i);
        }
        ASSERT_FALSE(fileExists(logDir.file("Trace-last1.log"))) << c.what << ": rotated before the real check";
        // The hundredth write. Rotation happens before the text goes out, so the backup holds
        // exactly the first 99 texts and this one starts the new file.
        log->logRaw("last\n");
        err.text();
        if (c.rotated) {
            EXPECT_EQ(readFile(logDir.file("Trace-last1.log")), expected) << c.what;
            EXPECT_EQ(readFile(logDir.file("Trace.log")), "last\n") << c.what;
        } else {
            EXPECT_FALSE(fileExists(logDir.file("Trace-last1.log"))) << c.what;
            EXPECT_EQ(readFile(logDir.file("Trace.log")), expected + "last\n") << c.what;
        }
        log->release();
    }
}

TEST_F(FLogTest, BackupNames) {
    // No settings are needed, since the backup name depends only on the path and number passed in.
    FLog* log = new FLog(nullptr);
    struct Case {
        const char* path;
        int number;
        const char* backup;
    } cases[] = {
        {"/var/log/Link.log", 1, "/var/log/Link-last1.log"},
        {"/var/log/Link.log", 12, "/var/log/Link-last12.log"},
        {"/var/log/x.tar.gz", 2, "/var/log/x.tar-last2.gz"},
        {"/var/log/Link", 1, "/var/log/Link-last1"},
        {"/var/log.d/Link", 3, "/var/log-last3.d/Link"}, // the last dot of the whole path
    };
    // The suffix goes in front of the last dot, so "x.tar.gz" with 2 becomes "x.tar-last2.gz";
    // without a dot it goes at the end.
    for (const Case& c : cases) EXPECT_STREQ(log->backupName(str(c.path), c.number)->cString(), c.backup);
    EXPECT_STREQ(log->backupName(str("x"), 1)->className()->cString(), "FMutableString");
    log->release();
}

// Rotations by hand: the log file holds the rotation's number each time.
TEST_F(FLogTest, RotationShiftsBackupsNewestFirst) {
    struct Case {
        int maxBackups;
        const char* name; // log file name: with or without a dot
        std::vector<std::vector<const char*>> after; // backup contents after each rotation, -last1 first
    } cases[] = {
        {3, "Link.log",
         {{"1"}, {"2", "1"}, {"3", "2", "1"}, {"4", "3", "2"}, {"5", "4", "3"}, {"6", "5", "4"}, {"7", "6", "5"}}},
        {1, "Link.log", {{"1"}, {"2"}, {"3"}}},
        {2, "Linklog", {{"1"}, {"2", "1"}, {"3", "2"}, {"4", "3"}}},
    };
    // With three backups, the fourth rotation finds "3", "2" and "1" in -last1 to -last3. They
    // move up by one, the oldest, "1", drops out, and the file holding "4" becomes -last1.
    for (const Case& c : cases) {
        TempDir logDir;
        FLog* log = new FLog(settingsWith({{"linkLogFile", str(c.name)},
                                           {"logDir", str(logDir.path().c_str())},
                                           {"logFileMaxBackups", num(c.maxBackups)}}),
                             "linkLogFile", nullptr);
        std::string file = logDir.file(c.name);
        for (size_t r = 0; r < c.after.size(); r++) {
            writeFile(file, std::to_string(r + 1));
            log->rotate();
            EXPECT_FALSE(fileExists(file)) << "the next write makes a new log file";
            // Goes one past the limit, to show that the backup pushed out is really gone and not
            // left under the next number.
            for (int n = 1; n <= c.maxBackups + 1; n++) {
                std::string backup = log->backupName(str(file.c_str()), n)->cString();
                if (n <= (int)c.after[r].size()) {
                    EXPECT_EQ(readFile(backup), c.after[r][n - 1]) << c.name << " rotation " << r + 1 << " -last" << n;
                } else {
                    EXPECT_FALSE(fileExists(backup)) << c.name << " rotation " << r + 1 << " -last" << n;
                }
            }
        }
        log->release();
    }
}

TEST_F(FLogTest, RotationWithoutBackupsDeletesTheFile) {
    FLog* log = fileChannel({{"logFileMaxBackups", num(0)}});
    std::string file = dir.file("Link.log");
    writeFile(file, "full");
    log->rotate();
    EXPECT_FALSE(fileExists(file));
    EXPECT_FALSE(fileExists(dir.file("Link-last1.log")));
    log->rotate(); // nothing to delete: ignored
    FLog* noFile = new FLog(nullptr);
    // A channel without a file and null paths must be ignored. There is no result to compare; the
    // calls pass if they return.
    noFile->rotate();
    noFile->removeFile(nullptr);
    noFile->renameFile(nullptr, str(file.c_str()));
    noFile->renameFile(str(file.c_str()), nullptr);
    noFile->release();
}

TEST_F(FLogTest, HookReceivesEveryText) {
    logHook = recordingHook;
    struct Case {
        const char* what;
        FLog* log;
        const char* fileName;
    } cases[] = {
        {"a file channel", fileChannel(), "Link.log"},
        {"no file-name key", new FLog(settingsWith({{"linkLogFile", str("Link.log")}})), "Unknown"},
        {"no file name under the key", new FLog(nullptr, "linkLogFile", nullptr), "Unknown"},
    };
    for (const Case& c : cases) {
        hookCalls.clear();
        StderrCapture err;
        EXPECT_TRUE(c.log->log("hooked %d\n", 7)) << c.what;
        // The hook takes the place of the usual output: with its answer of 0 the text reaches
        // neither standard error nor, as checked after the loop, the file.
        EXPECT_EQ(err.text(), "") << c.what;
        ASSERT_EQ(hookCalls.size(), 1u) << c.what;
        EXPECT_EQ(hookCalls[0].zero, 0);
        EXPECT_EQ(hookCalls[0].fileName, c.fileName) << c.what;
        // The hook gets the caller's format untouched and without a time stamp, although log was
        // called and not logRaw.
        EXPECT_EQ(hookCalls[0].format, "hooked %d\n");
        EXPECT_EQ(hookCalls[0].text, "hooked 7\n");
    }
    EXPECT_FALSE(fileExists(dir.file("Link.log")));
    // Only these two are owned by the test; the first channel came autoreleased from fileChannel,
    // and releasing it here would free it twice.
    cases[1].log->release();
    cases[2].log->release();

    hookAnswer = 1;
    EXPECT_FALSE(fileChannel()->logRaw("refused\n"));
    hookAnswer = 0;

    hookCalls.clear();
    fileChannel({{"linkLogEnabled", num(0)}})->log("off\n");
    EXPECT_TRUE(hookCalls.empty()); // a switched-off channel does not reach the hook
}

TEST_F(FLogTest, HookWithHighDebugLevelAlsoWritesTheFile) {
    logHook = recordingHook;
    struct Case {
        FObject* debugLevel; // in the global configuration; null for no configuration at all
        bool fileWritten;
    } cases[] = {{nullptr, false}, {num(9), false}, {num(10), true}};
    for (const Case& c : cases) {
        TempDir logDir;
        FClear(configuration);
        // The dictionary comes autoreleased, so the global needs a reference of its own, which the
        // FClear of the next case or of TearDown gives up. The level is set here and not in the
        // channel's settings: the global configuration decides whether the file is written too,
        // from level 10 on.
        if (c.debugLevel) configuration = FRetain(FDictionary::dictionaryWithObjectForKey(c.debugLevel, str("debugLevel")));
        FLog* log = new FLog(settingsWith({{"linkLogFile", str("Link.log")}, {"logDir", str(logDir.path().c_str())}}),
                             "linkLogFile", nullptr);
        hookCalls.clear();
        EXPECT_TRUE(log->logRaw("both %s\n", "ways"));
        ASSERT_EQ(hookCalls.size(), 1u);
        EXPECT_EQ(hookCalls[0].text, "both ways\n");
        // Where only the hook got the text there is no file, and readFile answers an empty string
        // for it.
        EXPECT_EQ(readFile(logDir.file("Link.log")), c.fileWritten ? "both ways\n" : "");
        log->release();
    }
}

TEST_F(FLogTest, AppendToFile) {
    std::string file = dir.file("Performance.log");
    // Writes the formatted text without a stamp, and creates the file on the first call.
    appendToFile(str(file.c_str()), "%s %d\n", "one", 1);
    appendToFile(str(file.c_str()), "two\n");
    EXPECT_EQ(readFile(file), "one 1\ntwo\n");
    StderrCapture err;
    // A null path or one that cannot be opened is passed over in silence, unlike a channel, which
    // reports a file it cannot write.
    appendToFile(nullptr, "nothing\n");
    appendToFile(str(dir.path().c_str()), "a directory\n");
    EXPECT_EQ(err.text(), "");
}

} // namespace
