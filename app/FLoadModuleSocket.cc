/*
 * Lets a loadable module have the event loop watch descriptors for it and calls the module back
 * when one is ready. A request creates or reuses one wrapper per descriptor, kept in the module's
 * own list, and registers it with the loop. Readiness clears the request and posts an event to the
 * module; moduleDeliverDescriptor then finds the wrapper again and calls the stored callback.
 * Since an event can still be waiting when a registration ends, removal clears waiting events
 * before it takes the wrapper apart.
 */
#include "app/FLoadModuleSocket.h"

#include <fcntl.h>

#include "app/FApplication.h"
#include "app/FLoadModule.h"
#include "app/FModuleInterface.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"

// The module is passed to the base class as the processor, and forgetWrapper later clears it. Each
// negative number is stored as -1, so "no descriptor" has a single value.
FLoadModuleSocket::FLoadModuleSocket(FLoadModule* module, int fd) : FileHandle(module), _userInfo(nullptr) {
    setCloseOnDealloc(false); // the host never closes a module's descriptor
    _fd = fd < 0 ? -1 : fd;
}

FLoadModuleSocket::~FLoadModuleSocket() {
    FClear(_userInfo);
}

FString* FLoadModuleSocket::className() {
    return FString::stringWithCString("FLoadModuleSocket");
}

void FLoadModuleSocket::handleReadable() {
    // Clearing the flag before posting makes a request good for one event. A module that wants
    // more data has to ask again, usually from its callback.
    _isSelectRead = false;
    postEvent(SOCKET_NOTIFY, this);
}

void FLoadModuleSocket::handleWritable() {
    _isSelectWrite = false;
    postEvent(SOCKET_NOTIFY, this); // writability reaches the module the same way as data
}

int FLoadModuleSocket::watchForRead() {
    _isSelectRead = true;
    return registerWithLoop();
}

int FLoadModuleSocket::watchForWrite() {
    _isSelectWrite = true;
    return registerWithLoop();
}

void FLoadModuleSocket::setUserInfo(FMutableDictionary* userInfo) {
    FAssign(_userInfo, userInfo);
}

