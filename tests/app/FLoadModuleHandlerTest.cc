// The module host with real loadable modules: loading, starting, stopping, failures and guards.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "app/FLoadModule.h"
#include "app/FLoadModuleHandler.h"
#include "foundation/FNumber.h"
#include "tests/app/ModuleTestSupport.h"

using moduletest::ModuleFixture;
using moduletest::NotificationRecorder;
using moduletest::Probe;
using moduletest::runLoopFor;
using moduletest::runLoopUntil;
using testsupport::StderrCapture;
using testsupport::readFile;
using testsupport::stripTimeStamps;

namespace {

// Returns a std::string so that the macro's text can be joined with literals by +, which two plain
// char pointers do not allow.
std::string path(const char* modulePath) {
    return modulePath;
}

// Loading is left to each case, because most of the probe's behaviour has to be set before the
// host calls mod_init or mod_start.
class ModuleHostTest : public ModuleFixture {
protected:
    // Names the probe under loadModules in the settings and lets the host start. mod_init and
    // mod_start both run inside this call, so the probe's behaviour, the recorders and the
    // captures must be in place before it.
    void loadFromSettings() {
        configuration->setObjectForCStringKey(probe.name(), "loadModules");
        host()->start();
    }
    // Null when the host has no module; the count is checked first so that index 0 is not asked of
    // an empty list. The pointer is borrowed and must not be used after the host has removed the
    // module.
    FLoadModule* firstModule() {
        return host()->modules()->count() ? static_cast<FLoadModule*>(host()->modules()->objectAtIndex(0)) : nullptr;
    }

    Probe probe;
};

TEST_F(ModuleHostTest, ModuleThatReportsIsStartedAndStoppedInOrder) {
    NotificationRecorder seen({"LoadableModulesStarted", "LoadableModulesStopped"});
    StderrCapture capture;
    loadFromSettings();
    FLoadModule* module = firstModule();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->modState(), MODULE_START_PENDING); // the report is applied in a later turn
    EXPECT_TRUE(runLoopUntil([&] { return seen.count("LoadableModulesStarted") == 1; }));
    EXPECT_EQ(module->modState(), MODULE_STARTED);
    // The host's description wraps that of its module, which gives the state both as number and as
    // name: 3 stands for STARTED.
    EXPECT_EQ(std::string(host()->description()->cString()), "Modules: (Module " + path(QV_PROBE_MODULE) + ", state 3 (STARTED))");

    // This only begins the stop. The module stays at STOP_PENDING until its report is delivered,
    // so the loop has to turn before the list is empty and modulesStopped() is true.
    app->stopAllModules();
    EXPECT_EQ(module->modState(), MODULE_STOP_PENDING);
    EXPECT_TRUE(runLoopUntil([] { return FEventLoop::modulesStopped(); }));
    EXPECT_EQ(host()->modules()->count(), 0u);
    EXPECT_EQ(seen.count("LoadableModulesStopped"), 1);
    EXPECT_EQ(stripTimeStamps(capture.text()), "Starting all modules\nStopping all loaded modules\n");

    // Read after the host has dropped the module, so that the mod_shutdown call is counted as
    // well.
    const qv_probe_record& r = probe.record();
    EXPECT_EQ(r.init_calls, 1);
    EXPECT_EQ(r.start_calls, 1);
    EXPECT_EQ(r.stop_calls, 1);
    EXPECT_EQ(r.shutdown_calls, 1);
    EXPECT_STREQ(probe.host().last_error(), "No error");
}

TEST_F(ModuleHostTest, StartGuardOnlyWhenAskedForAndCancelledByTheReport) {
    probe.behaviour().start_guard = 0;
    FLoadModule* module = host()->loadModule(probe.name());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->modStart(), 0);
    EXPECT_EQ(module->stateTimer(), nullptr);

    // The same module is started a second time, now with a guard of 5 seconds. The loop has not
    // turned since the first modStart, so no report has been applied and the timer seen below
    // comes from this call.
    probe.behaviour().start_guard = 5;
    EXPECT_EQ(module->modStart(), 0);
    ASSERT_NE(module->stateTimer(), nullptr);
    EXPECT_TRUE(module->stateTimer()->isScheduled());
    EXPECT_EQ(module->stateTimer()->interval(), 5.0);
    EXPECT_TRUE(runLoopUntil([&] { return module->modState() == MODULE_STARTED; }));
    // The report does more than unschedule the guard: the module gives the timer up, so a start
    // that succeeded cannot time out later.
    EXPECT_EQ(module->stateTimer(), nullptr);
    module->modShutdown();
}

