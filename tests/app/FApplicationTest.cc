// The application frame in-process: construction, defaults, configuration checks, the
// "ConfigurationAvailable" hand-over and the signal table.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "app/FLoadModuleHandler.h"
#include "app/FPerformance.h"
#include "app/FSignalHandlers.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "runloop/FTimer.h"
#include "tests/support/ApplicationFixture.h"
#include "tests/support/ScopedEnvironment.h"

using namespace testsupport;

namespace {

std::string setting(const char* key) {
    FObject* value = configuration->objectForCStringKey(key);
    return value ? value->description()->cString() : "<absent>";
}

int numberSetting(const char* key) {
    FNumber* value = dynamic_cast<FNumber*>(configuration->objectForCStringKey(key));
    return value ? value->intValue() : -99999;
}

class FApplicationTest : public ApplicationFixture {
protected:
    // Defaults as run() writes them for a daemon started from /opt/relay/.
    void SetUp() override {
        ApplicationFixture::SetUp();
        app->writeDefaults("/opt/relay/");
    }

    // A configuration file with these lines becomes configFile.
    void loadConfiguration(const std::string& lines) {
        writeFile(dir.file("test.conf"), lines);
        FClear(configFile);
        configFile = new FConfig();
        ASSERT_EQ(0, configFile->readFile(dir.file("test.conf").c_str()));
    }

    // checkConfiguration with standard error captured and its time stamps removed.
    std::string check() {
        StderrCapture capture;
        app->checkConfiguration();
        return stripTimeStamps(capture.text());
    }

    TempDir dir;
};

} // namespace

