#include "config/FLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config/FCheckedNumber.h"
#include "config/FConfig.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"

FLog* errorLog = nullptr;
FLog* sysLog = nullptr;
FLog* serialTraceLog = nullptr;
FLog* tcpTraceLog = nullptr;
FLog* cstaTraceLog = nullptr;
FLogHook logHook = nullptr;
double (*FLog::failureClock)() = currentTime;

namespace {
// Calls of fileSize by any channel since the last real size check.
uint32_t sizeCheckCounter = 0;

// Whether standard error is the journal: systemd names the stream it connects in JOURNAL_STREAM
// as "device:inode". Looked at per write, since only rare operational lines come here.
bool stderrIsJournal() {
    const char* stream = getenv("JOURNAL_STREAM");
    const char* colon = stream ? strchr(stream, ':') : nullptr;
    if (!colon) return false;
    std::string device(stream, (size_t)(colon - stream));
    uint64_t deviceNumber = 0, inode = 0;
    struct stat info;
    return parseCheckedUnsigned(device.c_str(), 0, UINT64_MAX, &deviceNumber) &&
           parseCheckedUnsigned(colon + 1, 0, UINT64_MAX, &inode) && fstat(STDERR_FILENO, &info) == 0 &&
           (uint64_t)info.st_dev == deviceNumber && (uint64_t)info.st_ino == inode;
}

// The syslog priority of a message, by how it begins: errors and failed assertions 3, warnings 4,
// everything else 6 (informational).
char priorityOf(const std::string& text) {
    if (text.compare(0, 4, "(ERR") == 0 || text.compare(0, 18, "(ASSERTION FAILED)") == 0) return '3';
    if (text.compare(0, 4, "(WRN") == 0) return '4';
    return '6';
}

// A message for the journal: every line of it led by its priority ("<3>"), without the time stamp
// (the journal keeps its own), so that `journalctl -p warning` shows exactly the warnings and errors.
std::string journalText(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return std::string();
    std::string text((size_t)length + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize((size_t)length);
    std::string lead = std::string("<") + priorityOf(text) + ">";
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        out += lead + text.substr(start, next - start);
        start = next;
    }
    if (out.back() != '\n') out += '\n'; // a line of its own: the next message carries its own priority
    return out;
}
}

FLog::FLog(FMutableDictionary* settings, FString* fileKey, FString* enableKey)
    : _fileKey(FRetain(fileKey)),
      _enableKey(FRetain(enableKey)),
      _backupCounter(1),
      _settings(settings ? FRetain(settings) : new FMutableDictionary()),
      _unwritableFile(nullptr),
      _linesNotWritten(0),
      _lastFailureReport(0) {}

FLog::FLog(FMutableDictionary* settings, const char* fileKey, const char* enableKey)
    : FLog(settings, fileKey ? FString::stringWithCString(fileKey) : nullptr,
           enableKey ? FString::stringWithCString(enableKey) : nullptr) {}

FLog::FLog(FMutableDictionary* settings) : FLog(settings, (FString*)nullptr, (FString*)nullptr) {}

FLog::~FLog() {
    FClear(_fileKey);
    FClear(_enableKey);
    FClear(_settings);
    FClear(_unwritableFile);
}

FString* FLog::className() {
    return FString::stringWithCString("FLog");
}

FString* FLog::description() {
    return FString::stringWithFormat("Logfile: %s", FString::cString(path()));
}

int FLog::intSetting(const char* key, int fallback) {
    return intValueOf(_settings->objectForCStringKey(key), fallback);
}

bool FLog::willWrite() {
    if (!_enableKey) return true;
    FObject* enabled = _settings->objectForKey(_enableKey);
    return !enabled || intValueOf(enabled, 1) == 1;
}

bool FLog::logv(bool timeStamp, const char* format, va_list args) {
    if (!willWrite()) return true; // switched off counts as written
    if (logHook) {
        if (configurationInt("debugLevel", 0) > 9) {
            va_list copy;
            va_copy(copy, args);
            writeToFile(timeStamp, format, copy);
            va_end(copy);
        }
        FString* fileName = _fileKey ? dynamic_cast<FString*>(_settings->objectForKey(_fileKey)) : nullptr;
        va_list copy;
        va_copy(copy, args);
        int result = logHook(0, fileName ? fileName->cString() : "Unknown", format, copy);
        va_end(copy);
        return result == 0;
    }
    if (path()) return writeToFile(timeStamp, format, args);
    return writeToStderr(timeStamp, format, args);
}

