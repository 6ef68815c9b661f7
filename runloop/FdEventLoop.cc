#include "runloop/FdEventLoop.h"

#include <cerrno>
#include <fcntl.h>
#include <time.h>

#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FClock.h"
#include "foundation/FString.h"
#include "runloop/FLoopHost.h"
#include "runloop/FTimer.h"
#include "runloop/FileHandle.h"

namespace {
FMutableArray* watchedFileHandles = nullptr; // FileHandle objects the loop scans; retained

// What poll() reports that counts as readable, and as writable (as select() counted them).
const short kReadableFindings = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
const short kWritableFindings = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;

// What a registration asks the wait for, by the descriptor's access mode: a write-only
// descriptor is never watched for reading, a read-only one never for writing. An unknown mode
// (the descriptor was not open when it was registered) asks for both; the wait then reports it
// not open.
short wishes(int accessMode, bool wantRead, bool wantWrite, bool wantHangUp = false) {
    short events = 0;
    if (wantRead && accessMode != O_WRONLY) events |= POLLIN;
    if (wantWrite && accessMode != O_RDONLY) events |= POLLOUT;
    if (wantHangUp) events |= POLLRDHUP;
    return events;
}

// What poll() reports when the peer has ended the connection, or the descriptor hung up or failed.
const short kHangUpFindings = POLLRDHUP | POLLHUP | POLLERR;

// Whether the wait found a descriptor readable, or writable, for a watcher that asks for it now:
// the descriptor may be watched for more on behalf of another watcher of it.
bool foundReadable(bool wanted, short watched, short found) {
    return wanted && (watched & POLLIN) && (found & kReadableFindings);
}

bool foundWritable(bool wanted, short watched, short found) {
    return wanted && (watched & POLLOUT) && (found & kWritableFindings);
}

// What the wait found for a registration, by what it asks for: readable when asked (or, with
// hang-up wishes, when the peer has gone) and writable when asked. False when neither.
bool registrationFound(const FDProcItem* item, short watched, short found, bool& writable, bool& readable) {
    readable = foundReadable(item->wantRead(), watched, found) || (item->wantHangUp() && (found & kHangUpFindings));
    writable = foundWritable(item->wantWrite(), watched, found);
    return readable || writable;
}

// Position of this very object in a list (not of an equal one: two file handles with the same
// descriptor and processor are equal); -1 when it is not there.
int32_t indexOfIdentical(FArray* list, FObject* object) {
    for (uint32_t i = 0; i < list->count(); i++) {
        if (list->objectAtIndex(i) == object) return (int32_t)i;
    }
    return -1;
}

void reportNotOpen(int fd) {
    logTo(errorLog, "(ASSERTION FAILED)FdEventLoop::pollDescriptors: descriptor %d is not open, its registration "
                    "is dropped\n", fd);
}
}

FDProcItem::FDProcItem(int fd, FDCallback callback, FObject* object, int32_t tag, bool wantWrite, bool wantRead,
                       int accessMode, bool wantHangUp)
    : _fd(fd),
      _callback(callback),
      _object(object),
      _tag(tag),
      _wantWrite(wantWrite),
      _wantRead(wantRead),
      _accessMode(accessMode),
      _wantHangUp(wantHangUp) {}

FdEventLoop::FdEventLoop() : _descriptors(new FMutableArray()), _reportingFd(-1) {}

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

void FdEventLoop::addDescriptor(int fd, FDCallback callback, FObject* object, int32_t tag, bool wantWrite,
                                bool wantRead, bool wantHangUp) {
    dropRegistration(fd);
    FDProcItem* item = new FDProcItem(fd, callback, object, tag, wantWrite, wantRead, accessModeOf(fd), wantHangUp);
    _descriptors->addObject(item);
    item->release(); // the array holds it
}

void FdEventLoop::removeDescriptor(int fd) {
    dropRegistration(fd);
    // A callback that ends its own registration is asking for one report at a time and registers
    // the same open descriptor again; every other removal may be followed by a close, after
    // which the number can name another file.
    if (fd != _reportingFd) forgetAccessMode(fd);
}

void FdEventLoop::dropRegistration(int fd) {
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
    return registrationOf(fd) != nullptr;
}

