#include "config/FLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "config/FConfig.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"

FLog* errorLog = nullptr;
FLog* sysLog = nullptr;
FLog* serialTraceLog = nullptr;
FLog* tcpTraceLog = nullptr;
FLogHook logHook = nullptr;

namespace {
// Calls of fileSize by any channel since the last real size check.
uint32_t sizeCheckCounter = 0;
}

FLog::FLog(FMutableDictionary* settings, FString* fileKey, FString* enableKey)
    : _fileKey(FRetain(fileKey)),
      _enableKey(FRetain(enableKey)),
      _backupCounter(1),
      _settings(settings ? FRetain(settings) : new FMutableDictionary()) {}

FLog::FLog(FMutableDictionary* settings, const char* fileKey, const char* enableKey)
    : FLog(settings, fileKey ? FString::stringWithCString(fileKey) : nullptr,
           enableKey ? FString::stringWithCString(enableKey) : nullptr) {}

FLog::FLog(FMutableDictionary* settings) : FLog(settings, (FString*)nullptr, (FString*)nullptr) {}

FLog::~FLog() {
    FClear(_fileKey);
    FClear(_enableKey);
    FClear(_settings);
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
    FILE* out = static_cast<FILE*>(stream);
    bool ok = true;
    if (timeStamp && fprintf(out, "%f: ", currentTime()) < 0) ok = false;
    if (vfprintf(out, format, args) < 0) ok = false;
    return ok;
}

bool FLog::writeToStderr(bool timeStamp, const char* format, va_list args) {
    bool ok = writeTextToStream(stderr, timeStamp, format, args);
    fflush(stderr);
    return ok;
}

bool FLog::writeToFile(bool timeStamp, const char* format, va_list args) {
    int maxSize = intSetting("logFileMaxSize", 100);
    FString* file = path();
    if (!file) return false;
    if (maxSize > 0 && sizeLimitReached(file, (int64_t)maxSize * 1024 - 1024)) rotate();
    int written = appendText(file, timeStamp, format, args);
    if (written < 0) {
        fprintf(stderr, "ERROR: Could not write to file %s. Check if directory exists and is writable.\n",
                file->cString());
    }
    return written > 0;
}

bool FLog::sizeLimitReached(FString* file, int64_t threshold) {
    // Only the process's hundredth call looks at the file; the stand-in answer of the other
    // calls must not rotate a file whose threshold is 0 (a limit of 1 KiB).
    uint32_t size = fileSize(file);
    return sizeCheckCounter == 0 && (int64_t)size >= threshold;
}

int FLog::appendText(FString* file, bool timeStamp, const char* format, va_list args) {
    FILE* out = openFile(file->cString(), "a"); // opened and closed per text: nothing stays buffered
    if (!out) return -1;
    bool ok = writeTextToStream(out, timeStamp, format, args);
    if (fclose(out) != 0) ok = false;
    return ok ? 1 : 0;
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

bool FLog::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = logv(true, format, args);
    va_end(args);
    return ok;
}

bool FLog::logRaw(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = logv(false, format, args);
    va_end(args);
    return ok;
}

bool FLog::logLevel(int level, const char* format, ...) {
    if (debugLevel() < level) return false;
    va_list args;
    va_start(args, format);
    bool ok = logv(true, format, args);
    va_end(args);
    return ok;
}

bool FLog::logLevelRaw(int level, const char* format, ...) {
    if (debugLevel() < level) return false;
    va_list args;
    va_start(args, format);
    bool ok = logv(false, format, args);
    va_end(args);
    return ok;
}

FSysLog::FSysLog(FMutableDictionary* settings) : FLog(settings, "sysLogFile", "sysLogEnabled") {}

FString* FSysLog::className() {
    return FString::stringWithCString("FSysLog");
}

bool FSysLog::writeToFile(bool timeStamp, const char* format, va_list args) {
    va_list echo;
    va_copy(echo, args);
    writeToStderr(timeStamp, format, echo); // every operational message also goes to stderr
    va_end(echo);
    int maxSize = intSetting("logFileMaxSize", 100);
    FString* file = path();
    if (!file) return false;
    if (maxSize > 0 && sizeLimitReached(file, (int64_t)maxSize * 1024)) rotate();
    va_list text;
    va_copy(text, args);
    int written = appendText(file, timeStamp, format, text);
    va_end(text);
    if (written < 0) writeToStderr(timeStamp, format, args); // the text is not lost: stderr again
    return written > 0;
}

bool logEnabled(FLog* channel) {
    return channel && channel->willWrite();
}

bool logTo(FLog* channel, const char* format, ...) {
    if (!channel) return false;
    va_list args;
    va_start(args, format);
    bool ok = channel->logv(true, format, args);
    va_end(args);
    return ok;
}

bool logRawTo(FLog* channel, const char* format, ...) {
    if (!channel) return false;
    va_list args;
    va_start(args, format);
    bool ok = channel->logv(false, format, args);
    va_end(args);
    return ok;
}

bool logLevelTo(FLog* channel, int level, const char* format, ...) {
    if (!channel || channel->debugLevel() < level) return false;
    va_list args;
    va_start(args, format);
    bool ok = channel->logv(true, format, args);
    va_end(args);
    return ok;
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
