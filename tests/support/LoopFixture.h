// A poll() loop with a small host of its own for in-process tests of the loop, its timers,
// notifications and descriptors, and objects that record what the loop and the notification
// centre hand them. No application frame is involved.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/FLog.h"
#include "foundation/FList.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FLoopHost.h"
#include "runloop/FNotification.h"
#include "runloop/FTimer.h"
#include "runloop/FdEventLoop.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

// Ordered record of what happened, shared by the recording objects of one test.
typedef std::vector<std::string> Trace;

// Records the events and notifications it receives as "<label>:event:<type>" and
// "<label>:<selector>:<name>". Removes its registrations when it goes, as every observer must.
class Probe : public FObject {
public:
    Probe(const std::string& label, Trace* trace) : _label(label), _trace(trace) {}
    ~Probe() override {
        if (FNotificationCenter* center = FNotificationCenter::defaultCenterIfAny()) center->removeObserver(this);
    }

    void processEvent(FEvent* event) override {
        _trace->push_back(_label + ":event:" + std::to_string(event->type()));
        lastEvent = event->type();
        lastUserData = event->userData();
        lastTimeStamp = event->timeStamp();
    }
    void performSelector(FString* selector, FObject* argument) override {
        FNotification* notification = static_cast<FNotification*>(argument);
        _trace->push_back(_label + ":" + selector->cString() + ":" + FString::cString(notification->name()));
        lastNotification = notification;
    }

    int lastEvent = -1;                        // type of the last event received
    FObject* lastUserData = nullptr;           // its user data; borrowed, may be gone
    double lastTimeStamp = 0;                  // its time stamp
    FNotification* lastNotification = nullptr; // the last notification received; borrowed, may be gone

private:
    std::string _label; // names this probe in the trace
    Trace* _trace;      // borrowed
};

// Makes an event for a processor, autoreleased.
inline FEvent* makeEvent(FObject* processor, int type, FObject* userData = nullptr) {
    FEvent* event = new FEvent();
    event->autorelease();
    event->setProcessor(processor);
    event->setType(type);
    event->setUserData(userData);
    return event;
}

// The poll() loop with its queue open to the test and its waits counted.
class ProbedLoop : public FdEventLoop {
public:
    FList* queuedEvents() const { return _events; } // borrowed, oldest first
    void pollDescriptors(int mode) override {
        lastPollMode = mode;
        waits++;
        if (mode == POLL_SHORT) shortWaits++;
        FdEventLoop::pollDescriptors(mode);
    }
    int lastPollMode = -99; // mode of the latest pollDescriptors call
    int waits = 0;          // pollDescriptors calls of any mode
    int shortWaits = 0;     // calls with the 10 ms wait: turns that took no event
};

// The loop's host in its smallest form: a loop and a timer queue, the hooks recorded as
// "beginTurn" (only when asked), "will:<type>", "did:<type>" and "requestShutdown", and no
// statistics. It installs itself for its life.
class RecordingHost : public FObject, public FLoopHost {
public:
    RecordingHost(FEventLoop* loop, Trace* trace)
        : _loop(FRetain(loop)), _timers(new FTimerQueue()), _trace(trace) {
        FLoopHost::install(this);
        FNotificationCenter::defaultCenter();
        FNotificationQueue::defaultQueue();
    }
    ~RecordingHost() override {
        FNotificationQueue::releaseDefaultQueue();
        FNotificationCenter::releaseDefaultCenter();
        FClear(_timers);
        FClear(_loop);
        FLoopHost::uninstall(this);
    }

    FEventLoop* eventLoop() const override { return _loop; }
    FTimerQueue* timerQueue() const override { return _timers; }
    FObject* exitEventProcessor() override { return this; }
    void requestShutdown() override { note("requestShutdown"); }
    void willProcessEvent(FEvent* event) override { note("will:" + std::to_string(event->type())); }
    void didProcessEvent(FEvent* event) override { note("did:" + std::to_string(event->type())); }
    void beginTurn() override {
        if (recordTurns) note("beginTurn");
    }
    FStatistics* newStatistics(const char*, uint32_t) override { return nullptr; }

    bool recordTurns = false; // also write "beginTurn"

private:
    void note(const std::string& what) {
        if (_trace) _trace->push_back(what);
    }
    FEventLoop* _loop;     // retained
    FTimerQueue* _timers;  // owned
    Trace* _trace;         // borrowed
};

// A fresh loop and host for every test, released at its end with the loop state reset. The loop's
// assertion lines go to standard error, as without a configuration (a host may replace the channel).
template <class Host>
class HostedLoopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FEventLoop::resetExitState();
        FClear(errorLog);
        errorLog = new FLog(nullptr, (FString*)nullptr, (FString*)nullptr);
        loop = new ProbedLoop();
        host = makeHost(loop, &trace);
        loop->release(); // the host holds it
    }

    void TearDown() override {
        releaseHost();
        FClear(errorLog);
        FEventLoop::resetExitState();
        drainPool();
    }

    virtual Host* makeHost(FEventLoop* loop, Trace* trace) = 0;

    void releaseHost() {
        if (host) {
            drainPool(); // temporaries of the test go while the loop still exists
            FClear(host);
            loop = nullptr;
        }
    }

    // One turn as run() takes it, with the pool drained after the dispatch; the type of the
    // event taken, or -1 for a turn without one.
    int turn() {
        FEvent* event = loop->nextEvent();
        int type = event ? event->type() : -1;
        if (event) loop->processEvent(event);
        drainPool();
        return type;
    }

    Trace trace;                 // what the hooks and probes recorded
    ProbedLoop* loop = nullptr;  // owned by host
    Host* host = nullptr;        // owned by the fixture
};

// The loop with the smallest host.
class LoopFixture : public HostedLoopFixture<RecordingHost> {
protected:
    RecordingHost* makeHost(FEventLoop* loop, Trace* trace) override { return new RecordingHost(loop, trace); }
};

} // namespace testsupport