const FDProcItem* FdEventLoop::registrationOf(int fd) const {
    for (uint32_t i = 0; i < _descriptors->count(); i++) {
        FDProcItem* item = static_cast<FDProcItem*>(_descriptors->objectAtIndex(i));
        if (item->fd() == fd) return item;
    }
    return nullptr;
}

int FdEventLoop::accessModeOf(int fd) {
    if (fd < 0) return -1;
    if ((size_t)fd < _accessModes.size() && _accessModes[fd] >= 0) return _accessModes[fd];
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    if ((size_t)fd >= _accessModes.size()) _accessModes.resize((size_t)fd + 1, -1);
    _accessModes[fd] = (int8_t)(flags & O_ACCMODE);
    return _accessModes[fd];
}

void FdEventLoop::forgetAccessMode(int fd) {
    if (fd >= 0 && (size_t)fd < _accessModes.size()) _accessModes[fd] = -1;
}

void FdEventLoop::watch(int fd, short events) {
    if (fd < 0 || events == 0) return;
    if ((size_t)fd >= _slotOfFd.size()) _slotOfFd.resize((size_t)fd + 1, -1);
    if (_slotOfFd[fd] >= 0) {
        _waitSet[_slotOfFd[fd]].events |= events;
        return;
    }
    _slotOfFd[fd] = (int32_t)_waitSet.size();
    _waitSet.push_back(pollfd{fd, events, 0});
}

short FdEventLoop::watchedFor(int fd) const {
    if (fd < 0 || (size_t)fd >= _slotOfFd.size() || _slotOfFd[fd] < 0) return 0;
    return _waitSet[_slotOfFd[fd]].events;
}

short FdEventLoop::reported(int fd) const {
    if (fd < 0 || (size_t)fd >= _slotOfFd.size() || _slotOfFd[fd] < 0) return 0;
    return _waitSet[_slotOfFd[fd]].revents;
}

void FdEventLoop::clearWaitSet() {
    for (const pollfd& entry : _waitSet) _slotOfFd[entry.fd] = -1;
    _waitSet.clear();
}

void FdEventLoop::pollDescriptors(int mode) {
    // 1. The wait ends when the first timer is due; a due timer costs at most 1 ms.
    double timeout = -1;
    FTimerQueue* timers = FLoopHost::currentTimerQueue();
    if (timers && timers->firstTimer()) {
        double due = timers->firstTimer()->fireTime() - steadyTime();
        timeout = due > 0 ? due : 0.001;
    }
    // 2. Due timers post their events.
    if (timers) timers->fireDueTimers();

    // 3. The wait set, from what the registrations ask and the access modes known since they
    // were made: nothing is asked of a descriptor before the wait.
    clearWaitSet();
    for (uint32_t i = 0; i < _descriptors->count(); i++) {
        FDProcItem* item = static_cast<FDProcItem*>(_descriptors->objectAtIndex(i));
        watch(item->fd(), wishes(item->accessMode(), item->wantRead(), item->wantWrite(), item->wantHangUp()));
    }
    FMutableArray* handles = fileHandleList();
    for (uint32_t i = 0; i < handles->count();) {
        FileHandle* handle = static_cast<FileHandle*>(handles->objectAtIndex(i));
        int fd = handle->fileDescriptor();
        if (fd < 0) {
            handles->removeObjectAtIndex(i); // the index stays on the next handle
            continue;
        }
        watch(fd, wishes(handle->accessMode(), handle->isSelectRead(), handle->isSelectWrite()));
        i++;
    }

    // 4. The time value: whole seconds and microseconds of the timeout, or the mode's own.
    struct timespec wait;
    struct timespec* waitPointer = &wait;
    if (mode == POLL_SHORT) {
        wait.tv_sec = 0;
        wait.tv_nsec = 10000 * 1000L;
    } else if (mode == POLL_NO_WAIT) {
        wait.tv_sec = 0;
        wait.tv_nsec = 0;
    } else if (timeout < 0) {
        waitPointer = nullptr; // no timer: wait without a time limit
    } else {
        wait.tv_sec = (time_t)timeout;
        wait.tv_nsec = (long)((timeout - (double)wait.tv_sec) * 1000000.0) * 1000L;
    }

    // 5. Wait; a time-out or an error (an interrupting signal included) dispatches nothing. A
    // descriptor that is not open is reported as such and does not make the wait fail.
    if (ppoll(_waitSet.data(), (nfds_t)_waitSet.size(), waitPointer, nullptr) <= 0) {
        clearWaitSet();
        return;
    }

    // 6. Dispatch.
    dispatch();
}

