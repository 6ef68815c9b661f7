// The host functions as a module calls them: results, error codes and texts, and the delivery of
// timers, descriptors, notifications and log output to the module.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include "app/FLoadModule.h"
#include "app/FLoadModuleHandler.h"
#include "app/FModuleInterface.h"
#include "app/FProcessInfo.h"
#include "foundation/FClock.h"
#include "foundation/FNumber.h"
#include "tests/app/ModuleTestSupport.h"

using moduletest::ModuleFixture;
using moduletest::NotificationRecorder;
using moduletest::Probe;
using moduletest::runLoopFor;
using moduletest::runLoopUntil;
using testsupport::StderrCapture;
using testsupport::stripTimeStamps;

namespace {

// Error texts about the module end in this path or contain it; as a std::string it can be joined
// with literals.
const std::string kProbe = QV_PROBE_MODULE;

// The probe loaded and initialised by the host; the cases call the host functions as the module.
class ModuleInterfaceTest : public ModuleFixture {
protected:
    // The base fixture goes first, because host() depends on what it sets up. Handle and host
    // functions reach the probe while it is being loaded, so they are read only afterwards.
    // mod_start is not called, so each case begins with the module in state INITIALIZED.
    void SetUp() override {
        ModuleFixture::SetUp();
        module = host()->loadModule(probe.name());
        ASSERT_NE(module, nullptr);
        h = probe.handle();
        f = probe.host();
        // Without a valid handle each host function would refuse its call, and the cases would
        // fail for the wrong reason.
        ASSERT_NE(h, nullptr);
        // Looked up in the loaded library itself, so that the calls the host makes end up in the
        // record the cases read.
        qv_probe_timer = probe.symbol<qv_timer_callback>("qv_probe_timer");
        qv_probe_fd = probe.symbol<qv_fd_callback>("qv_probe_fd");
        qv_probe_notification = probe.symbol<qv_notification_callback>("qv_probe_notification");
        qv_probe_log = probe.symbol<qv_log_hook>("qv_probe_log");
    }
    void TearDown() override {
        logHook = nullptr; // the probe's hook must not outlive the case
        // Looks for this very object in the host's list, since isEqual would also accept another
        // module of the same name. A module that was already removed is then not touched through
        // the borrowed pointer, and the null check covers a SetUp that failed early.
        if (module && indexOfIdentical(host()->modules(), module) >= 0) {
            // Shut down first, then removed, and both before the base TearDown, because host() is
            // still needed here.
            module->modShutdown();
            host()->removeModule(module);
        }
        ModuleFixture::TearDown();
    }
    // The text stored with the module. f.last_error() gives the host's last error instead; a
    // refused call with a valid handle is expected to set both.
    std::string moduleError() { return FString::cString(module->lastError()); }
    qv_probe_record& record() { return probe.record(); }
    // The address of a live object that was never a module. It is not null, so a mere null check
    // would let it through.
    void* bogusHandle() { return &probe; }