TEST_F(ModuleHostTest, ModuleThatCannotBeInitialisedIsRemoved) {
    const std::string probePath = QV_PROBE_MODULE;
    const std::string incomplete = QV_PROBE_WITHOUT_LAST_ERROR_MODULE;
    const std::string missing = dir.file("quorvel_missing.so");
    struct Case {
        const char* label;      // what goes wrong
        std::string module;     // the configured name
        const char* errorText;  // what the probe's mod_last_error gives
        std::string error;      // the host's last error afterwards
    } cases[] = {
        {"mod_init fails", probePath, "init refused",
         "(-3)Error on calling hook : mod_init in " + probePath + " (init refused)"},
        {"mod_init fails without a text", probePath, nullptr,
         "(-3)Error on calling hook : mod_init in " + probePath + " (no error msg from module)"},
        {"entry point missing", incomplete, nullptr,
         "(-2)Hook not found within Loadable Module : mod_last_error in " + incomplete + " (" + incomplete +
             ": undefined symbol: mod_last_error)"},
        {"not there", missing, nullptr,
         "(-1)Loadable Module could not be opened : " + missing + " (" + missing +
             ": cannot open shared object file: No such file or directory)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set in each round, but it decides only the first two; the others expect the lookup or
        // open error instead.
        probe.behaviour().init_result = 1;
        probe.behaviour().error_text = c.errorText;
        StderrCapture capture;
        EXPECT_EQ(host()->loadModule(FString::stringWithCString(c.module.c_str())), nullptr);
        EXPECT_EQ(stripTimeStamps(capture.text()),
                  "(ASSERTION FAILED)FLoadModuleHandler::start: modInit failed (" + c.error + "). Module removed.\n"
                  "(ERR0060)Loadable module removed: " + c.error + "\n");
        // The error outlives the module it belongs to, so the reason can still be asked for after
        // the removal.
        EXPECT_EQ(lastError(), c.error);
        EXPECT_EQ(host()->modules()->count(), 0u);
    }
}

TEST_F(ModuleHostTest, ModuleWhoseStartFailsIsShutDownRemovedAndNeverCalledAgain) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    probe.behaviour().start_result = 1;
    probe.behaviour().error_text = "start refused";
    probe.behaviour().register_fd = fds[0]; // mod_init starts a timer, watches fds[0], observes "ProbeNote"
    NotificationRecorder seen({"LoadableModulesStarted"});
    StderrCapture capture;
    // The whole failure is handled before this call returns: mod_start refuses, mod_shutdown runs
    // and the module leaves the list. The checks up to the shutdown count therefore need no loop
    // turn.
    loadFromSettings();
    const std::string error = "(-3)Error on calling hook : mod_start in " + path(QV_PROBE_MODULE) + " (start refused)";
    EXPECT_EQ(stripTimeStamps(capture.text()),
              "Starting all modules\n(ASSERTION FAILED)FLoadModuleHandler::start: modStart failed (" + error +
                  "). Module removed.\n(ERR0060)Loadable module removed: " + error + "\n");
    EXPECT_EQ(lastError(), error);
    EXPECT_EQ(host()->modules()->count(), 0u);
    const qv_probe_record& r = probe.record();
    // The three registrations made in mod_init succeeded. Without this proof, the silence checked
    // further down could simply mean that nothing had been registered.
    EXPECT_EQ(r.registrations[0], 0);
    EXPECT_EQ(r.registrations[1], 0);
    EXPECT_EQ(r.registrations[2], 0);
    EXPECT_EQ(r.shutdown_calls, 1);

    // Its descriptor gets data, its notification is posted and its timer would be due: none of it
    // reaches the removed module. Nor does the STARTED it reported from its failing mod_start.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    FNotificationQueue::defaultQueue()->enqueueNotificationName("ProbeNote", nullptr, nullptr);
    // A second capture keeps the expected output of the failed start apart from anything a late
    // callback would print.
    StderrCapture later;
    runLoopFor(1.5);
    EXPECT_EQ(later.text(), "");
    EXPECT_EQ(r.fd_calls, 0);
    EXPECT_EQ(r.timer_calls, 0);
    EXPECT_EQ(r.notification_calls, 0);
    // The start as a whole is still announced; a module that failed does not hold the notification
    // back.
    EXPECT_EQ(seen.count("LoadableModulesStarted"), 1);
    EXPECT_EQ(FdEventLoop::fileHandleList()->count(), 0u);
    EXPECT_EQ(probe.host().report_state(probe.handle(), QV_MODULE_STARTED), QV_ERR_INVALID_HANDLE);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ModuleHostTest, ConfigurationFileModuleWhoseStartFailsIsRemoved) {
    probe.behaviour().start_result = 1;
    probe.behaviour().error_text = "start refused";
    // logDir and sysLogFile together name the file in the test directory in which the ERR0060 line
    // is looked for below.
    configuration->setObjectForCStringKey(FString::stringWithCString(dir.path().c_str()), "logDir");
    configuration->setObjectForCStringKey(FString::stringWithCString("Sys.log"), "sysLogFile"); // as run() sets it
    readConfiguration("loadModules = " + path(QV_PROBE_MODULE) + "\n");
    StderrCapture capture;
    // Modules named in the file are loaded and started from here, not by host()->start(). The
    // assertion therefore names checkConfiguration, and no "Starting all modules" line appears.
    app->checkConfiguration();
    const std::string error = "(-3)Error on calling hook : mod_start in " + path(QV_PROBE_MODULE) + " (start refused)";
    EXPECT_EQ(stripTimeStamps(capture.text()),
              "(ASSERTION FAILED)FApplication::checkConfiguration: modStart failed (" + error + "). Module removed.\n"
              "(ERR0060)Loadable module removed: " + error + "\n");
    // Sys.log already, although the application has not made its own channels yet.
    EXPECT_EQ(stripTimeStamps(readFile(dir.file("Sys.log"))), "(ERR0060)Loadable module removed: " + error + "\n");
    EXPECT_EQ(host()->modules()->count(), 0u);
    EXPECT_EQ(probe.record().shutdown_calls, 1);
}