void FdEventLoop::dispatch() {
    // The pass's list is its own (its storage is kept for the next), and holds what the wait
    // reported, so that even a callback that waits again cannot pull either away.
    std::vector<Readiness> pass;
    pass.swap(_ready);
    pass.clear();
    takeRegistrations(pass);
    takeFileHandles(pass);
    clearWaitSet();
    for (const Readiness& ready : pass) {
        if (ready.item) callRegistration(ready);
        else callFileHandle(ready);
    }
    // The pass's ownerships end here; what a callback let go of may be destroyed now.
    for (const Readiness& ready : pass) {
        FRelease(ready.item);
        FRelease(ready.handle);
        FRelease(ready.object);
    }
    pass.clear();
    _ready.swap(pass);
}

void FdEventLoop::takeRegistrations(std::vector<Readiness>& pass) {
    for (uint32_t i = 0; i < _descriptors->count(); i++) {
        FDProcItem* item = static_cast<FDProcItem*>(_descriptors->objectAtIndex(i));
        int fd = item->fd();
        short watched = watchedFor(fd);
        short found = reported(fd);
        bool notOpen = (found & POLLNVAL) != 0;
        bool writable, readable;
        if (!registrationFound(item, watched, found, writable, readable) && !notOpen) continue;
        // Both retained for the pass; the object only for a callback that may run: a registration
        // whose descriptor is not open may have outlived its object.
        pass.push_back(Readiness{FRetain(item), nullptr, notOpen ? nullptr : FRetain(item->object()), fd, watched,
                                 found});
    }
}

void FdEventLoop::takeFileHandles(std::vector<Readiness>& pass) {
    // Every handle hears what the wait found for its descriptor, ready or not; retained for the pass.
    FMutableArray* handles = fileHandleList();
    for (uint32_t i = 0; i < handles->count(); i++) {
        FileHandle* handle = static_cast<FileHandle*>(handles->objectAtIndex(i));
        int fd = handle->fileDescriptor();
        pass.push_back(Readiness{nullptr, FRetain(handle), nullptr, fd, watchedFor(fd), reported(fd)});
    }
}

void FdEventLoop::callRegistration(const Readiness& ready) {
    FDProcItem* item = ready.item;
    // Removed, or replaced by a new registration of its descriptor, by an earlier callback.
    int32_t index = indexOfIdentical(_descriptors, item);
    if (index < 0) return;
    if (ready.found & POLLNVAL) {
        // Closed without its registration being removed: the number may be reused at any time, so
        // the registration goes.
        reportNotOpen(ready.fd);
        _descriptors->removeObjectAtIndex((uint32_t)index);
        forgetAccessMode(ready.fd);
        return;
    }
    // A registration's wishes change only by replacing it; they are matched again all the same.
    bool writable, readable;
    if (!registrationFound(item, ready.watched, ready.found, writable, readable)) return;
    int outer = _reportingFd; // a callback that waits again reports within another's report
    _reportingFd = ready.fd;
    item->callback()(ready.fd, ready.object, writable, readable);
    _reportingFd = outer;
}

void FdEventLoop::callFileHandle(const Readiness& ready) {
    FileHandle* handle = ready.handle;
    FMutableArray* handles = fileHandleList();
    // Dropped from the list by an earlier callback.
    int32_t index = indexOfIdentical(handles, handle);
    if (index < 0) return;
    // Its descriptor closed or changed by an earlier callback: what the wait found is another's.
    int fd = handle->fileDescriptor();
    if (fd != ready.fd) {
        if (fd < 0) handles->removeObjectAtIndex((uint32_t)index);
        return;
    }
    if (ready.found & POLLNVAL) {
        reportNotOpen(fd);
        handle->leftLoop();
        handles->removeObjectAtIndex((uint32_t)index);
        return;
    }
    handle->processSelect(fd, foundWritable(handle->isSelectWrite(), ready.watched, ready.found),
                          foundReadable(handle->isSelectRead(), ready.watched, ready.found));
    if (handle->fileDescriptor() >= 0) return;
    index = indexOfIdentical(handles, handle); // the callback may have changed the list
    if (index >= 0) handles->removeObjectAtIndex((uint32_t)index);
}