namespace {

// The module's wrapper of a descriptor; null when the module registered none for it.
FLoadModuleSocket* wrapperForDescriptor(FLoadModule* module, int fd) {
    // A wrapper without a descriptor holds -1, so a lookup of -1 must not get as far as the
    // comparison and match it.
    if (fd < 0) return nullptr;
    FMutableArray* sockets = module->sockets();
    for (uint32_t i = 0; i < sockets->count(); i++) {
        FLoadModuleSocket* socket = static_cast<FLoadModuleSocket*>(sockets->objectAtIndex(i));
        if (socket->fileDescriptor() == fd) return socket;
    }
    return nullptr;
}

// A descriptor the loop can watch: an open one, whatever its number. One that is not open would
// be accepted and then never reported.
bool usableDescriptor(int fd) {
    // F_GETFL only reads the status flags, so the probe leaves the module's descriptor unchanged.
    // For a number that is not open, fcntl returns -1 and the request is refused.
    return fd >= 0 && fcntl(fd, F_GETFL) >= 0;
}

// Ends a registration: nothing is delivered for it any more, and the wrapper no longer holds
// the module.
void forgetWrapper(FLoadModule* module, FLoadModuleSocket* socket) {
    // The module's list may hold the last reference. This extra one keeps the wrapper alive
    // through the removal below until the final release.
    socket->retain();
    FEventLoop* loop = theApplication ? theApplication->eventLoop() : nullptr;
    if (loop) loop->removeMatchingEvents(module, SOCKET_NOTIFY, socket); // reported, not yet handed over
    socket->forgetFileDescriptor(); // the loop drops it from its list; the descriptor stays open
    socket->setUserInfo(nullptr);
    socket->setProcessor(nullptr);
    int index = indexOfIdentical(module->sockets(), socket);
    if (index >= 0) module->sockets()->removeObjectAtIndex((uint32_t)index);
    socket->release();
}

// Serves both directions. A descriptor has one wrapper, and that wrapper has one callback and one
// user pointer: asking for read on fd 7 and then for write on fd 7 keeps a single wrapper, and the
// second call's callback and userdata then apply to both directions.
int addDescriptor(void* handle, int fd, void* userdata, qv_fd_callback callback, bool forWrite) {
    FLoadModule* module = moduleForHandleChecked(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    const char* function = forWrite ? "add_fd_for_write" : "add_fd_for_read";
    if (!usableDescriptor(fd)) {
        module->recordError(QV_ERR_INVALID_FD, "%s : %s fd %d in %s", "Invalid file descriptor", function, fd,
                            FString::cString(module->name()));
        return QV_ERR_INVALID_FD;
    }
    FLoadModuleSocket* socket = wrapperForDescriptor(module, fd);
    // Remembered so that a failure further down removes only a wrapper made by this call; one from
    // an earlier request stays registered.
    bool created = !socket;
    if (created) {
        socket = new FLoadModuleSocket(module, fd);
        module->sockets()->addObject(socket);
        socket->release(); // the module's list holds it
    }
    FMutableDictionary* info = FDictionary::mutableDictionary();
    // Without a callback the key stays absent, and moduleDeliverDescriptor logs that when the
    // event arrives instead of calling through null.
    if (callback) info->setObjectForCStringKey(FVoid::voidWithPointer(reinterpret_cast<void*>(callback)), "callback");
    info->setObjectForCStringKey(FVoid::voidWithPointer(userdata), "userdata");
    socket->setUserInfo(info);
    // The callback data is stored before the watch starts, so an event from this request finds it
    // in place.
    int result = forWrite ? socket->watchForWrite() : socket->watchForRead();
    if (result != 0) {
        if (created) forgetWrapper(module, socket); // a failed request leaves no wrapper behind
        module->recordError(QV_ERR_INVALID_FD, "%s : %s fd %d in %s", "Invalid file descriptor", function, fd,
                            FString::cString(module->name()));
        return QV_ERR_INVALID_FD;
    }
    return QV_OK;
}

} // namespace

int hostAddFdForRead(void* handle, int fd, void* userdata, qv_fd_callback callback) {
    return addDescriptor(handle, fd, userdata, callback, false);
}

int hostAddFdForWrite(void* handle, int fd, void* userdata, qv_fd_callback callback) {
    return addDescriptor(handle, fd, userdata, callback, true);
}

// Ends read and write watching together, because both share the wrapper. A descriptor the module
// never registered, or has already removed, is recorded as an error on the module.
int hostRemoveFd(void* handle, int fd) {
    FLoadModule* module = moduleForHandleChecked(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    FLoadModuleSocket* socket = wrapperForDescriptor(module, fd);
    if (!socket) {
        module->recordError(QV_ERR_INVALID_FD, "%s : remove fd %d in %s", "Invalid file descriptor", fd,
                            FString::cString(module->name()));
        return QV_ERR_INVALID_FD;
    }
    forgetWrapper(module, socket);
    return QV_OK;
}

// Runs when a readiness event reaches the module. The object is checked by type and then looked up
// by descriptor number in the module's list, so an event without a current registration is logged
// and dropped. A missing dictionary or callback ends the same way.
void moduleDeliverDescriptor(FLoadModule* module, FObject* object) {
    FLoadModuleSocket* socket = dynamic_cast<FLoadModuleSocket*>(object);
    FLoadModuleSocket* wrapper = socket ? wrapperForDescriptor(module, socket->fileDescriptor()) : nullptr;
    if (!wrapper) {
        logTo(errorLog, "(ASSERTION FAILED)FLoadModule::checkModuleSockets : unknown socket %s in %s\n",
              FString::cString(object ? object->description() : nullptr), module->description()->cString());
        return;
    }
    FMutableDictionary* info = wrapper->userInfo();
    if (!info) {
        logTo(errorLog, "(ASSERTION FAILED)FLoadModule::checkModuleSockets : socket as no userData function in %s\n",
              module->description()->cString());
        return;
    }
    FVoid* callback = dynamic_cast<FVoid*>(info->objectForCStringKey("callback"));
    if (!callback || !callback->pointer()) {
        logTo(errorLog, "(ASSERTION FAILED)FLoadModule::checkModuleSockets : socket as no callback function in %s\n",
              module->description()->cString());
        return;
    }
    // A missing entry is passed on as a null user pointer; unlike the callback, it does not stop
    // the delivery.
    FVoid* userdata = dynamic_cast<FVoid*>(info->objectForCStringKey("userdata"));
    wrapper->retain(); // the callback may remove the descriptor
    int result = reinterpret_cast<qv_fd_callback>(callback->pointer())(wrapper->fileDescriptor(),
                                                                      userdata ? userdata->pointer() : nullptr);
    wrapper->release();
    // A result other than 0 is recorded on the module together with the module's own error text.
    // The wrapper is not removed for it here.
    if (result != 0) {
        module->recordError(QV_ERR_FD_CALLBACK, "%s : callback socket in %s (%s)", "Error on calling hook",
                            FString::cString(module->name()), module->moduleErrorText());
    }
}

// Always takes the first entry, because forgetWrapper shortens the list on each pass; an index
// counting upwards would skip entries.
void moduleForgetDescriptors(FLoadModule* module) {
    FMutableArray* sockets = module->sockets();
    while (sockets->count() > 0) forgetWrapper(module, static_cast<FLoadModuleSocket*>(sockets->objectAtIndex(0)));
}
