#include "runloop/FdEventLoop.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>

#include "app/FApplication.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FClock.h"
#include "foundation/FString.h"
#include "runloop/FileHandle.h"
#include "runloop/FTimer.h"

namespace {
FMutableArray* watchedFileHandles = nullptr; // FileHandle objects the loop scans; retained

// Access mode of a descriptor, or -1 when it is not open. A closed descriptor must never reach
// select(), which would then fail on every turn and keep the loop from ever waiting.
int accessMode(int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return -1;
    int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : (flags & O_ACCMODE);
}

bool inSet(int fd, fd_set* set) {
    return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, set);
}
}

FDProcItem::FDProcItem(int fd, FDCallback callback, FObject* object, int32_t tag, bool wantWrite)
    : _fd(fd), _callback(callback), _object(object), _tag(tag), _wantWrite(wantWrite) {}

FdEventLoop::FdEventLoop() : _descriptors(new FMutableArray()) {}

FdEventLoop::~FdEventLoop() {
    FClear(_descriptors);
}

FString* FdEventLoop::className() {
    return FString::stringWithCString("FdEventLoop");
}

FMutableArray* FdEventLoop::fileHandleList() {
    if (!watchedFileHandles) watchedFileHandles = new FMutableArray(); // kept for the process
    return watchedFileHandles;
}

void FdEventLoop::removeAllFileHandles() {
    fileHandleList()->removeAllObjects();
}

void FdEventLoop::waitForEvents() {
    pollDescriptors(POLL_BLOCK);
}

void FdEventLoop::addDescriptor(int fd, FDCallback callback, FObject* object, int32_t tag, bool wantWrite) {
    removeDescriptor(fd);
    FDProcItem* item = new FDProcItem(fd, callback, object, tag, wantWrite);
    _descriptors->addObject(item);
    item->release(); // the array holds it
}

void FdEventLoop::removeDescriptor(int fd) {
    for (uint32_t i = 0; i < _descriptors->count(); i++) {
        if (static_cast<FDProcItem*>(_descriptors->objectAtIndex(i))->fd() == fd) {
            _descriptors->removeObjectAtIndex(i);
            return;
        }
    }
}

uint32_t FdEventLoop::descriptorCount() const {
    return _descriptors->count();
}

bool FdEventLoop::isDescriptorRegistered(int fd) const {
    for (uint32_t i = 0; i < _descriptors->count(); i++) {
        if (static_cast<FDProcItem*>(_descriptors->objectAtIndex(i))->fd() == fd) return true;
    }
    return false;
}

void FdEventLoop::pollDescriptors(int mode) {
    // 1. The wait ends when the first timer is due; a due timer costs at most 1 ms.
    double timeout = -1;
    FTimerQueue* timers = theApplication ? theApplication->timerQueue() : nullptr;
    if (timers && timers->firstTimer()) {
        double due = timers->firstTimer()->fireTime() - currentTime();
        timeout = due > 0 ? due : 0.001;
    }
    // 2. Due timers post their events.
    if (timers) timers->fireDueTimers();

    // 3. Descriptor sets.
    fd_set readSet, writeSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    int highest = -1;
    for (uint32_t i = 0; i < _descriptors->count(); i++) {
        FDProcItem* item = static_cast<FDProcItem*>(_descriptors->objectAtIndex(i));
        int access = accessMode(item->fd());
        if (access < 0) continue;
        if (access != O_WRONLY) FD_SET(item->fd(), &readSet);
        if (item->wantWrite() && (access == O_WRONLY || access == O_RDWR)) FD_SET(item->fd(), &writeSet);
        if (item->fd() > highest) highest = item->fd();
    }
    FMutableArray* handles = fileHandleList();
    for (uint32_t i = 0; i < handles->count();) {
        FileHandle* handle = static_cast<FileHandle*>(handles->objectAtIndex(i));
        int fd = handle->fileDescriptor();
        if (fd < 0) {
            handles->removeObjectAtIndex(i); // the index stays on the next handle
            continue;
        }
        int access = accessMode(fd);
        if (access >= 0) {
            if (handle->isSelectRead() && access != O_WRONLY) FD_SET(fd, &readSet);
            if (handle->isSelectWrite() && (access == O_WRONLY || access == O_RDWR)) FD_SET(fd, &writeSet);
            if (fd > highest) highest = fd;
        }
        i++;
    }

    // 4. The time value.
    struct timeval wait;
    struct timeval* waitPointer = &wait;
    if (mode == POLL_SHORT) {
        wait.tv_sec = 0;
        wait.tv_usec = 10000;
    } else if (mode == POLL_NO_WAIT) {
        wait.tv_sec = 0;
        wait.tv_usec = 0;
    } else if (timeout < 0) {
        waitPointer = nullptr; // no timer: wait without a time limit
    } else {
        wait.tv_sec = (time_t)timeout;
        wait.tv_usec = (suseconds_t)((timeout - (double)wait.tv_sec) * 1000000.0);
    }

    // 5. Wait; a time-out or an error (an interrupting signal included) dispatches nothing.
    if (select(highest + 1, &readSet, &writeSet, nullptr, waitPointer) <= 0) return;

    // 6. Dispatch from a copy, so that callbacks may add and remove registrations.
    FArray* snapshot = FArray::arrayWithArray(_descriptors);
    for (uint32_t i = 0; i < snapshot->count(); i++) {
        FDProcItem* item = static_cast<FDProcItem*>(snapshot->objectAtIndex(i));
        bool writable = inSet(item->fd(), &writeSet);
        bool readable = inSet(item->fd(), &readSet);
        if (writable || readable) item->callback()(item->fd(), item->object(), writable, readable);
    }
    for (uint32_t i = 0; i < handles->count();) {
        FileHandle* handle = static_cast<FileHandle*>(handles->objectAtIndex(i));
        int fd = handle->fileDescriptor();
        handle->processSelect(fd, inSet(fd, &writeSet), inSet(fd, &readSet));
        if (handle->fileDescriptor() < 0) handles->removeObjectAtIndex(i);
        else i++;
    }
}