    Probe probe;
    FLoadModule* module = nullptr; // the probe's module; borrowed from the host
    void* h = nullptr;             // its handle
    qv_probe_host f{};             // the host functions it got
    // The probe's callbacks, as found in the loaded module.
    qv_timer_callback qv_probe_timer = nullptr;
    qv_fd_callback qv_probe_fd = nullptr;
    qv_notification_callback qv_probe_notification = nullptr;
    qv_log_hook qv_probe_log = nullptr;
};

TEST_F(ModuleInterfaceTest, LastErrorBeforeAnyFailureIsNoError) {
    EXPECT_STREQ(f.last_error(), "No error");
}

TEST_F(ModuleInterfaceTest, EveryFunctionRefusesAHandleThatIsNoModule) {
    // Starts at 99 so that the refused get_arguments can be seen to write 0 into it.
    int count = 99;
    int marker = 0;
    // A real timer made with the valid handle, so that the handle is the only thing wrong in the
    // timer cases.
    void* timer = f.create_timer(h, qv_probe_timer);
    // The casts to long bring integer results and pointers into one table; a null pointer becomes
    // the expected 0.
    struct Case {
        const char* function;           // host function under test
        std::function<long()> call;     // its call with an invalid handle
        long expected;                  // its result
    } cases[] = {
        {"set_log_hook", [&] { return (long)f.set_log_hook(bogusHandle(), qv_probe_log); }, QV_ERR_INVALID_HANDLE},
        {"clear_log_hook", [&] { return (long)f.clear_log_hook(nullptr); }, QV_ERR_INVALID_HANDLE},
        {"report_state", [&] { return (long)f.report_state(bogusHandle(), QV_MODULE_STARTED); }, QV_ERR_INVALID_HANDLE},
        {"get_config_value", [&] { return (long)f.get_config_value(bogusHandle(), "debugLevel"); }, 0},
        {"get_arguments", [&] { return (long)f.get_arguments(bogusHandle(), &count); }, 0},
        {"create_timer", [&] { return (long)f.create_timer(bogusHandle(), qv_probe_timer); }, 0},
        {"start_timer", [&] { return (long)f.start_timer(bogusHandle(), timer, 1, nullptr); }, QV_ERR_INVALID_HANDLE},
        {"stop_timer", [&] { return (long)f.stop_timer(bogusHandle(), timer); }, QV_ERR_INVALID_HANDLE},
        {"destroy_timer", [&] { return (long)f.destroy_timer(bogusHandle(), timer); }, QV_ERR_INVALID_HANDLE},
        {"add_fd_for_read", [&] { return (long)f.add_fd_for_read(bogusHandle(), 0, nullptr, qv_probe_fd); },
         QV_ERR_INVALID_HANDLE},
        {"add_fd_for_write", [&] { return (long)f.add_fd_for_write(bogusHandle(), 1, nullptr, qv_probe_fd); },
         QV_ERR_INVALID_HANDLE},
        {"remove_fd", [&] { return (long)f.remove_fd(bogusHandle(), 0); }, QV_ERR_INVALID_HANDLE},
        {"add_notification_observer",
         [&] { return (long)f.add_notification_observer(bogusHandle(), "ProbeNote", qv_probe_notification); },
         QV_ERR_INVALID_HANDLE},
        {"remove_notification_observer", [&] { return (long)f.remove_notification_observer(bogusHandle(), "ProbeNote"); },
         QV_ERR_INVALID_HANDLE},
        {"post_notification", [&] { return (long)f.post_notification(bogusHandle(), "ProbeNote", &marker); },
         QV_ERR_INVALID_HANDLE},
        {"request_server_exit", [&] { return (long)f.request_server_exit(bogusHandle()); }, QV_ERR_INVALID_HANDLE},
        {"get_application_status", [&] { return (long)f.get_application_status(bogusHandle()); }, 0},
    };
    // With no status set, a valid handle would get null as well. One key makes sure that the null
    // below comes from the refused handle.
    app->setStatus("LinkStatus", "LinkUp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Clears the error of the previous round, which has the same text and would otherwise
        // satisfy the check.
        host()->setLastError(nullptr);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_STREQ(f.last_error(), "Invalid handle");
    }
    // A module that ignores the null result and loops up to count does nothing.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(module->lastError(), nullptr); // an invalid handle is no error of a module
    // The refused request_server_exit and post_notification had no effect behind their error
    // codes.
    EXPECT_FALSE(FEventLoop::exitRequested());
    EXPECT_EQ(FNotificationQueue::defaultQueue()->count(), 0u);
    EXPECT_EQ(record().timer_calls + record().fd_calls + record().notification_calls, 0);
}

TEST_F(ModuleInterfaceTest, ReportedStateIsAppliedWhenItsNotificationArrives) {
    NotificationRecorder seen({"SelfReportStatusNotification"});
    // The call only queues SelfReportStatusNotification; the state changes when the loop delivers
    // it.
    EXPECT_EQ(f.report_state(h, QV_MODULE_PENDING), QV_OK);
    EXPECT_EQ(module->modState(), MODULE_INITIALIZED); // not inside the call
    EXPECT_TRUE(runLoopUntil([&] { return module->modState() == MODULE_PENDING; }));
    EXPECT_EQ(seen.count("SelfReportStatusNotification"), 1);

    // States 0 (INITIALIZED) and -1 (NULL) can be set on a module by the host, but a module may
    // not report them. 6 lies just above PENDING, which is 5.
    for (int state : {0, 6, -1}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(f.report_state(h, state), QV_ERR_INVALID_STATE);
        EXPECT_STREQ(f.last_error(), "Invalid state");
        EXPECT_EQ(FNotificationQueue::defaultQueue()->count(), 0u); // nothing posted
    }
    // A refused report leaves the state from the last accepted one in place.
    EXPECT_EQ(module->modState(), MODULE_PENDING);
}

TEST_F(ModuleInterfaceTest, ConfigValueComesFromTheFileAsWrittenThenFromTheSettings) {
    // This 100 has to survive the file's 99, so that the text in the file and the setting differ
    // and the answer shows which of them was used.
    configuration->setObjectForCStringKey(FNumber::numberWithInt(100), "logFileMaxSize");
    configuration->setObjectForCStringKey(FNumber::numberWithInt(15), "moduleTimeout");
    configuration->setObjectForCStringKey(FString::stringWithCString(dir.path().c_str()), "logDir");
    readConfiguration("logFileMaxSize = 99\nstatusFile = /var/run/quorvel.status\n");
    app->checkConfiguration(); // rejects 99: below the smallest size
    EXPECT_EQ(std::string(configuration->objectForCStringKey("logFileMaxSize")->description()->cString()), "100");

    struct Case {
        const char* key;      // asked for
        const char* expected; // answer, or null
    } cases[] = {
        {"logFileMaxSize", "99"},                     // the file's text, not the validated value
        {"LOGFILEMAXSIZE", "99"},                     // the file ignores case
        {"statusFile", "/var/run/quorvel.status"},    // a key only modules read
        {"moduleTimeout", "15"},                      // not in the file: the setting
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The file is asked first, then the settings. moduleTimeout is only a setting and held as
        // a number, so 15 has to come back as the text "15".
        const char* value = f.get_config_value(h, c.key);
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.expected);
    }
    EXPECT_EQ(f.get_config_value(h, "noSuchKey"), nullptr);
    EXPECT_EQ(std::string(f.last_error()), "Key noSuchKey not found in configuration file " + dir.file("test.conf"));

