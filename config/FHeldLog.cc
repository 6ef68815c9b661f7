/*
 * Appends log texts through one descriptor that lives on from text to text. writeToFile asks path
 * for the name, drops the descriptor when the name or the file behind it has changed, rotates by
 * size, reopens if nothing is held, and writes. path and writeToFile share _checkFile: a fresh
 * look sets it, and the next text acts on it and clears it.
 */
#include "config/FHeldLog.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FClock.h"
#include "foundation/FString.h"

FHeldLog::FHeldLog(FMutableDictionary* settings, const char* fileKey, const char* enableKey)
    : FLog(settings, fileKey, enableKey), _fd(-1), _outPath(nullptr), _outSize(0), _path(nullptr),
      _looked(false), _checkFile(false), _textsSinceLook(0), _lastLook(0) {}

FHeldLog::~FHeldLog() {
    closeHeld();
    FClear(_path);
}

FString* FHeldLog::className() {
    return FString::stringWithCString("FHeldLog");
}

// logv asks for the path and writeToFile asks again, so such a text counts twice: 99 uses after a
// look get the kept path and the 100th looks again, after about 50 texts.
bool FHeldLog::recheckDue() {
    double now = currentTime();
    // A clock set back looks at once rather than never again.
    if (_looked && ++_textsSinceLook < kRecheckTexts && now >= _lastLook && now - _lastLook < kRecheckSeconds) {
        return false;
    }
    _looked = true;
    _textsSinceLook = 0;
    _lastLook = now;
    return true;
}

FString* FHeldLog::path() {
    if (recheckDue()) {
        FClear(_path);
        _path = FRetain(FLog::path());
        _checkFile = true;
    }
    return _path ? static_cast<FString*>(FRetain(_path)->autorelease()) : nullptr; // outlives a later look
}

// A failed stat counts as replaced, so a removed file is created again by openHeld.
bool FHeldLog::fileReplaced() {
    struct stat named;
    struct stat held;
    if (stat(_outPath->cString(), &named) != 0 || fstat(_fd, &held) != 0) return true;
    return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

// _fd and _outPath are set together on success. Starting from the file's present size makes older
// content count towards rotation.
int FHeldLog::openHeld(FString* file) {
    _fd = open(file->cString(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666); // the umask decides, as for fopen
    if (_fd < 0) return errno ? errno : EIO;
    struct stat info;
    _outSize = fstat(_fd, &info) == 0 ? (uint64_t)info.st_size : 0;
    _outPath = FRetain(file);
    return 0;
}

void FHeldLog::closeHeld() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
    FClear(_outPath);
}

bool FHeldLog::writeToFile(bool timeStamp, const char* format, va_list args) {
    FString* file = path();
    if (!file) return false;
    if (_fd >= 0 && (!file->isEqual(_outPath) || (_checkFile && fileReplaced()))) closeHeld();
    _checkFile = false;
    int maxSize = intSetting("logFileMaxSize", 100); // KiB
    if (_fd >= 0 && maxSize > 0 && _outSize >= (uint64_t)maxSize * 1024 - 1024) {
        // Closed first because a descriptor follows its file through a rename: left open, it would
        // go on filling the backup.
        closeHeld();
        rotate();
    }
    int error = _fd >= 0 ? 0 : openHeld(file);
    if (!error) {
        // One write per text, out as its message passes: a reader following the file sees each
        // line whole and at once.
        std::string text = textOf(timeStamp, format, args);
        ssize_t written = write(_fd, text.data(), text.size());
        if (written > 0) _outSize += (uint64_t)written;
        if (written != (ssize_t)text.size()) error = written < 0 && errno ? errno : EIO;
        if (error) closeHeld(); // opened anew for the next text
    }
    noteWriteResult(file, error);
    return error == 0;
}
