// The daemon under a service manager that asked for notifications: the test plays the manager's
// socket and checks readiness, the status lines, the watchdog feeds and the stop.
#include <csignal>
#include <unistd.h>

#include "tests/e2e/E2eSupport.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ScopedEnvironment.h"

namespace e2e {
namespace {

using testsupport::NotifySocket;
using testsupport::ScopedEnvironment;

// Leaves the watchdog feeds aside: the datagram after them, or "nothing".
std::string nextBesidesWatchdog(NotifySocket& manager, double timeoutSeconds = kWait) {
    quorvelsim::Deadline deadline(timeoutSeconds);
    std::string message;
    do {
        message = manager.receive(deadline.remaining());
    } while (message == "WATCHDOG=1");
    return message;
}

TEST(ServiceNotifyTest, ReadyOnceListeningStatusOnChangesWatchdogFedStoppingAtTerm) {
    NotifySocket manager(true); // an abstract name, as systemd gives
    ASSERT_TRUE(manager.isOpen());
    testsupport::RelayDaemon daemon;
    {
        ScopedEnvironment environment; // for the daemon only
        environment.set("NOTIFY_SOCKET", manager.name().c_str());
        environment.set("WATCHDOG_USEC", "400000"); // fed every 0.2 s
        environment.set("WATCHDOG_PID", nullptr);
        ASSERT_TRUE(daemon.start(false));
    }

    // Ready means the client port takes a connection at once.
    EXPECT_EQ(nextBesidesWatchdog(manager), "READY=1\nSTATUS=LinkUp, client none, serial line closed");
    CstaClient client;
    ASSERT_TRUE(client.connect(daemon.port(), 0));
    PbxLine::Frame setup;
    ASSERT_TRUE(daemon.line().readFrame(setup, kWait)); // acknowledged by the line at once
    const std::string peer = testsupport::localName(client.fd());
    EXPECT_EQ(nextBesidesWatchdog(manager), "STATUS=LinkUp, client " + peer + ", serial line setup");
    EXPECT_EQ(nextBesidesWatchdog(manager), "STATUS=LinkUp, client " + peer + ", serial line up");

    // Fed at half the interval: counted over a span, with room for a loaded machine either way.
    int feeds = 0;
    quorvelsim::Deadline span(2.0);
    while (!span.passed()) {
        std::string message = manager.receive(span.remaining());
        if (message == "WATCHDOG=1") feeds++;
        else if (message != "nothing") ADD_FAILURE() << "unexpected: " << message;
    }
    EXPECT_GE(feeds, 3);
    EXPECT_LE(feeds, 15);

    client.close(); // nothing is pending for the PBX: the links restart in the next turns
    EXPECT_EQ(nextBesidesWatchdog(manager), "STATUS=LinkDown, client none, serial line up");
    EXPECT_EQ(nextBesidesWatchdog(manager), "STATUS=LinkUp, client none, serial line closed");
    ASSERT_TRUE(daemon.process().sendSignal(SIGTERM));
    EXPECT_EQ(nextBesidesWatchdog(manager), "STOPPING=1");
    ASSERT_TRUE(daemon.process().waitExit(kWait));
    EXPECT_TRUE(daemon.process().exitedNormally());
    EXPECT_EQ(daemon.process().exitStatus(), 0);
}

// A watchdog meant for another process (a daemon forked away from the one the manager started)
// is left alone; readiness still goes out.
TEST(ServiceNotifyTest, WatchdogOfAnotherProcessIsNotFed) {
    NotifySocket manager;
    ASSERT_TRUE(manager.isOpen());
    testsupport::RelayDaemon daemon;
    {
        ScopedEnvironment environment;
        environment.set("NOTIFY_SOCKET", manager.name().c_str());
        environment.set("WATCHDOG_USEC", "200000");
        environment.set("WATCHDOG_PID", "1");
        ASSERT_TRUE(daemon.start(false));
    }
    EXPECT_EQ(manager.receive(kWait), "READY=1\nSTATUS=LinkUp, client none, serial line closed");
    EXPECT_EQ(manager.receive(0.5), "nothing");
    EXPECT_TRUE(daemon.stop());
    EXPECT_EQ(manager.receive(kWait), "STOPPING=1");
}

} // namespace
} // namespace e2e