    FClear(configFile);
    // A configuration read from no file has no name to print, so the message carries <null> in its
    // place.
    configFile = new FConfig(); // read from no file
    EXPECT_EQ(f.get_config_value(h, "noSuchKey"), nullptr);
    EXPECT_STREQ(f.last_error(), "Key noSuchKey not found in configuration file <null>");
}

TEST_F(ModuleInterfaceTest, TimerFiresOncePerStartWithItsUserPointer) {
    void* timer = f.create_timer(h, qv_probe_timer);
    ASSERT_NE(timer, nullptr);
    // Only its address matters: it is a recognisable value that has to come back unchanged in the
    // callback.
    int marker = 0;
    EXPECT_EQ(f.start_timer(h, timer, 1, &marker), QV_OK);
    EXPECT_TRUE(runLoopUntil([&] { return record().timer_calls == 1; }));
    EXPECT_EQ(record().last_timer, timer);
    EXPECT_EQ(record().last_timer_userdata, &marker);
    // Longer than the delay of 1 second, so a repeating timer would have fired again within this
    // time.
    runLoopFor(1.3);
    EXPECT_EQ(record().timer_calls, 1); // no repetition

    EXPECT_EQ(f.start_timer(h, timer, 1, nullptr), QV_OK); // started again, without a user pointer
    EXPECT_TRUE(runLoopUntil([&] { return record().timer_calls == 2; }));
    // The second start replaced the user pointer; one kept from the first start would show as
    // &marker here.
    EXPECT_EQ(record().last_timer_userdata, nullptr);

    EXPECT_EQ(f.start_timer(h, timer, 1, nullptr), QV_OK);
    EXPECT_EQ(f.stop_timer(h, timer), QV_OK);
    runLoopFor(1.3);
    EXPECT_EQ(record().timer_calls, 2); // stopped before it was due
    EXPECT_EQ(f.destroy_timer(h, timer), QV_OK);
    // Destroying a timer takes it out of the module's list as well.
    EXPECT_EQ(module->timers()->count(), 0u);
}

TEST_F(ModuleInterfaceTest, TimerStartedTwiceFiresOnceAfterTheSecondDelay) {
    void* timer = f.create_timer(h, qv_probe_timer);
    double started = currentTime();     // for the firing's time stamp
    double startedSteady = steadyTime(); // for the due time
    EXPECT_EQ(f.start_timer(h, timer, 1, nullptr), QV_OK);
    EXPECT_EQ(f.start_timer(h, timer, 2, nullptr), QV_OK);
    // The handle given to the module is the FTimer itself, which lets this case read its times.
    FTimer* scheduled = static_cast<FTimer*>(timer);
    // The second start moved the due time of the same timer: 1 second plus a little would mean
    // that the first one still counted. fireTime() and lastFireTime() follow different clocks, so
    // each is compared with a start taken from its own.
    EXPECT_GE(scheduled->fireTime(), startedSteady + 2.0);
    EXPECT_TRUE(runLoopUntil([&] { return record().timer_calls == 1; }));
    EXPECT_GE(scheduled->lastFireTime(), started + 2.0); // the firing's own time stamp
    // Leaves time for a second firing to show, should both starts have been kept.
    runLoopFor(0.5);
    EXPECT_EQ(record().timer_calls, 1);
}

