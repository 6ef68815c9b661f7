// An application frame with a select() loop for in-process tests, and objects that record what
// the loop and the notification centre hand them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/FApplication.h"
#include "foundation/FList.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FNotification.h"
#include "runloop/FdEventLoop.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

// Ordered record of what happened, shared by the recording objects of one test.
typedef std::vector<std::string> Trace;

// The frame with every hook recorded; the frame's own behaviour still runs.
class RecordingApplication : public FApplication {
public:
    RecordingApplication(FEventLoop* loop, bool installSignalHandlers, Trace* trace)
        : FApplication(loop, installSignalHandlers), _trace(trace) {}

    void applicationStarted() override { note("applicationStarted"); }
    void checkConfiguration() override {
        note("checkConfiguration");
        FApplication::checkConfiguration();
    }
    void setUp() override { note("setUp"); }
    void willTerminate() override { note("willTerminate"); }
    void requestShutdown() override {
        note("requestShutdown");
        FApplication::requestShutdown();
    }
    void willProcessEvent(FEvent* event) override { note("will:" + std::to_string(event->type())); }
    void didProcessEvent(FEvent* event) override { note("did:" + std::to_string(event->type())); }
    void serverShutdown() override {
        note("serverShutdown");
        FApplication::serverShutdown();
    }

    using FApplication::writeDefaults;

private:
    void note(const std::string& what) {
        if (_trace) _trace->push_back(what);
    }
    Trace* _trace; // where the hooks are written; borrowed
};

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

// The select() loop with its queue open to the test and its waits counted.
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

// A fresh frame with an FdEventLoop for every test, released at its end with the loop state reset.
class ApplicationFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FEventLoop::resetExitState();
        loop = new ProbedLoop();
        app = new RecordingApplication(loop, false, &trace);
        loop->release(); // the application holds it
    }

    void TearDown() override {
        releaseApplication();
        FEventLoop::resetExitState();
        drainPool();
    }

    void releaseApplication() {
        if (app) {
            drainPool(); // temporaries of the test go while the frame still exists
            FClear(app);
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

    Trace trace;                       // what the hooks and probes recorded
    ProbedLoop* loop = nullptr;     // owned by app
    RecordingApplication* app = nullptr; // owned by the fixture
};

} // namespace testsupport
