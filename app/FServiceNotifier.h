// Readiness, status and liveness for a service manager that asks for them (systemd's Type=notify).
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FTimer;

// Sends "READY=1", "STATUS=...", "STOPPING=1" and "WATCHDOG=1" as datagrams to the Unix socket
// named by $NOTIFY_SOCKET. The watchdog is fed from a loop timer, so a loop that hangs stops
// feeding it and the manager restarts the daemon. Without $NOTIFY_SOCKET there is no notifier.
class FServiceNotifier : public FObject {
public:
    // A notifier for what the environment asks, or null without $NOTIFY_SOCKET; owned by the caller.
    static FServiceNotifier* fromEnvironment();
    // socketName: a path, or "@" and an abstract name. watchdogMicroseconds: 0 for no watchdog.
    FServiceNotifier(const char* socketName, uint64_t watchdogMicroseconds);
    ~FServiceNotifier() override;

    FString* className() override;
    void processEvent(FEvent* event) override; // the watchdog timer: "WATCHDOG=1"

    bool send(const char* message);  // one datagram; false when it could not be sent
    void ready(FString* status);     // "READY=1", with the status line when there is one
    void status(FString* status);    // "STATUS=..." when it differs from the line sent last
    void stopping();                 // "STOPPING=1"
    void startWatchdog();            // feeds the watchdog every half interval; nothing without one
    double watchdogInterval() const; // seconds between two feeds; 0 without a watchdog

    // The watchdog interval the environment asks of this process in microseconds: $WATCHDOG_USEC,
    // unless $WATCHDOG_PID names another process; 0 for none.
    static uint64_t watchdogFromEnvironment();

private:
    int32_t _fd;            // the datagram socket; -1 until the first send
    FString* _socketName;   // where datagrams go, as $NOTIFY_SOCKET gives it; retained
    uint64_t _watchdogUsec; // the manager's watchdog interval in microseconds; 0 for none
    FTimer* _watchdogTimer; // repeating timer at half the interval; owned, or null
    FString* _lastStatus;   // the status line sent last; retained, or null
    bool _reported;         // a failed send was written to sysLog (once per notifier)
};