TEST_F(ModuleInterfaceTest, TimerErrorsNameTheCallAndTheModule) {
    void* timer = f.create_timer(h, qv_probe_timer);
    // After the destroy_timer below this pointer is stale. It is only handed back to the host,
    // which has to refuse it without using it as a timer.
    void* destroyed = f.create_timer(h, qv_probe_timer);
    ASSERT_EQ(f.destroy_timer(h, destroyed), QV_OK);
    int notATimer = 0;
    struct Case {
        const char* label;          // what is wrong
        std::function<int()> call;  // the refused call
        std::string error;          // the module's and the host's last error
    } cases[] = {
        {"no delay", [&] { return f.start_timer(h, timer, 0, nullptr); }, "(-12)Invalid timer delay : 0 in " + kProbe},
        {"start unknown", [&] { return f.start_timer(h, &notATimer, 1, nullptr); },
         "(-13)Invalid timer : start timer in " + kProbe},
        {"stop unknown", [&] { return f.stop_timer(h, &notATimer); }, "(-13)Invalid timer : stop timer in " + kProbe},
        {"destroy unknown", [&] { return f.destroy_timer(h, nullptr); },
         "(-13)Invalid timer : destroy timer in " + kProbe},
        {"start destroyed", [&] { return f.start_timer(h, destroyed, 1, nullptr); },
         "(-13)Invalid timer : start timer in " + kProbe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Two recorded codes share this one result: -12 for a bad delay and -13 for a timer the
        // module does not have. Only the error text tells them apart.
        EXPECT_EQ(c.call(), QV_ERR_INVALID_TIMER);
        EXPECT_EQ(moduleError(), c.error);
        EXPECT_EQ(std::string(f.last_error()), c.error);
    }
    // The start with delay 0 was refused before anything was scheduled.
    EXPECT_FALSE(static_cast<FTimer*>(timer)->isScheduled());
}

TEST_F(ModuleInterfaceTest, CallbackFailuresAreRecordedAndDeliveryGoesOn) {
    // Any callback of the probe now returns 1, which the host takes as a failure and explains with
    // the text set below.
    probe.behaviour().callback_result = 1;
    probe.behaviour().error_text = "probe says no";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The steps are functions, so each callback is registered only in its own round, and the
    // counter is read afresh on each turn of the loop.
    struct Case {
        const char* label;                // the callback
        std::function<void()> arrange;    // makes it run once
        std::function<int()> calls;       // its calls so far
        std::string error;                // the error recorded for its failure
    } cases[] = {
        {"timer",
         [&] { f.start_timer(h, f.create_timer(h, qv_probe_timer), 1, nullptr); },
         [&] { return record().timer_calls; },
         "(-16)Error on calling hook : callback timer in " + kProbe + " (probe says no)"},
        {"descriptor",
         [&] {
             // The write end of an empty pipe is writable at once, so no data has to be exchanged
             // to get the callback.
             f.add_fd_for_write(h, fds[1], nullptr, qv_probe_fd);
         },
         [&] { return record().fd_calls; },
         "(-26)Error on calling hook : callback socket in " + kProbe + " (probe says no)"},
        {"notification",
         [&] {
             f.add_notification_observer(h, "ProbeNote", qv_probe_notification);
             f.post_notification(h, "ProbeNote", nullptr);
         },
         [&] { return record().notification_calls; },
         "(-46)Error on calling hook : callback notification in " + kProbe + " (probe says no)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.arrange();
        // That the next round still gets its callback shows that a failure does not stop delivery
        // to the module.
        EXPECT_TRUE(runLoopUntil([&] { return c.calls() == 1; }));
        EXPECT_EQ(moduleError(), c.error);
        EXPECT_EQ(std::string(f.last_error()), c.error);
        // The expected code is read from the text itself: skipping the parenthesis of
        // "(-16)Error..." leaves "-16)Error...", and atoi stops after -16.
        EXPECT_EQ(module->lastErrorCode(), atoi(c.error.c_str() + 1));
    }
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ModuleInterfaceTest, MissingCallbacksAreReportedInsteadOfCalled) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // None of the registrations refuses the null callback; it is noticed only when there is
    // something to deliver.
    f.start_timer(h, f.create_timer(h, nullptr), 1, nullptr);
    f.add_fd_for_write(h, fds[1], nullptr, nullptr);
    f.add_notification_observer(h, "ProbeNote", nullptr);
    f.post_notification(h, "ProbeNote", nullptr);
    StderrCapture capture;
    // Notification and descriptor are ready at once, the timer after 1 second, so 1.5 seconds
    // covers all three and the timer's line comes last.
    runLoopFor(1.5);
    const std::string in = "Module " + kProbe + ", state 0 (INITIALIZED)\n";
    EXPECT_EQ(stripTimeStamps(capture.text()),
              "(ASSERTION FAILED)FLoadModule::checkModuleNotifications : no callback function in " + in +
                  "(ASSERTION FAILED)FLoadModule::checkModuleSockets : socket as no callback function in " + in +
                  "(ASSERTION FAILED)FLoadModule::checkModuleTimers : timer as no callback function in " + in);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ModuleInterfaceTest, DescriptorReadinessIsDeliveredOncePerRequest) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int marker = 0;
    EXPECT_EQ(f.add_fd_for_read(h, fds[0], &marker, qv_probe_fd), QV_OK);
    runLoopFor(0.3);
    EXPECT_EQ(record().fd_calls, 0); // nothing to read yet

    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    EXPECT_TRUE(runLoopUntil([&] { return record().fd_calls == 1; }));
    EXPECT_EQ(record().last_fd, fds[0]);
    EXPECT_EQ(record().last_fd_userdata, &marker);
    runLoopFor(0.3);
    EXPECT_EQ(record().fd_calls, 1); // still unread, but not asked for again

    // Each add is a request for one report. The two bytes are still unread, so this new request is
    // answered without further data.
    EXPECT_EQ(f.add_fd_for_read(h, fds[0], nullptr, qv_probe_fd), QV_OK);
    EXPECT_TRUE(runLoopUntil([&] { return record().fd_calls == 2; }));
    EXPECT_EQ(record().last_fd_userdata, nullptr);
    EXPECT_EQ(module->sockets()->count(), 1u); // one wrapper per descriptor

    // The descriptor is the module's: the host read nothing, changed nothing and closes nothing.
    char bytes[3] = {0};
    EXPECT_EQ(read(fds[0], bytes, 2), 2);
    // Two bytes are read into a zeroed array of three, so the text is terminated.
    EXPECT_STREQ(bytes, "ab");
    // pipe() creates blocking ends, so the flag must still be off; a host that switched it on
    // would change how the module's own reads behave.
    EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(f.remove_fd(h, fds[0]), QV_OK);
    // fcntl gives -1 for a closed descriptor, so 0 or more proves that remove_fd left it open.
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ModuleInterfaceTest, WritabilityReachesTheModuleTheSameWay) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int marker = 0;
    EXPECT_EQ(f.add_fd_for_write(h, fds[1], &marker, qv_probe_fd), QV_OK);
    EXPECT_TRUE(runLoopUntil([&] { return record().fd_calls == 1; }));
    EXPECT_EQ(record().last_fd, fds[1]);
    EXPECT_EQ(record().last_fd_userdata, &marker);
    // The empty pipe stays writable all the time, so a request that was not used up would bring
    // further calls here.
    runLoopFor(0.3);
    EXPECT_EQ(record().fd_calls, 1);
    close(fds[0]);
    close(fds[1]);
}