TEST_F(ModuleHostTest, WithoutLoadModulesStartOnlyLogs) {
    StderrCapture capture;
    host()->start();
    EXPECT_EQ(stripTimeStamps(capture.text()), "Starting all modules\n");
    // No LoadableModulesStarted is queued when there was nothing to start, whereas stopping an
    // empty host does queue its notification.
    EXPECT_EQ(FNotificationQueue::defaultQueue()->count(), 0u);
    EXPECT_EQ(host()->modules()->count(), 0u);
}

TEST_F(ModuleHostTest, StopAllWithoutModulesReportsStoppedAtOnce) {
    NotificationRecorder seen({"LoadableModulesStopped"});
    StderrCapture capture;
    // With an empty list no module will ever report, so the call itself has to queue the
    // notification that completes the stop.
    app->stopAllModules();
    EXPECT_EQ(FNotificationQueue::defaultQueue()->count(), 1u); // "LoadableModulesStopped", posted at once
    EXPECT_TRUE(runLoopUntil([] { return FEventLoop::modulesStopped(); }));
    EXPECT_EQ(seen.count("LoadableModulesStopped"), 1);
    EXPECT_EQ(stripTimeStamps(capture.text()), "Stopping all loaded modules\n");
}

TEST_F(ModuleHostTest, ShutdownWithoutModulesEndsTheLoopWithoutWaitingForTheGuard) {
    StderrCapture capture;
    FEventLoop::requestExit();
    app->eventLoop()->run(); // exit event, "ServerShutdown", stop of all modules, "LoadableModulesStopped"
    EXPECT_TRUE(FEventLoop::modulesStopped());
    // The loop ended on the host's own event: its 15-second guard is off again.
    EXPECT_EQ(app->timerQueue()->firstTimer(), nullptr);
    EXPECT_EQ(stripTimeStamps(capture.text()), "Stopping all loaded modules\n");
}

