// The select()-based loop: descriptor registrations and the watched file handles.
#pragma once

#include <cstdint>

#include "runloop/FEventLoop.h"

class FMutableArray;

// Readiness callback: (descriptor, object given at registration, writable, readable).
typedef void (*FDCallback)(int fd, FObject* object, bool writable, bool readable);

// One descriptor registration.
class FDProcItem : public FObject {
public:
    FDProcItem(int fd, FDCallback callback, FObject* object, int32_t tag, bool wantWrite);

    int fd() const { return _fd; }
    FDCallback callback() const { return _callback; }
    FObject* object() const { return _object; }
    int32_t tag() const { return _tag; }
    bool wantWrite() const { return _wantWrite; }

private:
    int32_t _fd;          // the descriptor
    FDCallback _callback; // called from the wait when the descriptor is ready
    FObject* _object;     // handed to the callback unchanged; not retained
    int32_t _tag;         // stored, never read
    bool _wantWrite;      // also watch for writability
};

// The process's event loop: waits in select() for descriptors and the first due timer.
class FdEventLoop : public FEventLoop {
public:
    FdEventLoop();
    ~FdEventLoop() override;

    FString* className() override;
    void removeAllFileHandles() override;
    void waitForEvents() override;
    void pollDescriptors(int mode) override;

    // Registers a descriptor, replacing any earlier registration of the same descriptor.
    void addDescriptor(int fd, FDCallback callback, FObject* object, int32_t tag, bool wantWrite);
    void removeDescriptor(int fd);
    uint32_t descriptorCount() const;
    bool isDescriptorRegistered(int fd) const;

    // The file handles the loop scans before every wait (FileHandle objects, retained).
    static FMutableArray* fileHandleList();

private:
    FMutableArray* _descriptors; // FDProcItem registrations in registration order; owned
};