// A module that opens many connections gets numbers beyond what select() could watch; the host
// takes and reports them like any other.
TEST_F(ModuleInterfaceTest, ADescriptorBeyondTheSelectLimitIsServed) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The soft limit can be raised only up to the hard limit. Where that leaves no room above
    // FD_SETSIZE, the case cannot be arranged and is skipped.
    if (limit.rlim_max <= (rlim_t)FD_SETSIZE + 8) GTEST_SKIP() << "no descriptor beyond FD_SETSIZE allowed here";
    struct rlimit raised = limit;
    // The limit is one more than the highest number allowed: with an FD_SETSIZE of 1024 it becomes
    // 1032, which permits numbers up to 1031 and so the 1028 used below.
    raised.rlim_cur = FD_SETSIZE + 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // dup2 puts the read end on the wanted number directly, without opening a thousand others
    // first.
    int high = dup2(fds[0], FD_SETSIZE + 4);
    ASSERT_EQ(high, FD_SETSIZE + 4);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(f.add_fd_for_read(h, high, nullptr, qv_probe_fd), QV_OK);
    EXPECT_TRUE(runLoopUntil([&] { return record().fd_calls == 1; }));
    EXPECT_EQ(record().last_fd, high);
    EXPECT_EQ(f.remove_fd(h, high), QV_OK);
    for (int fd : {high, fds[0], fds[1]}) close(fd);
    // The limit belongs to the whole process, so it is put back for the cases that follow.
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(ModuleInterfaceTest, RemovedDescriptorGetsNothingMore) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(f.add_fd_for_read(h, fds[0], nullptr, qv_probe_fd), QV_OK);
    // The loop has seen it readable and queued the report; the module withdraws before it arrives.
    app->eventLoop()->pollDescriptors(POLL_SHORT);
    // Proves that the report was already queued when the module withdrew. Without it, the case
    // would also pass if the loop had never noticed the data.
    EXPECT_EQ(app->eventLoop()->queuedEventCount(), 1u);
    EXPECT_EQ(f.remove_fd(h, fds[0]), QV_OK);
    runLoopFor(0.3);
    EXPECT_EQ(record().fd_calls, 0);
    EXPECT_EQ(module->sockets()->count(), 0u);
    // The loop's own list is empty too, so it does not go on watching a descriptor the module has
    // given up.
    EXPECT_EQ(FdEventLoop::fileHandleList()->count(), 0u);
    EXPECT_EQ(f.remove_fd(h, fds[0]), QV_ERR_INVALID_FD); // gone
    close(fds[0]);
    close(fds[1]);
}