TEST_F(FApplicationTest, ConstructionPublishesTheApplicationAndItsServices) {
    EXPECT_EQ(app, theApplication);
    EXPECT_EQ(loop, app->eventLoop());
    EXPECT_NE(nullptr, app->timerQueue());
    EXPECT_EQ(nullptr, app->moduleHandler());
    EXPECT_FALSE(app->handlersInstalled());
    for (int i = 0; i < FApplication::kMaxInstalledSignals; i++) EXPECT_EQ(-1, app->installedSignals()[i]);
    EXPECT_NE(nullptr, errorLog);
    EXPECT_NE(nullptr, sysLog);
    EXPECT_NE(nullptr, FNotificationCenter::defaultCenterIfAny());
    EXPECT_STREQ("FApplication", app->className()->cString());
    // The build date and time in the compiler's forms.
    EXPECT_TRUE(std::regex_match(setting("data_of_creation"), std::regex("[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}")))
        << setting("data_of_creation");
    EXPECT_TRUE(std::regex_match(setting("time_of_creation"), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << setting("time_of_creation");

    FMutableDictionary* status = app->statusInfo();
    EXPECT_TRUE(status->isEmpty());

    releaseApplication();
    EXPECT_EQ(nullptr, theApplication);
    EXPECT_EQ(nullptr, configuration);
    EXPECT_EQ(nullptr, errorLog);
    EXPECT_EQ(nullptr, sysLog);
    EXPECT_EQ(nullptr, configFile);
    EXPECT_EQ(nullptr, FNotificationCenter::defaultCenterIfAny());
}

TEST_F(FApplicationTest, DefaultsOfTheFrameworkKeys) {
    EXPECT_EQ("/opt/relay/", setting("logDir"));
    EXPECT_EQ("/opt/relay/", setting("binDir"));
    EXPECT_EQ("Error.log", setting("errorLogFile"));
    EXPECT_EQ("Interface.log", setting("interfaceLogFile"));
    EXPECT_EQ("Sys.log", setting("sysLogFile"));
    EXPECT_EQ(0, numberSetting("debugLevel"));
    EXPECT_EQ(100, numberSetting("logFileMaxSize"));
    EXPECT_EQ(1, numberSetting("logFileMaxBackups"));
    EXPECT_EQ(15, numberSetting("moduleTimeout"));
    EXPECT_EQ(25000, numberSetting("writeBufferCapacity"));
    for (const char* unset : {"serviceName", "loadModules", "setSignalHandler", "cfgDir", "performance"}) {
        EXPECT_EQ("<absent>", setting(unset)) << unset;
    }
}

// Each framework key takes the file's value only within its limits; otherwise the default stays
// and the WRN0014 line says so (a value that is not a whole number, "12abc" too, is no value).
TEST_F(FApplicationTest, CheckConfigurationTakesValuesWithinTheirLimits) {
    struct Case {
        const char* key;   // framework key
        const char* value; // text in the file; null: the key is absent
        int expected;      // value in configuration afterwards
    };
    const Case cases[] = {
        {"logFileMaxSize", "99", 100},     {"logFileMaxSize", "-1", -1},
        {"logFileMaxSize", "100", 100},    {"logFileMaxSize", "30000", 30000},
        {"logFileMaxSize", "30001", 100},  {"logFileMaxSize", "-2", 100},
        {"logFileMaxBackups", "0", 0},     {"logFileMaxBackups", "7", 7},
        {"logFileMaxBackups", "-1", 1},    {"moduleTimeout", "1", 1},
        {"moduleTimeout", "0", 15},        {"moduleTimeout", "-5", 15},
        {"moduleTimeout", "12abc", 15},    {"writeBufferCapacity", "4096", 4096},
        {"writeBufferCapacity", "0", 25000}, {"debugLevel", "3", 3},
        {"debugLevel", "abc", 0},          {"debugLevel", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value : "(absent)"));
        app->writeDefaults("/opt/relay/");
        configuration->setObjectForCStringKey(FNumber::numberWithInt(9), "debugLevel"); // always overwritten
        loadConfiguration(std::string("logDir = ") + dir.path() + "\n" +
                          (c.value ? std::string(c.key) + " = " + c.value + "\n" : std::string()));
        bool taken = !c.value || std::to_string(c.expected) == c.value;
        std::string line = taken ? "" : std::string("Invalid value for key: ") + c.key + " = " + c.value + "; using default\n";
        EXPECT_EQ(taken ? "" : "(ASSERTION FAILED) " + line + "(WRN0014)" + line, check());
        EXPECT_EQ(c.expected, numberSetting(c.key));
        drainPool();
    }
}

TEST_F(FApplicationTest, CheckConfigurationCopiesTextsAndAppendsTheModuleList) {
    configuration->setObjectForCStringKey(FString::stringWithCString("first"), "loadModules");
    loadConfiguration("serviceName = relay/one\nLOGDIR = " + dir.path() + "\nloadModules = \"second;third\"\n" +
                      "performance = 30\nbinDir = /elsewhere/\nerrorLogFile = other.log\n");
    int savedInterval = performanceInterval;
    EXPECT_EQ("", check());
    EXPECT_EQ("relay/one", setting("serviceName"));
    EXPECT_EQ(dir.path(), setting("logDir")); // look-ups ignore case
    EXPECT_EQ("first;second;third", setting("loadModules"));
    EXPECT_EQ(30, performanceInterval);
    EXPECT_EQ("/opt/relay/", setting("binDir"));     // never taken from the file
    EXPECT_EQ("Error.log", setting("errorLogFile")); // never taken from the file

    configuration->removeObjectForKey(FString::stringWithCString("loadModules"));
    EXPECT_EQ("", check());
    EXPECT_EQ("second;third", setting("loadModules"));
    // Only now: the second check took "performance" again, and a later test's file handles would
    // otherwise write their reports into the working directory.
    performanceInterval = savedInterval;
}

TEST_F(FApplicationTest, AnUnusableLogDirectoryFallsBackToTheBinaryDirectory) {
    struct Case {
        const char* what;        // the situation
        const char* binDir;      // defaults written for this directory
        const char* fileLogDir;  // "logDir" in the file, null for none
        bool removeLogDir;       // "logDir" missing from configuration altogether
        std::string expectedLogDir;
        std::string expectedLine; // written to errorLog, empty for none
    };
    const std::string good = dir.path();
    const Case cases[] = {
        {"existing directory from the file", "/opt/relay/", good.c_str(), false, good, ""},
        {"missing directory from the file", "/opt/relay/", "/nonexistent/logs", false, "/opt/relay/",
         "(ASSERTION FAILED) Invalid logDir /nonexistent/logs , setting to bindir /opt/relay/\n"},
        {"started through the search path", "", nullptr, false, "",
         "(ASSERTION FAILED) Invalid logDir  , setting to bindir \n"},
        {"no logDir at all", "/opt/relay/", nullptr, true, "/opt/relay/",
         "(ASSERTION FAILED) Invalid logDir <null> , setting to bindir /opt/relay/\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app->writeDefaults(c.binDir);
        if (c.removeLogDir) configuration->removeObjectForKey(FString::stringWithCString("logDir"));
        loadConfiguration(c.fileLogDir ? std::string("logDir = ") + c.fileLogDir + "\n" : std::string("# none\n"));
        EXPECT_EQ(c.expectedLine, check());
        EXPECT_EQ(c.expectedLogDir, setting("logDir"));
        drainPool();
    }
}

// Under systemd's LogsDirectory= the logs go where the unit made room for them, unless the file
// names its own logDir.
TEST_F(FApplicationTest, LogsDirectoryOfTheServiceIsTheDefaultLogDir) {
    testsupport::ScopedEnvironment environment;
    environment.set("LOGS_DIRECTORY", (dir.path() + ":/var/log/other").c_str());
    app->writeDefaults("/opt/relay/");
    EXPECT_EQ(dir.path(), setting("logDir"));
    EXPECT_EQ("/opt/relay/", setting("binDir"));
    loadConfiguration("# no logDir\n");
    EXPECT_EQ("", check());
    EXPECT_EQ(dir.path(), setting("logDir"));
    drainPool();
}

TEST_F(FApplicationTest, NothingIsCheckedWithoutAConfigurationFile) {
    FClear(configFile);
    configuration->setObjectForCStringKey(FNumber::numberWithInt(4), "debugLevel");
    EXPECT_EQ("", check());
    EXPECT_EQ(4, numberSetting("debugLevel"));
}

TEST_F(FApplicationTest, SetSignalHandlerNeedsInstalledHandlers) {
    loadConfiguration("logDir = " + dir.path() + "\nsetSignalHandler = 0\n");
    EXPECT_EQ("", check()); // this frame installed none
    EXPECT_EQ("<absent>", setting("setSignalHandler"));
}

TEST_F(FApplicationTest, ConfigurationDirectoryOfAPath) {
    struct Case {
        const char* path;     // configuration file path
        const char* expected; // "cfgDir"
    };
    const Case cases[] = {
        {"/etc/x.conf", "/etc"}, {"x.conf", "."},           {"/x.conf", ""},
        {"conf/sub/x.conf", "conf/sub"}, {"C:\\relay\\x.conf", "C:\\relay"}, {"a/b\\c.conf", "a/b"},
        {"a\\b/c.conf", "a\\b"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.expected, FApplication::configDirectoryOf(c.path)->cString()) << c.path;
    }
}

// "ConfigurationAvailable" with a module's key/value list: the texts lose their surrounding
// quotes, join the configuration file, and the frame then checks and sets itself up.
TEST_F(FApplicationTest, ConfigurationAvailableTakesTheUserDataListAndSetsUp) {
    loadConfiguration("logDir = " + dir.path() + "\n");
    char key1[] = "\"logFileMaxSize\"";
    char value1[] = "\"\"500\"\"";
    char key2[] = "debugLevel";
    char value2[] = "2\"";
    char key3[] = "\"serviceName";
    char value3[] = "a \"quoted\" name";
    char* list[] = {key1, value1, key2, value2, key3, value3, nullptr};
    FMutableDictionary* info = FDictionary::mutableDictionary();
    info->setObjectForCStringKey(FVoid::voidWithPointer(list), "userdata");

    trace.clear();
    StderrCapture capture;
    FNotificationCenter::defaultCenter()->postNotificationName(FString::stringWithCString("ConfigurationAvailable"),
                                                               app, info);
    EXPECT_EQ("", stripTimeStamps(capture.text()));
    EXPECT_EQ((Trace{"checkConfiguration", "setUp", "applicationStarted"}), trace);
    EXPECT_STREQ("500", configFile->valueForCStringKey("logFileMaxSize")->cString());
    EXPECT_STREQ("2", configFile->valueForCStringKey("debugLevel")->cString());
    EXPECT_STREQ("a \"quoted\" name", configFile->valueForCStringKey("serviceName")->cString());
    EXPECT_EQ(500, numberSetting("logFileMaxSize"));
    EXPECT_EQ(2, numberSetting("debugLevel"));

    // A second one repeats the whole hand-over; without user data the file stays as it is.
    FNotificationCenter::defaultCenter()->postNotificationName(FString::stringWithCString("ConfigurationAvailable"),
                                                               nullptr);
    EXPECT_EQ((Trace{"checkConfiguration", "setUp", "applicationStarted", "checkConfiguration", "setUp",
                     "applicationStarted"}),
              trace);
}

TEST_F(FApplicationTest, OnlyTheNotificationSelectorAndItsNamesReachTheHandler) {
    loadConfiguration("logDir = " + dir.path() + "\n");
    trace.clear();
    FNotification* available =
        FNotification::notificationWithName(FString::stringWithCString("ConfigurationAvailable"), app, nullptr);
    app->performSelector(FString::stringWithCString("performNotification"), available); // other selector
    app->performSelector(FString::stringWithCString("notification"),
                         FNotification::notificationWithName(FString::stringWithCString("Other"), app, nullptr));
    EXPECT_TRUE(trace.empty());
    app->performSelector(FString::stringWithCString("notification"), available);
    EXPECT_EQ((Trace{"checkConfiguration", "setUp", "applicationStarted"}), trace);

    trace.clear();
    FNotificationCenter::defaultCenter()->postNotificationName(FString::stringWithCString("ServerShutdown"), app);
    EXPECT_EQ((Trace{"serverShutdown"}), trace);
}

TEST_F(FApplicationTest, TerminateEmptiesTheFileHandleListThenCallsTheHook) {
    FObject* handle = new FObject();
    FdEventLoop::fileHandleList()->addObject(handle);
    trace.clear();
    app->terminate();
    EXPECT_EQ(0u, FdEventLoop::fileHandleList()->count());
    EXPECT_EQ((Trace{"willTerminate"}), trace);
    app->stopAllModules(); // no module host before run: nothing happens
    handle->release();
}

TEST_F(FApplicationTest, TheFrameHostsTheLoopForItsLife) {
    EXPECT_EQ(static_cast<FLoopHost*>(app), FLoopHost::current());
    EXPECT_EQ(loop, FLoopHost::currentLoop());
    EXPECT_EQ(app->timerQueue(), FLoopHost::currentTimerQueue());
    EXPECT_EQ(app, app->exitEventProcessor());
    // File handles are measured by the performance statistics.
    FStatistics* statistics = app->newStatistics("FileHandle", 2);
    FPerformance* performance = dynamic_cast<FPerformance*>(statistics);
    ASSERT_NE(nullptr, performance);
    EXPECT_NE(nullptr, performance->section(1));
    EXPECT_EQ(nullptr, performance->section(2));
    statistics->release();
    releaseApplication();
    EXPECT_EQ(nullptr, FLoopHost::current());
}

// The frame is the loop's host: an exit request reaches its requestShutdown through the exit
// event, whose "ServerShutdown" the frame answers itself (it observes it from its construction
// on, before any other observer) in a later turn.
TEST_F(FApplicationTest, AnExitRequestEndsInServerShutdownWhichTheFrameAnswers) {
    Probe* shutdownObserver = new Probe("s", &trace);
    FNotificationCenter::defaultCenter()->addObserver(shutdownObserver, "performNotification", "ServerShutdown",
                                                      nullptr);
    FEventLoop::requestExit();
    for (int i = 0; i < 4; i++) turn();
    EXPECT_EQ((Trace{"requestShutdown", "serverShutdown", "s:performNotification:ServerShutdown"}), trace);
    shutdownObserver->release();
}

TEST_F(FApplicationTest, RequestShutdownQueuesServerShutdownAboutTheApplication) {
    Trace seen;
    Probe* observer = new Probe("s", &seen);
    FNotificationCenter::defaultCenter()->addObserver(observer, "performNotification", "ServerShutdown", nullptr);
    app->requestShutdown();
    EXPECT_TRUE(seen.empty()); // queued, not posted at once
    ASSERT_EQ(1u, FNotificationQueue::defaultQueue()->count());
    turn();
    EXPECT_EQ((Trace{"s:performNotification:ServerShutdown"}), seen);
    observer->release();
}

TEST_F(FApplicationTest, ServerShutdownNotificationCarriesTheApplicationAndAnEmptyDictionary) {
    struct Checker : public FObject {
        void performSelector(FString*, FObject* argument) override {
            FNotification* n = static_cast<FNotification*>(argument);
            object = n->object();
            FDictionary* info = dynamic_cast<FDictionary*>(n->userInfo());
            emptyDictionary = info && info->isEmpty();
        }
        FObject* object = nullptr;
        bool emptyDictionary = false;
    };
    Checker* checker = new Checker();
    FNotificationCenter::defaultCenter()->addObserver(checker, "performNotification", "ServerShutdown", nullptr);
    app->requestShutdown();
    turn();
    EXPECT_EQ(app, checker->object);
    EXPECT_TRUE(checker->emptyDictionary);
    FNotificationCenter::defaultCenter()->removeObserver(checker);
    checker->release();
}

TEST(SignalNamesTest, ConventionalNamesByNumber) {
    struct Case {
        int number;           // signal number
        const char* expected; // name
    };
    const Case cases[] = {{1, "SIGHUP"},   {2, "SIGINT"},   {3, "SIGQUIT"}, {6, "SIGABRT"},    {7, "SIGBUS"},
                          {10, "SIGUSR1"}, {11, "SIGSEGV"}, {12, "SIGUSR2"}, {13, "SIGPIPE"},  {14, "SIGALRM"},
                          {15, "SIGTERM"}, {23, "SIGURG"},  {31, "SIGSYS"},  {0, ""},          {36, ""},
                          {-1, ""}};
    for (const Case& c : cases) EXPECT_STREQ(c.expected, FSignalHandlers::signalName(c.number)) << c.number;
}

namespace {

// The dispositions of the twelve signals, put back when the test ends.
class SavedDispositions {
public:
    SavedDispositions() {
        for (int i = 0; i < 12; i++) sigaction(kSignals[i], nullptr, &_saved[i]);
    }
    ~SavedDispositions() {
        for (int i = 0; i < 12; i++) sigaction(kSignals[i], &_saved[i], nullptr);
    }
    static constexpr int kSignals[12] = {SIGPIPE, SIGURG, SIGHUP,  SIGALRM, SIGINT,  SIGQUIT,
                                         SIGTERM, SIGSEGV, SIGBUS, SIGABRT, SIGUSR1, SIGUSR2};

private:
    struct sigaction _saved[12]; // as found
};
constexpr int SavedDispositions::kSignals[12];

void (*dispositionOf(int number))(int) {
    struct sigaction current;
    sigaction(number, nullptr, &current);
    return current.sa_handler;
}

} // namespace

TEST(FApplicationSignalsTest, HandlersAreInstalledInOrderAndDisabledByTheConfiguration) {
    SavedDispositions saved;
    FEventLoop::resetExitState();
    Trace trace;
    FdEventLoop* loop = new FdEventLoop();
    RecordingApplication* app = new RecordingApplication(loop, true, &trace);
    loop->release();

    EXPECT_TRUE(app->handlersInstalled());
    for (int i = 0; i < 12; i++) {
        EXPECT_EQ(SavedDispositions::kSignals[i], app->installedSignals()[i]) << i;
        EXPECT_NE(SIG_DFL, dispositionOf(SavedDispositions::kSignals[i])) << i;
    }
    for (int i = 12; i < FApplication::kMaxInstalledSignals; i++) EXPECT_EQ(-1, app->installedSignals()[i]);

    TempDir dir;
    app->writeDefaults("/opt/relay/");
    struct Case {
        const char* value;    // "setSignalHandler" in the file
        int stored;           // in configuration afterwards
        const char* output;   // written to standard error
        bool handlersRemain;  // the handlers are still installed
    };
    const Case cases[] = {
        {"1", 1, "", true},
        {"0", 0, "WARNING: Signal handlers DISABLED\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("setSignalHandler = ") + c.value);
        writeFile(dir.file("s.conf"), "logDir = " + dir.path() + "\nsetSignalHandler = " + c.value + "\n");
        FClear(configFile);
        configFile = new FConfig();
        ASSERT_EQ(0, configFile->readFile(dir.file("s.conf").c_str()));
        StderrCapture capture;
        app->checkConfiguration();
        EXPECT_EQ(c.output, stripTimeStamps(capture.text()));
        EXPECT_EQ(c.stored, numberSetting("setSignalHandler"));
        for (int number : SavedDispositions::kSignals) {
            EXPECT_EQ(c.handlersRemain, dispositionOf(number) != SIG_DFL) << number;
        }
    }
    drainPool();
    app->release();
    FEventLoop::resetExitState();
    drainPool();
}

// The handlers only record a signal (SIGINT and SIGTERM also request the exit at once, SIGPIPE
// and SIGURG ignore SIGPIPE at once); its lines are written when the loop takes it up.
TEST(FApplicationSignalsTest, HandlersRecordAndTheLoopWritesTheLines) {
    SavedDispositions saved;
    FEventLoop::resetExitState();
    FdEventLoop* loop = new FdEventLoop();
    FApplication* app = new FApplication(loop, true);
    loop->release();

    StderrCapture capture;
    raise(SIGHUP);
    raise(SIGURG);
    EXPECT_EQ(SIG_IGN, dispositionOf(SIGPIPE));
    raise(SIGTERM);
    EXPECT_TRUE(FEventLoop::exitRequested());
    FSignalHandlers::dispatchPending(); // no wait has reported the signals yet: nothing is read
    loop->waitForEvents(); // returns at once: the recorded signals wake it
    EXPECT_EQ("", capture.text());

    StderrCapture lines;
    FSignalHandlers::dispatchPending();
    EXPECT_EQ("restart: ***Sig (1) caught: reading the configuration again.\n"
              "(ERR0046)Configuration reload: no configuration file was read at start; nothing changed\n"
              "timeout: ***Signal caught (23).\n"
              "(ERR0015)Signal caught: timeout 23\n"
              "FApplication exit_server requested (15, SIGTERM)\n",
              stripTimeStamps(lines.text()));

    app->release();
    FEventLoop::resetExitState();
    drainPool();
}

namespace {

// The frame with a module host of its own, as run() makes it.
class HostedApplication : public RecordingApplication {
public:
    HostedApplication(FEventLoop* loop, Trace* trace) : RecordingApplication(loop, false, trace) {
        _moduleHandler = new FLoadModuleHandler();
    }
};

} // namespace

// Without modules the shutdown ends as soon as the host reports them stopped: the loop is given
// an event to end on instead of waiting for the host's stop guard.
TEST(FApplicationShutdownTest, ShutdownEndsOnceTheModulesHaveStopped) {
    FEventLoop::resetExitState();
    Trace trace;
    ProbedLoop* loop = new ProbedLoop();
    HostedApplication* app = new HostedApplication(loop, &trace);
    {
        StderrCapture capture;
        FEventLoop::requestExit();
        loop->run();
        EXPECT_EQ("Stopping all loaded modules\n", stripTimeStamps(capture.text()));
    }
    EXPECT_TRUE(FEventLoop::modulesStopped());
    EXPECT_EQ((Trace{"requestShutdown", "serverShutdown"}), trace);
    EXPECT_EQ(nullptr, app->timerQueue()->firstTimer()); // the stop guard was stopped
    // A handful of turns without an event, not the guard's fifteen seconds of them.
    EXPECT_LT(loop->shortWaits, 10);
    loop->release();
    app->release();
    FEventLoop::resetExitState();
    drainPool();
}
