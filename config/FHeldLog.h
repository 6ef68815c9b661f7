// A log channel for a steady stream of lines, such as the CSTA trace: its file stays open.
#pragma once

#include <cstdint>

#include "config/FLog.h"

// Writes like FLog (time stamp, size-based rotation, the ERR0031/ERR0032/WRN0032 reports of a
// file that cannot be written, each text out in one write as it comes) but keeps the file open
// between texts instead of looking for the directory and opening the file for each one: a line per
// relayed message would otherwise cost more system calls than relaying the message. After
// kRecheckTexts uses of the path, or kRecheckSeconds, it looks again: at the settings (a reload may
// name another file or directory), and at the file, which is opened anew when it was removed or
// moved away (by hand, or by a rotation outside the daemon).
class FHeldLog : public FLog {
public:
    // Uses of the path between two looks at the settings and the file; a text takes one or two.
    static const uint32_t kRecheckTexts = 100;
    static constexpr double kRecheckSeconds = 1; // seconds after which a text looks again in any case

    FHeldLog(FMutableDictionary* settings, const char* fileKey, const char* enableKey);
    ~FHeldLog() override;

    FString* className() override; // "FHeldLog"
    bool writeToFile(bool timeStamp, const char* format, va_list args) override;
    FString* path() override; // the path as last looked up; autoreleased, null without a file
    bool isHoldingFile() const { return _fd >= 0; }

private:
    bool recheckDue();   // counts one text; true when the settings and the file are to be looked at again
    bool fileReplaced(); // the path no longer names the open file
    int openHeld(FString* file); // 0, or the errno of the failed open
    void closeHeld();

    int _fd;                 // the open file (appending), or -1
    FString* _outPath;       // the path it was opened under; retained, or null
    uint64_t _outSize;       // bytes in it, as far as this channel knows
    FString* _path;          // the path as last looked up; retained, or null
    bool _looked;            // _path has been looked up at least once
    bool _checkFile;         // looked again since the last text: see whether the file was replaced
    uint32_t _textsSinceLook; // texts since the last look
    double _lastLook;        // currentTime() of the last look, seconds
};