TEST_F(ModuleInterfaceTest, DescriptorErrorsNameTheCallTheDescriptorAndTheModule) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The number was valid a moment ago and is now closed. The case relies on nothing else being
    // opened before the call, since that could take the same number.
    int closed = fds[0];
    close(closed);
    // The code is the same throughout; the text names the call and the number, -5 for instance.
    // The last case uses an open descriptor: remove_fd goes by what the module has added, not by
    // what is open.
    struct Case {
        const char* label;          // what is wrong
        std::function<int()> call;  // the refused call
        std::string error;          // the module's and the host's last error
    } cases[] = {
        {"negative", [&] { return f.add_fd_for_read(h, -1, nullptr, qv_probe_fd); },
         "(-33)Invalid file descriptor : add_fd_for_read fd -1 in " + kProbe},
        {"negative for write", [&] { return f.add_fd_for_write(h, -5, nullptr, qv_probe_fd); },
         "(-33)Invalid file descriptor : add_fd_for_write fd -5 in " + kProbe},
        {"not open", [&] { return f.add_fd_for_read(h, closed, nullptr, qv_probe_fd); },
         "(-33)Invalid file descriptor : add_fd_for_read fd " + std::to_string(closed) + " in " + kProbe},
        {"never added", [&] { return f.remove_fd(h, fds[1]); },
         "(-33)Invalid file descriptor : remove fd " + std::to_string(fds[1]) + " in " + kProbe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), QV_ERR_INVALID_FD);
        EXPECT_EQ(moduleError(), c.error);
        EXPECT_EQ(std::string(f.last_error()), c.error);
    }
    EXPECT_EQ(module->sockets()->count(), 0u); // no wrapper left behind
    EXPECT_EQ(FdEventLoop::fileHandleList()->count(), 0u);
    close(fds[1]);
}

TEST_F(ModuleInterfaceTest, PostedNotificationReachesItsObserverInALaterTurn) {
    int marker = 0;
    EXPECT_EQ(f.add_notification_observer(h, "ProbeNote", qv_probe_notification), QV_OK);
    EXPECT_EQ(f.post_notification(h, "ProbeNote", &marker), QV_OK);
    EXPECT_EQ(record().notification_calls, 0); // not inside the call
    EXPECT_TRUE(runLoopUntil([&] { return record().notification_calls == 1; }));
    EXPECT_STREQ(record().last_notification, "ProbeNote");
    EXPECT_EQ(record().last_notification_userdata, &marker);

    // One posted by the daemon itself carries no user pointer.
    FNotificationCenter::defaultCenter()->postNotificationName(FString::stringWithCString("ProbeNote"), nullptr);
    // Posting at the centre delivers before it returns, so no loop turn is needed here, unlike
    // with the queue behind post_notification.
    EXPECT_EQ(record().notification_calls, 2);
    EXPECT_EQ(record().last_notification_userdata, nullptr);

    EXPECT_EQ(f.remove_notification_observer(h, "ProbeNote"), QV_OK);
    // Posting stays valid without an observer: the call succeeds, and the notification just no
    // longer reaches the module.
    EXPECT_EQ(f.post_notification(h, "ProbeNote", &marker), QV_OK);
    runLoopFor(0.3);
    EXPECT_EQ(record().notification_calls, 2);
    EXPECT_EQ(module->observers()->count(), 0u);
}