// Takes about 15 seconds: the host's own stop guard is what ends this shutdown.
TEST_F(ModuleHostTest, SlowSilentModuleStopEndsThroughTheFifteenSecondHostGuard) {
    probe.behaviour().report_stopped = 0;
    // The module's own guard of 1 second runs out long before the host's. It records the timeout
    // but does not end the shutdown.
    probe.behaviour().stop_guard = 1;
    FMutableDictionary* settings = FDictionary::mutableDictionary();
    settings->setObjectForCStringKey(FNumber::numberWithInt(1), "debugLevel");
    // With level-1 lines switched on, the exact comparison of the output below also rules out
    // further messages at that level.
    FClear(errorLog);
    errorLog = new FLog(settings); // level-1 lines are written
    NotificationRecorder seen({"ModuleStopTimeout", "LoadableModulesStopped"});
    loadFromSettings();
    FLoadModule* module = firstModule();
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(runLoopUntil([&] { return module->modState() == MODULE_STARTED; }));

    StderrCapture capture;
    FEventLoop::requestExit();
    app->eventLoop()->run(); // "ServerShutdown" stops the modules; returns once the guard has run out
    const std::string error = "(-4)Timeout for Loadable Module during stop (1 sec): " + path(QV_PROBE_MODULE);
    EXPECT_EQ(stripTimeStamps(capture.text()),
              "Stopping all loaded modules\n(ASSERTION FAILED) FLoadModuleHandler::moduleStopTimeout " + error + "\n");
    EXPECT_TRUE(FEventLoop::modulesStopped());
    EXPECT_EQ(seen.count("ModuleStopTimeout"), 1);
    // The wait is over although the module never reported, so modulesStopped() is true without the
    // notification that would announce a real stop.
    EXPECT_EQ(seen.count("LoadableModulesStopped"), 0);
    EXPECT_EQ(lastError(), error);
    ASSERT_EQ(firstModule(), module); // a timeout does not remove the module
    EXPECT_EQ(module->modState(), MODULE_STOP_PENDING);

    // Destroyed while its stop is still pending, which its end reports.
    StderrCapture end;
    // The module is destroyed along with the application, so the module pointer must not be used
    // from here on.
    app->terminate();
    FClear(app);
    EXPECT_EQ(stripTimeStamps(end.text()), "(ASSERTION FAILED) FLoadModule::~FLoadModule: module Module " +
                                               path(QV_PROBE_MODULE) + ", state 2 (STOP_PENDING) invalid _modState\n");
}

TEST_F(ModuleHostTest, ModulesDescribeTheirStateAndCompareByHandleOrName) {
    struct Case {
        int state;        // set with setModState
        const char* name; // printed state name
    } cases[] = {{-1, "NULL"}, {0, "INITIALIZED"}, {1, "STOPPED"}, {2, "STOP_PENDING"},
                 {3, "STARTED"}, {4, "START_PENDING"}, {5, "PENDING"}};
    // Created from a name alone and never initialised, so no library called a.so has to exist.
    FLoadModule* module = new FLoadModule(FString::stringWithCString("a.so"));
    for (const Case& c : cases) {
        module->setModState(c.state);
        EXPECT_EQ(std::string(module->description()->cString()),
                  "Module a.so, state " + std::to_string(c.state) + " (" + c.name + ")");
    }
    module->setModState(9); // outside -1 to 5: ignored
    // The loop left state 5 behind; the refused 9 shows as an unchanged 5.
    EXPECT_EQ(module->modState(), 5);
    EXPECT_STREQ(FLoadModule::stateName(9), "UNKNOWN");
    EXPECT_STREQ(module->className()->cString(), "FLoadModule");
    EXPECT_STREQ(host()->className()->cString(), "FLoadModuleHandler");
    module->setModState(MODULE_STOPPED); // a proper end: no complaint from the destructor

    FLoadModule* same = new FLoadModule(FString::stringWithCString("a.so"));
    FLoadModule* other = new FLoadModule(FString::stringWithCString("b.so"));
    // Two separate objects with the same name are equal. The string "a.so" is not equal to the
    // module of that name, because the other object has to be a module too.
    EXPECT_TRUE(module->isEqual(same));
    EXPECT_FALSE(module->isEqual(other));
    EXPECT_FALSE(module->isEqual(FString::stringWithCString("a.so")));
    FRelease(module);
    FRelease(same);
    FRelease(other);
}

} // namespace
