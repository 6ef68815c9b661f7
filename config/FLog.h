// Log channels: time-stamped texts to files or standard error, with size-based rotation.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "foundation/FObject.h"

class FMutableDictionary;
class FMutableString;

// Module hook that replaces channel output: (0, file name or "Unknown", format, arguments); 0 = done.
typedef int (*FLogHook)(int zero, const char* fileName, const char* format, va_list args);

// A log channel writing to one file named by its settings, or to stderr without a file.
class FLog : public FObject {
public:
    FLog(FMutableDictionary* settings, FString* fileKey, FString* enableKey);
    FLog(FMutableDictionary* settings, const char* fileKey, const char* enableKey);
    // A channel without file-name and enable keys: its texts go to standard error.
    explicit FLog(FMutableDictionary* settings);
    ~FLog() override;

    FString* className() override;
    FString* description() override; // "Logfile: <path>"

    virtual bool logv(bool timeStamp, const char* format, va_list args);
    // False when the channel's enable key switches it off: a text built only for it is then wasted.
    bool willWrite();
    virtual bool writeToStderr(bool timeStamp, const char* format, va_list args);
    virtual bool writeToFile(bool timeStamp, const char* format, va_list args);
    virtual void rotate();
    virtual FMutableString* backupName(FString* path, int number);
    virtual void removeFile(FString* path);
    virtual void renameFile(FString* oldPath, FString* newPath);
    virtual uint32_t fileSize(FString* path); // real size only on every hundredth call
    virtual FString* path();                  // autoreleased; null without a file
    virtual int debugLevel();

    bool log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool logRaw(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool logLevel(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool logLevelRaw(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The one path behind every printf-style entry point: false without writing when the channel
    // is missing or its debug level is below `level` (kAnyLevel: no level check); else logv.
    static bool vlog(FLog* channel, int level, bool timeStamp, const char* format, va_list args);
    static const int kAnyLevel = INT32_MIN; // a text written whatever the debug level

    // Seconds between two reports about a log file that still cannot be written.
    static const int kFailureReportInterval = 60;
    // Clock of those reports (seconds); currentTime unless a test sets its own.
    static double (*failureClock)();

protected:
    int intSetting(const char* key, int fallback); // FNumber or decimal text; fallback when absent
    // Counts one size check; true when it looked at the real size and that reached the threshold.
    bool sizeLimitReached(FString* file, int64_t threshold);
    bool writeTextToStream(void* stream, bool timeStamp, const char* format, va_list args);
    // One text as the files get it: "%f: " with the time first when timeStamp, then the format's.
    static std::string textOf(bool timeStamp, const char* format, va_list args);
    // Appends one text to the file: 0 when written, else the errno of the failed open or output.
    int appendText(FString* file, bool timeStamp, const char* format, va_list args);
    // Notes the outcome of one write to the file (error 0: written) and reports a file that
    // cannot be written: at once, then at most once a minute while it lasts, and when it recovers.
    void noteWriteResult(FString* file, int error);

    FString* _fileKey;             // setting that names the log file; retained, or null
    FString* _enableKey;           // setting that switches the channel; retained, or null
    int32_t _backupCounter;        // rotation state, 1 at construction
    FMutableDictionary* _settings; // where settings are looked up; retained

private:
    void reportFailure(const char* format, ...) __attribute__((format(printf, 2, 3)));

    FString* _unwritableFile;  // the file that last failed to take a text; retained, null while writing works
    uint32_t _linesNotWritten; // texts that failed since the last report
    double _lastFailureReport; // failureClock() at the last report, seconds
};

// The channel of operational messages: also echoes every text to standard error, once.
class FSysLog : public FLog {
public:
    explicit FSysLog(FMutableDictionary* settings);

    FString* className() override;
    bool writeToFile(bool timeStamp, const char* format, va_list args) override;
};

// The process-wide channels; every writer checks them for null.
extern FLog* errorLog;       // assertion lines, traces and dumps ("Link.log")
extern FLog* sysLog;         // coded operational messages ("Sys.log"), an FSysLog
extern FLog* serialTraceLog; // serial side traces ("SerialTokenizer.log")
extern FLog* tcpTraceLog;    // TCP side traces ("TCPTokenizer.log")
extern FLog* cstaTraceLog;   // one line per relayed CSTA message ("CSTA.log")
extern FLogHook logHook;     // installed by a loadable module; null otherwise

// True when the channel exists and is switched on; guards texts that are costly to build.
bool logEnabled(FLog* channel);
// Null-safe writes to an optional channel: false when the channel does not exist.
bool logTo(FLog* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool logRawTo(FLog* channel, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool logLevelTo(FLog* channel, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Appends a formatted text to the file; nothing when the path is null or the file won't open.
void appendToFile(FString* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