TEST_F(ModuleInterfaceTest, NotificationErrorsNameTheCallAndTheModule) {
    // A name that was never observed is refused in the same way as a null name. The text tells
    // which of the three functions was called.
    struct Case {
        const char* label;          // what is wrong
        std::function<int()> call;  // the refused call
        std::string error;          // the module's and the host's last error
    } cases[] = {
        {"observe no name", [&] { return f.add_notification_observer(h, nullptr, qv_probe_notification); },
         "(-40)Invalid marker : add notification observer in " + kProbe},
        {"leave no name", [&] { return f.remove_notification_observer(h, nullptr); },
         "(-40)Invalid marker : remove notification observer in " + kProbe},
        {"leave unobserved", [&] { return f.remove_notification_observer(h, "NeverObserved"); },
         "(-40)Invalid marker : remove notification observer in " + kProbe},
        {"post no name", [&] { return f.post_notification(h, nullptr, nullptr); },
         "(-40)Invalid marker : post notification in " + kProbe},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), QV_ERR_INVALID_MARKER);
        EXPECT_EQ(moduleError(), c.error);
        EXPECT_EQ(std::string(f.last_error()), c.error);
    }
    // The post without a name was refused before anything reached the queue.
    EXPECT_EQ(FNotificationQueue::defaultQueue()->count(), 0u);
}

TEST_F(ModuleInterfaceTest, ObservedServerShutdownRequestsTheExitInsteadOfACallback) {
    EXPECT_EQ(f.add_notification_observer(h, "ServerShutdown", qv_probe_notification), QV_OK);
    // Handed straight to the module without running the loop, so the exit request seen below can
    // come only from the module's own handling.
    FNotification* shutdown =
        FNotification::notificationWithName(FString::stringWithCString("ServerShutdown"), app, nullptr);
    module->checkModuleNotifications(shutdown);
    EXPECT_TRUE(FEventLoop::exitRequested());
    // The registered callback is passed over for this one name, so a module cannot use it to learn
    // of the shutdown.
    EXPECT_EQ(record().notification_calls, 0);
}

TEST_F(ModuleInterfaceTest, LogHookTakesOverChannelOutputAndSharesItFromDebugLevelTen) {
    FMutableDictionary* settings = FDictionary::mutableDictionary();
    settings->setObjectForCStringKey(FString::stringWithCString(dir.path().c_str()), "logDir");
    settings->setObjectForCStringKey(FString::stringWithCString("Hook.log"), "hookFile");
    FLog* channel = new FLog(settings, "hookFile", nullptr);
    const std::string file = dir.file("Hook.log");
    // The level is taken from the configuration at each write, not when the channel is made, so
    // changing it here switches the same channel between its ways of output.
    configuration->setObjectForCStringKey(FNumber::numberWithInt(0), "debugLevel");

    EXPECT_EQ(f.set_log_hook(h, qv_probe_log), QV_OK);
    EXPECT_TRUE(channel->log("value %d\n", 42));
    EXPECT_EQ(record().log_calls, 1);
    EXPECT_STREQ(record().last_log_file, "Hook.log");
    // The hook gets the finished text: the format "value %d\n" and 42 arrive as "value 42\n".
    EXPECT_STREQ(record().last_log_text, "value 42\n");
    EXPECT_FALSE(testsupport::fileExists(file)); // replaced, not copied

    StderrCapture capture;
    // The hook applies to each channel, the global errorLog included. Having no file name, that
    // one is reported as "Unknown".
    EXPECT_TRUE(logTo(errorLog, "from %s\n", "errorLog"));
    EXPECT_EQ(capture.text(), ""); // a channel without a file
    EXPECT_STREQ(record().last_log_file, "Unknown");
    EXPECT_STREQ(record().last_log_text, "from errorLog\n");

    probe.behaviour().log_result = 1;
    EXPECT_FALSE(channel->log("refused\n")); // the write counts as done only when the hook says so
    probe.behaviour().log_result = 0;

    configuration->setObjectForCStringKey(FNumber::numberWithInt(10), "debugLevel");
    EXPECT_TRUE(channel->log("both %s\n", "ways"));
    EXPECT_STREQ(record().last_log_text, "both ways\n");
    // This is the file's first line: "value 42" and "refused" were written at level 0 and went to
    // the hook alone.
    EXPECT_EQ(stripTimeStamps(testsupport::readFile(file)), "both ways\n");

    EXPECT_EQ(f.clear_log_hook(h), QV_OK);
    // Remembered so that the next write can be shown to add no call.
    int calls = record().log_calls;
    // Back to 0, because at level 10 the file would be written even with the hook in place. The
    // line below proves the clearing only at the low level.
    configuration->setObjectForCStringKey(FNumber::numberWithInt(0), "debugLevel");
    EXPECT_TRUE(channel->log("own %s\n", "output"));
    EXPECT_EQ(record().log_calls, calls);
    EXPECT_EQ(stripTimeStamps(testsupport::readFile(file)), "both ways\nown output\n");
    channel->release();
}

