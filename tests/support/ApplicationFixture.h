// An application frame with a poll() loop for in-process tests of what the frame adds to the loop.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/FApplication.h"
#include "tests/support/LoopFixture.h"

namespace testsupport {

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

// A fresh frame with a poll() loop for every test, released at its end with the loop state reset.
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

    int turn() { return takeTurn(loop); }

    Trace trace;                       // what the hooks and probes recorded
    ProbedLoop* loop = nullptr;          // owned by app
    RecordingApplication* app = nullptr; // owned by the fixture
};

} // namespace testsupport
