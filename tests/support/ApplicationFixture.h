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

// A fresh frame as the loop's host for every test, released at its end with the loop state reset.
class ApplicationFixture : public HostedLoopFixture<RecordingApplication> {
protected:
    RecordingApplication* makeHost(FEventLoop* loop, Trace* trace) override {
        return new RecordingApplication(loop, false, trace);
    }
    void releaseApplication() { releaseHost(); }

    RecordingApplication*& app = this->host; // the frame under test
};

} // namespace testsupport