TEST_F(ModuleInterfaceTest, RequestServerExitAsksTheLoopToEnd) {
    // Only leaves the request for the loop, which is not running here; nothing is shut down inside
    // the call.
    EXPECT_EQ(f.request_server_exit(h), QV_OK);
    EXPECT_TRUE(FEventLoop::exitRequested());
}

TEST_F(ModuleInterfaceTest, ApplicationStatusListsEveryKeyAndGrowsWithTheStatus) {
    // Null, not an empty list, so a module has to check the result before reading the first entry.
    EXPECT_EQ(f.get_application_status(h), nullptr); // no keys

    app->setStatus("LinkStatus", "LinkDown");
    const qv_status_entry* status = f.get_application_status(h);
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(status[0].key, "LinkStatus");
    EXPECT_STREQ(status[0].value, "LinkDown");
    // The list carries no count; an entry with a null key marks its end.
    EXPECT_EQ(status[1].key, nullptr);

    app->setStatus("LinkStatus", "LinkUp");
    // While the number of keys stays the same, the array is filled again in place. Entries from an
    // earlier answer change with it, so a module that wants to keep old values has to copy them.
    EXPECT_EQ(f.get_application_status(h), status); // the same array, filled again
    EXPECT_STREQ(status[0].value, "LinkUp");

    // More keys than at the first call: the array grows instead of being overrun.
    app->setStatus("Clients", "1");
    app->setStatus("Mode", "relay");
    // Fetched anew, because growing from one key to three may move the array and leave the earlier
    // pointer stale.
    status = f.get_application_status(h);
    ASSERT_NE(status, nullptr);
    // The keys come in the order in which they were first set; changing LinkStatus to LinkUp did
    // not move it to the end.
    const char* expected[][2] = {{"LinkStatus", "LinkUp"}, {"Clients", "1"}, {"Mode", "relay"}};
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(status[i].key, expected[i][0]);
        EXPECT_STREQ(status[i].value, expected[i][1]);
    }
    EXPECT_EQ(status[3].key, nullptr);
}

// The argument list is built once per process, so this case runs in a process of its own.
void checkArgumentsInFreshProcess() {
    // Writable arrays instead of literals, since argv consists of char pointers, and static so
    // that they last as long as the process.
    static char arg0[] = "/opt/quorvel/quorvel", arg1[] = "-c", arg2[] = "relay.conf";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    // Has to come before the first get_arguments, whose list is kept from then on.
    FProcessInfo::setProcessArguments(3, argv, nullptr, "quorvel", "", "", "");
    Probe probe;
    FdEventLoop* loop = new FdEventLoop();
    moduletest::TestApplication* app = new moduletest::TestApplication(loop);
    loop->release();
    // Results are gathered in one flag instead of gtest assertions, because this child process can
    // report only through its exit code and its stderr.
    bool ok = app->host()->loadModule(probe.name()) != nullptr;
    const qv_probe_host& f = probe.host();
    int count = 0;
    // Asked only when the load succeeded, because otherwise the probe has received no handle.
    char** arguments = ok ? f.get_arguments(probe.handle(), &count) : nullptr;
    ok = ok && count == 3 && arguments && std::string(arguments[0]) == arg0 && std::string(arguments[1]) == "-c" &&
         std::string(arguments[2]) == "relay.conf" && arguments[3] == nullptr;
    int again = 0;
    // Compares the pointers, not the texts: the second call has to return the very same array, and
    // still set the count to 3.
    ok = ok && f.get_arguments(probe.handle(), &again) == arguments && again == 3;
    fprintf(stderr, "%s", ok ? "" : "get_arguments gave other arguments\n");
    // Ends the process without exit handlers or static destructors, so no output from tearing
    // things down can reach the stderr that the parent compares.
    _exit(ok ? 0 : 1);
}

TEST(ModuleArgumentsDeathTest, GetArgumentsGivesTheProcessArguments) {
    // In this style gtest runs the test binary again for the child instead of only forking, so the
    // child does not inherit an argument list built by an earlier case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both must hold: exit code 0 and an empty stderr. Any line the host prints while loading the
    // probe fails the case as well.
    EXPECT_EXIT(checkArgumentsInFreshProcess(), ::testing::ExitedWithCode(0), "^$");
}

} // namespace
