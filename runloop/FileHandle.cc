#include "runloop/FileHandle.h"

#include <unistd.h>

#include "foundation/FArray.h"
#include "foundation/FString.h"
#include "runloop/FdEventLoop.h"

FileHandle::FileHandle(FObject* processor)
    : _isSelectWrite(false),
      _isSelectRead(false),
      _registered(false),
      _fd(-1),
      _processor(FRetain(processor)),
      _closeOnDealloc(true) {}

FileHandle::~FileHandle() {
    close();
    FClear(_processor);
}

FString* FileHandle::className() {
    return FString::stringWithCString("FileHandle");
}

int FileHandle::registerWithLoop() {
    if (_fd < 0) {
        _isSelectRead = _isSelectWrite = false;
        return -3;
    }
    if (!_registered) {
        _registered = true;
        FdEventLoop::fileHandleList()->addObject(this); // the list retains it
    }
    return 0;
}

void FileHandle::close() {
    if (_fd >= 0 && _closeOnDealloc) ::close(_fd);
    _fd = -1;
}

void FileHandle::processSelect(int, bool, bool) {}