bool FLog::writeTextToStream(void* stream, bool timeStamp, const char* format, va_list args) {
    std::string text = textOf(timeStamp, format, args);
    return fwrite(text.data(), 1, text.size(), static_cast<FILE*>(stream)) == text.size();
}

std::string FLog::textOf(bool timeStamp, const char* format, va_list args) {
    char stamp[48] = "";
    if (timeStamp) snprintf(stamp, sizeof(stamp), "%f: ", currentTime());
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(stamp);
    if (length <= 0) return text;
    size_t at = text.size();
    text.resize(at + (size_t)length + 1);
    vsnprintf(&text[at], (size_t)length + 1, format, args);
    text.resize(at + (size_t)length);
    return text;
}

bool FLog::writeToStderr(bool timeStamp, const char* format, va_list args) {
    if (stderrIsJournal()) {
        std::string text = journalText(format, args);
        bool written = fputs(text.c_str(), stderr) >= 0;
        fflush(stderr);
        return written;
    }
    bool ok = writeTextToStream(stderr, timeStamp, format, args);
    fflush(stderr);
    return ok;
}

bool FLog::writeToFile(bool timeStamp, const char* format, va_list args) {
    int maxSize = intSetting("logFileMaxSize", 100);
    FString* file = path();
    if (!file) return false;
    if (maxSize > 0 && sizeLimitReached(file, (int64_t)maxSize * 1024 - 1024)) rotate();
    int error = appendText(file, timeStamp, format, args);
    noteWriteResult(file, error);
    return error == 0;
}

bool FLog::sizeLimitReached(FString* file, int64_t threshold) {
    // Only the process's hundredth call looks at the file; the stand-in answer of the other
    // calls must not rotate a file whose threshold is 0 (a limit of 1 KiB).
    uint32_t size = fileSize(file);
    return sizeCheckCounter == 0 && (int64_t)size >= threshold;
}

int FLog::appendText(FString* file, bool timeStamp, const char* format, va_list args) {
    FILE* out = openFile(file->cString(), "a"); // opened and closed per text: nothing stays buffered
    if (!out) return errno ? errno : EIO;
    int error = writeTextToStream(out, timeStamp, format, args) ? 0 : (errno ? errno : EIO);
    // A full disk often shows only here, when the buffer goes out.
    if (fclose(out) != 0 && !error) error = errno ? errno : EIO;
    return error;
}

// A file that cannot be written is said once, then at most once a minute with the count of texts
// that did not reach it, and once when it takes texts again: a read-only or full log directory
// must not flood standard error (the journal) with one complaint per line.
void FLog::noteWriteResult(FString* file, int error) {
    if (error == 0) {
        if (!_unwritableFile) return;
        reportFailure("(WRN0032)Writing to file %s works again; lines not written since the last report: %u\n",
                      file->cString(), _linesNotWritten);
        FClear(_unwritableFile);
        return;
    }
    double now = failureClock();
    if (!_unwritableFile || !_unwritableFile->isEqual(file)) {
        FClear(_unwritableFile);
        _unwritableFile = FRetain(file);
        _linesNotWritten = 0;
        _lastFailureReport = now;
        reportFailure("(ERR0031)Could not write to file %s: %s. Check if directory exists and is writable.\n",
                      file->cString(), strerror(error));
        return;
    }
    _linesNotWritten++;
    // A clock set back starts the interval anew rather than silencing the reports.
    if (now >= _lastFailureReport && now - _lastFailureReport < kFailureReportInterval) return;
    reportFailure("(ERR0032)Still could not write to file %s: %s; lines not written since the last report: %u\n",
                  file->cString(), strerror(error), _linesNotWritten);
    _linesNotWritten = 0;
    _lastFailureReport = now;
}

// Reports go where operational messages go: through sysLog, unless this is sysLog (or there is no
// sysLog that writes), whose own trouble goes straight to standard error.
void FLog::reportFailure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (sysLog && sysLog != this && sysLog->willWrite()) sysLog->logv(true, format, args);
    else writeToStderr(true, format, args);
    va_end(args);
}

void FLog::rotate() {
    int maxBackups = intSetting("logFileMaxBackups", 1);
    FString* file = path();
    if (!file) return;
    if (maxBackups == 0) {
        removeFile(file);
        return;
    }
    if (_backupCounter == maxBackups) {
        removeFile(backupName(file, maxBackups));
        _backupCounter = 0;
    }
    for (int n = maxBackups; n >= 2; n--) renameFile(backupName(file, n - 1), backupName(file, n));
    renameFile(file, backupName(file, 1));
    if (++_backupCounter > maxBackups) _backupCounter = 1;
}

