/*
 * Turns the daemon's life-cycle calls into short text datagrams for the service manager. The
 * environment decides whether a notifier is built and with which watchdog interval. Readiness,
 * status, stopping and timer events then all go through send(), which works out the address anew
 * each time and opens the one shared descriptor when first needed. Those callers ignore its
 * result, so a failed notification shows only as a single log line. Periodic feeding begins with
 * startWatchdog(), not with construction.
 */
#include "app/FServiceNotifier.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "config/FCheckedNumber.h"
#include "config/FLog.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FTimer.h"

namespace {
// The socket address of a notification socket name; its length, or 0 when the name is unusable.
socklen_t notifyAddress(const char* name, struct sockaddr_un* address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    size_t length = strlen(name);
    // A lone "/" or "@" names nothing, hence the minimum of two characters.
    if (length < 2 || (name[0] != '/' && name[0] != '@') || length > sizeof(address->sun_path)) return 0;
    if (name[0] == '/' && length == sizeof(address->sun_path)) return 0; // no room for the terminator
    memcpy(address->sun_path, name, length);
    if (name[0] == '@') {
        address->sun_path[0] = '\0'; // an abstract name: no terminator, the length says where it ends
        // The kernel takes every counted byte as part of an abstract name, so passing the whole
        // structure's size would name a different socket. "@ab" counts three bytes of sun_path:
        // the zero and "ab".
        return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length);
    }
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + 1);
}
} // namespace

FServiceNotifier* FServiceNotifier::fromEnvironment() {
    const char* socketName = getenv("NOTIFY_SOCKET");
    if (!socketName || !*socketName) return nullptr;
    return new FServiceNotifier(socketName, watchdogFromEnvironment());
}

uint64_t FServiceNotifier::watchdogFromEnvironment() {
    uint64_t usec = 0;
    if (!parseCheckedUnsigned(getenv("WATCHDOG_USEC"), 0, UINT64_MAX, &usec)) return 0;
    // The interval is meant for the process the manager started; a forked child is not it.
    const char* pidText = getenv("WATCHDOG_PID");
    uint64_t pid = 0;
    // Without $WATCHDOG_PID the interval stands; a value that does not parse turns the watchdog
    // off, just as another process's number does.
    if (pidText && (!parseCheckedUnsigned(pidText, 0, UINT64_MAX, &pid) || pid != (uint64_t)getpid())) return 0;
    return usec;
}

FServiceNotifier::FServiceNotifier(const char* socketName, uint64_t watchdogMicroseconds)
    : _fd(-1),
      _socketName(FRetain(FString::stringWithCString(socketName))),
      _watchdogUsec(watchdogMicroseconds),
      _watchdogTimer(nullptr),
      _lastStatus(nullptr),
      _reported(false) {}

FServiceNotifier::~FServiceNotifier() {
    // The timer was given this object as its target, so it is stopped before the members go.
    if (_watchdogTimer) _watchdogTimer->stop();
    FClear(_watchdogTimer);
    FClear(_socketName);
    FClear(_lastStatus);
    if (_fd >= 0) close(_fd);
}

FString* FServiceNotifier::className() {
    return FString::stringWithCString("FServiceNotifier");
}

bool FServiceNotifier::send(const char* message) {
    struct sockaddr_un address;
    socklen_t length = notifyAddress(_socketName->cString(), &address);
    if (length > 0 && _fd < 0) _fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The loop must not block here: with the manager's queue full, MSG_DONTWAIT makes the call
    // fail at once.
    bool sent = length > 0 && _fd >= 0 &&
                sendto(_fd, message, strlen(message), MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<struct sockaddr*>(&address), length) == (ssize_t)strlen(message);
    if (!sent && !_reported) {
        // Once: a manager that is gone would otherwise cost a line every watchdog interval.
        _reported = true;
        logTo(sysLog, "(WRN0060)Could not notify the service manager at %s: %s\n", _socketName->cString(),
              length > 0 ? strerror(errno) : "unusable socket name");
    }
    return sent;
}

void FServiceNotifier::ready(FString* status) {
    FAssign(_lastStatus, status);
    send(status ? FString::stringWithFormat("READY=1\nSTATUS=%s", status->cString())->cString() : "READY=1");
}

void FServiceNotifier::status(FString* status) {
    if (!status || (_lastStatus && _lastStatus->isEqualToString(status))) return;
    FAssign(_lastStatus, status);
    send(FString::stringWithFormat("STATUS=%s", status->cString())->cString());
}

void FServiceNotifier::stopping() {
    send("STOPPING=1");
}

double FServiceNotifier::watchdogInterval() const {
    // Dividing by 2e6 converts to seconds and halves in one step: 30,000,000 microseconds give
    // 15.0.
    return (double)_watchdogUsec / 2e6;
}

void FServiceNotifier::startWatchdog() {
    // A second call leaves the running timer alone.
    if (_watchdogUsec == 0 || _watchdogTimer) return;
    _watchdogTimer = new FTimer(this, watchdogInterval());
    _watchdogTimer->setRepeats(true);
    _watchdogTimer->start();
    send("WATCHDOG=1"); // the manager counts from the start; the first feed need not wait
}

void FServiceNotifier::processEvent(FEvent* event) {
    if (event && event->type() == TIMER_EVENT) send("WATCHDOG=1");
}
