// The notifier of a service manager: what the environment asks, the datagrams it sends, the
// watchdog fed from the loop, and a manager that cannot be reached.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/FServiceNotifier.h"
#include "foundation/FString.h"
#include "tests/app/ModuleTestSupport.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ScopedEnvironment.h"

using moduletest::ModuleFixture;
using moduletest::runLoopUntil;
using testsupport::NotifySocket;
using testsupport::ScopedEnvironment;
using testsupport::StderrCapture;
using testsupport::stripTimeStamps;

namespace {

TEST(FServiceNotifierTest, WatchdogIntervalFromTheEnvironment) {
    const std::string self = std::to_string(getpid());
    const std::string other = std::to_string(getpid() + 1);
    struct Case {
        const char* usec;  // $WATCHDOG_USEC, or null for absent
        const char* pid;   // $WATCHDOG_PID, or null for absent
        uint64_t expected; // microseconds; 0 for no watchdog
    } cases[] = {
        {"3000000", nullptr, 3000000},     {"3000000", self.c_str(), 3000000}, {"3000000", other.c_str(), 0},
        {"3000000", "12x", 0},             {nullptr, nullptr, 0},              {"0", nullptr, 0},
        {"-5", nullptr, 0},                {"3s", nullptr, 0},                 {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(absent)") + " pid " + (c.pid ? c.pid : "(absent)"));
        ScopedEnvironment environment;
        environment.set("WATCHDOG_USEC", c.usec);
        environment.set("WATCHDOG_PID", c.pid);
        EXPECT_EQ(FServiceNotifier::watchdogFromEnvironment(), c.expected);
    }
}

TEST(FServiceNotifierTest, NoSocketNoNotifier) {
    for (const char* value : {(const char*)nullptr, ""}) {
        ScopedEnvironment environment;
        environment.set("NOTIFY_SOCKET", value);
        EXPECT_EQ(FServiceNotifier::fromEnvironment(), nullptr);
    }
}

// Both kinds of socket name get the same datagrams, byte for byte; an unchanged status is not sent again.
TEST(FServiceNotifierTest, SendsTheProtocolsMessagesToPathAndAbstractSockets) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        NotifySocket manager(abstract);
        ASSERT_TRUE(manager.isOpen());
        FServiceNotifier* notifier = new FServiceNotifier(manager.name().c_str(), 0);
        notifier->ready(FString::stringWithCString("LinkUp, client none, serial line closed"));
        notifier->status(FString::stringWithCString("LinkUp, client none, serial line closed"));
        notifier->status(FString::stringWithCString("LinkUp, client 127.0.0.1:4000, serial line setup"));
        notifier->stopping();
        EXPECT_EQ(manager.receive(5), "READY=1\nSTATUS=LinkUp, client none, serial line closed");
        EXPECT_EQ(manager.receive(5), "STATUS=LinkUp, client 127.0.0.1:4000, serial line setup");
        EXPECT_EQ(manager.receive(5), "STOPPING=1");
        EXPECT_EQ(manager.receive(0.1), "nothing");
        notifier->release();
        testsupport::drainPool();
    }
}

// Cases that need an application: its loop for the watchdog timer, its sysLog for the warning.
class FServiceNotifierLoopTest : public ModuleFixture {};

// The watchdog is fed at once and then from a repeating loop timer at half the interval.
TEST_F(FServiceNotifierLoopTest, WatchdogIsFedFromTheLoop) {
    NotifySocket manager;
    ASSERT_TRUE(manager.isOpen());
    FServiceNotifier* notifier = new FServiceNotifier(manager.name().c_str(), 200000);
    EXPECT_DOUBLE_EQ(notifier->watchdogInterval(), 0.1);
    notifier->startWatchdog();
    EXPECT_EQ(manager.receive(5), "WATCHDOG=1");
    int fed = 0;
    EXPECT_TRUE(runLoopUntil([&] {
        if (manager.receive(0) == "WATCHDOG=1") fed++;
        return fed == 3;
    }));
    notifier->release(); // stops the timer
    runLoopUntil([] { return false; }, 0.3);
    EXPECT_EQ(manager.receive(0), "nothing");
}

TEST_F(FServiceNotifierLoopTest, WithoutWatchdogNothingIsFed) {
    NotifySocket manager;
    FServiceNotifier* notifier = new FServiceNotifier(manager.name().c_str(), 0);
    notifier->startWatchdog();
    runLoopUntil([] { return false; }, 0.3);
    EXPECT_EQ(manager.receive(0), "nothing");
    notifier->release();
}

// A manager that is gone costs one coded line, not one per message.
TEST_F(FServiceNotifierLoopTest, UnreachableManagerIsReportedOnce) {
    struct Case {
        const char* name;   // socket name
        const char* reason; // in the line
    } cases[] = {
        {"/nonexistent/notify", "No such file or directory"},
        {"relative/notify", "unusable socket name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FServiceNotifier* notifier = new FServiceNotifier(c.name, 0);
        StderrCapture capture;
        EXPECT_FALSE(notifier->send("READY=1"));
        EXPECT_FALSE(notifier->send("WATCHDOG=1"));
        EXPECT_EQ(stripTimeStamps(capture.text()),
                  std::string("(WRN0060)Could not notify the service manager at ") + c.name + ": " + c.reason + "\n");
        notifier->release();
    }
}

} // namespace
