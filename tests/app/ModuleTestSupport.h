// What the module host tests share: an application with a module host, a bounded loop driver,
// a notification recorder and the probe module opened by the test itself.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "app/FApplication.h"
#include "app/FLoadModule.h"
#include "app/FLoadModuleHandler.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FNotification.h"
#include "runloop/FTimer.h"
#include "runloop/FdEventLoop.h"
#include "tests/modules/probe.h"
#include "tests/support/TestSupport.h"

namespace moduletest {

// An application with a module host, whose status the test sets.
class TestApplication : public FApplication {
public:
    explicit TestApplication(FEventLoop* loop) : FApplication(loop, false), _status(new FMutableDictionary()) {
        _moduleHandler = new FLoadModuleHandler();
    }
    ~TestApplication() override { FClear(_status); }

    FMutableDictionary* statusInfo() override { return FDictionary::dictionaryWithDictionary(_status); }
    void setStatus(const char* key, const char* value) {
        _status->setObjectForCStringKey(FString::stringWithCString(value), key);
    }
    FLoadModuleHandler* host() const { return _moduleHandler; }

private:
    FMutableDictionary* _status; // what statusInfo answers; owned
};

// Target of the loop driver's safety timer.
class Alarm : public FObject {
public:
    void processEvent(FEvent*) override { rang = true; }
    bool rang = false; // the safety timer fired
};

// Turns the loop until done() holds or `limit` seconds have passed; the limit only keeps a broken
// case from hanging, it measures nothing. Returns done().
inline bool runLoopUntil(const std::function<bool()>& done, double limit = 10.0) {
    FEventLoop* loop = theApplication->eventLoop();
    Alarm* alarm = new Alarm();
    FTimer* guard = new FTimer(alarm, limit);
    guard->start();
    while (!done() && !alarm->rang) {
        FEvent* event = loop->nextEvent();
        if (event) loop->processEvent(event);
        testsupport::drainPool();
    }
    guard->stop();
    guard->release();
    alarm->release();
    return done();
}

// Turns the loop for `seconds` (for cases where nothing is expected to happen).
inline void runLoopFor(double seconds) {
    runLoopUntil([] { return false; }, seconds);
}

// Records the names of the notifications it observes, in order of delivery.
class NotificationRecorder : public FObject {
public:
    explicit NotificationRecorder(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            FNotificationCenter::defaultCenter()->addObserver(this, "performNotification", name, nullptr);
        }
    }
    ~NotificationRecorder() override {
        if (FNotificationCenter* center = FNotificationCenter::defaultCenterIfAny()) center->removeObserver(this);
    }
    void performSelector(FString*, FObject* argument) override {
        FNotification* notification = static_cast<FNotification*>(argument);
        names.push_back(notification->name()->cString());
    }
    int count(const std::string& name) const {
        int n = 0;
        for (const std::string& seen : names) n += seen == name;
        return n;
    }
    std::vector<std::string> names; // delivered notification names
};

// The probe module, opened by the test so that its record outlives the host's unloading.
class Probe {
public:
    explicit Probe(const char* path = QV_PROBE_MODULE) : _path(path) {
        _library = dlopen(path, RTLD_NOW);
        EXPECT_NE(_library, nullptr) << dlerror();
        _state = _library ? static_cast<qv_probe*>(dlsym(_library, "qv_probe_state")) : nullptr;
        EXPECT_NE(_state, nullptr);
        if (_state) {
            memset(_state, 0, sizeof(*_state));
            _state->behaviour.register_fd = -1;
            _state->behaviour.report_started = 1;
            _state->behaviour.report_stopped = 1;
        }
    }
    ~Probe() {
        if (_library) dlclose(_library);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    qv_probe_behaviour& behaviour() { return _state->behaviour; }
    qv_probe_record& record() { return _state->record; }
    const qv_probe_host& host() { return _state->record.host; }
    void* handle() { return _state->record.handle; }
    const char* path() const { return _path; }
    FString* name() const { return FString::stringWithCString(_path); }
    template <class F>
    F symbol(const char* name) {
        return reinterpret_cast<F>(dlsym(_library, name));
    }

private:
    const char* _path; // absolute path of the module
    void* _library;    // the test's own handle of the module
    qv_probe* _state;  // the module's exported state
};

// A fresh application with a module host for every case; everything is released afterwards.
class ModuleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        FEventLoop::resetExitState();
        FdEventLoop* loop = new FdEventLoop();
        app = new TestApplication(loop);
        loop->release(); // the application holds it
        FClear(configFile);
        configFile = new FConfig();
    }
    void TearDown() override {
        if (app) app->terminate(); // the loop lets go of the watched file handles
        FClear(app);
        FEventLoop::resetExitState();
        testsupport::drainPool();
    }

    FLoadModuleHandler* host() { return app->host(); }
    // Reads a configuration file with these lines into configFile.
    void readConfiguration(const std::string& lines) {
        testsupport::writeFile(dir.file("test.conf"), lines);
        configFile->readFile(dir.file("test.conf").c_str());
    }
    std::string lastError() { return FString::cString(host()->lastError()); }

    testsupport::TempDir dir;      // scratch directory of the case
    TestApplication* app = nullptr; // the application; owned
};

} // namespace moduletest
