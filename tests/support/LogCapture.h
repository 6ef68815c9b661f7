// A log channel writing into a temporary file, and a scoped swap of a process-wide channel.
#pragma once

#include <regex>
#include <string>

#include "config/FLog.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

namespace testsupport {

// An FLog whose texts land in a file of its own temporary directory.
class ChannelCapture {
public:
    explicit ChannelCapture(int debugLevel = 0) {
        FMutableDictionary* settings = new FMutableDictionary();
        settings->setObjectForCStringKey(FString::stringWithCString(_dir.path().c_str()), "logDir");
        settings->setObjectForCStringKey(FString::stringWithCString("capture.log"), "captureFile");
        settings->setObjectForCStringKey(FNumber::numberWithInt(debugLevel), "debugLevel");
        _channel = new FLog(settings, "captureFile", nullptr);
        settings->release();
    }
    ~ChannelCapture() { _channel->release(); }
    ChannelCapture(const ChannelCapture&) = delete;
    ChannelCapture& operator=(const ChannelCapture&) = delete;

    FLog* channel() const { return _channel; }                       // borrowed
    std::string rawText() const { return readFile(_dir.file("capture.log")); } // as written
    // Without the "%f: " stamps; some texts end in "\n." so a stamp may follow a full stop too.
    std::string text() const {
        static const std::regex stamp("(^|\n\\.?)-?[0-9]+\\.[0-9]{6}: ");
        return std::regex_replace(rawText(), stamp, "$1");
    }
    void clear() const { writeFile(_dir.file("capture.log"), ""); }

private:
    TempDir _dir;   // holds the log file; removed with it
    FLog* _channel; // owned
};

// Points a process-wide channel (errorLog, sysLog...) elsewhere for one scope and restores it.
class ChannelSwap {
public:
    ChannelSwap(FLog*& global, FLog* replacement) : _global(global), _saved(global) { _global = replacement; }
    ~ChannelSwap() { _global = _saved; }
    ChannelSwap(const ChannelSwap&) = delete;
    ChannelSwap& operator=(const ChannelSwap&) = delete;

private:
    FLog*& _global; // the global being swapped
    FLog* _saved;   // its value before, restored at the end of the scope
};

} // namespace testsupport