FMutableString* FLog::backupName(FString* path, int number) {
    FMutableString* name = FMutableString::mutableString();
    const char* text = path->cString();
    const char* dot = strrchr(text, '.');
    if (dot) {
        name->appendBytes(text, (uint32_t)(dot - text));
        name->appendString(FString::stringWithFormat("-last%d", number));
        name->appendCString(dot);
    } else {
        name->appendCString(text);
        name->appendString(FString::stringWithFormat("-last%d", number));
    }
    return name;
}

void FLog::removeFile(FString* path) {
    if (path) remove(path->cString());
}

void FLog::renameFile(FString* oldPath, FString* newPath) {
    if (oldPath && newPath) rename(oldPath->cString(), newPath->cString());
}

uint32_t FLog::fileSize(FString* path) {
    if (!path) return 0;
    // Only every hundredth call of the whole process looks at the file.
    if (++sizeCheckCounter < 100) return 1;
    sizeCheckCounter = 0;
    struct stat info;
    if (stat(path->cString(), &info) != 0) return 0;
    return (uint32_t)info.st_size;
}

FString* FLog::path() {
    if (!_fileKey) return nullptr;
    FString* fileName = dynamic_cast<FString*>(_settings->objectForKey(_fileKey));
    FString* directory = dynamic_cast<FString*>(_settings->objectForCStringKey("logDir"));
    if (!fileName || !directory) return nullptr;
    if (!directoryExists(directory)) {
        directory = dynamic_cast<FString*>(_settings->objectForCStringKey("binDir"));
        if (!directory) directory = FString::string();
    }
    return FString::stringWithFormat("%s/%s", directory->cString(), fileName->cString());
}

int FLog::debugLevel() {
    return intSetting("debugLevel", 0);
}

bool FLog::vlog(FLog* channel, int level, bool timeStamp, const char* format, va_list args) {
    if (!channel) return false;
    if (level != kAnyLevel && channel->debugLevel() < level) return false;
    return channel->logv(timeStamp, format, args);
}

// The body of every printf-style entry point: its arguments handed to FLog::vlog.
#define FLOG_FORWARD(channel, level, timeStamp, format)                 \
    va_list args;                                                       \
    va_start(args, format);                                             \
    bool ok = FLog::vlog(channel, level, timeStamp, format, args);      \
    va_end(args);                                                       \
    return ok

bool FLog::log(const char* format, ...) {
    FLOG_FORWARD(this, kAnyLevel, true, format);
}

bool FLog::logRaw(const char* format, ...) {
    FLOG_FORWARD(this, kAnyLevel, false, format);
}

bool FLog::logLevel(int level, const char* format, ...) {
    FLOG_FORWARD(this, level, true, format);
}

bool FLog::logLevelRaw(int level, const char* format, ...) {
    FLOG_FORWARD(this, level, false, format);
}

FSysLog::FSysLog(FMutableDictionary* settings) : FLog(settings, "sysLogFile", "sysLogEnabled") {}

FString* FSysLog::className() {
    return FString::stringWithCString("FSysLog");
}

bool FSysLog::writeToFile(bool timeStamp, const char* format, va_list args) {
    va_list echo;
    va_copy(echo, args);
    // Every operational message also goes to stderr, once: a text the file does not take is kept
    // there already, and a second copy would only make the journal show it twice.
    writeToStderr(timeStamp, format, echo);
    va_end(echo);
    int maxSize = intSetting("logFileMaxSize", 100);
    FString* file = path();
    if (!file) return false;
    if (maxSize > 0 && sizeLimitReached(file, (int64_t)maxSize * 1024)) rotate();
    int error = appendText(file, timeStamp, format, args);
    noteWriteResult(file, error);
    return error == 0;
}

bool logEnabled(FLog* channel) {
    return channel && channel->willWrite();
}

bool logTo(FLog* channel, const char* format, ...) {
    FLOG_FORWARD(channel, FLog::kAnyLevel, true, format);
}

bool logRawTo(FLog* channel, const char* format, ...) {
    FLOG_FORWARD(channel, FLog::kAnyLevel, false, format);
}

bool logLevelTo(FLog* channel, int level, const char* format, ...) {
    FLOG_FORWARD(channel, level, true, format);
}

void appendToFile(FString* path, const char* format, ...) {
    if (!path) return;
    FILE* out = openFile(path->cString(), "a");
    if (!out) return;
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    fclose(out);
}
