// The poll()-based loop: descriptor registrations and the watched file handles.
#pragma once

#include <cstdint>
#include <poll.h>
#include <vector>

#include "runloop/FEventLoop.h"

class FMutableArray;

// Readiness callback: (descriptor, object given at registration, writable, readable).
typedef void (*FDCallback)(int fd, FObject* object, bool writable, bool readable);

// One descriptor registration and what it asks the wait for.
class FDProcItem : public FObject {
public:
    FDProcItem(int fd, FDCallback callback, FObject* object, int32_t tag, bool wantWrite, bool wantRead,
               int accessMode, bool wantHangUp = false);

    int fd() const { return _fd; }
    FDCallback callback() const { return _callback; }
    FObject* object() const { return _object; }
    int32_t tag() const { return _tag; }
    bool wantWrite() const { return _wantWrite; }
    bool wantRead() const { return _wantRead; }
    bool wantHangUp() const { return _wantHangUp; }
    int accessMode() const { return _accessMode; }

private:
    int32_t _fd;          // the descriptor
    FDCallback _callback; // called from the wait when the descriptor is ready
    FObject* _object;     // handed to the callback unchanged; not retained
    int32_t _tag;         // stored, never read
    bool _wantWrite;      // watch for writability
    bool _wantRead;       // watch for readability; false for a registration that only waits to write
    int _accessMode;      // O_RDONLY, O_WRONLY or O_RDWR when registered; -1 when it was not open
    bool _wantHangUp;     // report the peer's end of a connection as readable, also without wantRead
};

// The process's event loop: waits in poll() for descriptors and the first due timer.
class FdEventLoop : public FEventLoop {
public:
    FdEventLoop();
    ~FdEventLoop() override;

    FString* className() override;
    void removeAllFileHandles() override;
    void waitForEvents() override;
    void pollDescriptors(int mode) override;

    // Registers a descriptor, replacing any earlier registration of the same descriptor. It is
    // watched for reading unless wantRead is false, and for writing when wantWrite is true; one
    // that asks for neither is kept but never reported. With wantHangUp, the peer's end of a
    // connection (or a hang-up or error) is reported as readable even while reading is not asked.
    void addDescriptor(int fd, FDCallback callback, FObject* object, int32_t tag, bool wantWrite,
                       bool wantRead = true, bool wantHangUp = false);
    void removeDescriptor(int fd);
    uint32_t descriptorCount() const;
    bool isDescriptorRegistered(int fd) const;
    const FDProcItem* registrationOf(int fd) const; // borrowed; null when the descriptor is not registered

    // The file handles the loop scans before every wait (FileHandle objects, retained).
    static FMutableArray* fileHandleList();

private:
    // One registration found ready by the wait, held until its callback has run.
    struct Readiness {
        FDProcItem* item; // retained for the pass
        bool writable;    // reported writable
        bool readable;    // reported readable
    };

    void watch(int fd, short events);          // adds the wishes for a descriptor to the wait set
    short reported(int fd) const;              // what the wait found for a descriptor; 0 when not watched
    bool reportedReadable(int fd) const;
    bool reportedWritable(int fd) const;
    bool reportedHangUp(int fd) const;
    int accessModeOf(int fd);                  // remembered, or read once and remembered
    void forgetAccessMode(int fd);
    void dropRegistration(int fd);             // removes it; the access mode stays remembered
    void dispatchRegistrations();
    void dispatchFileHandles();
    void clearWaitSet();

    FMutableArray* _descriptors;     // FDProcItem registrations in registration order; owned
    std::vector<pollfd> _waitSet;    // one entry per watched descriptor, wishes merged; reused by every wait
    std::vector<int32_t> _slotOfFd;  // index into _waitSet by descriptor number; -1 when not watched
    std::vector<int8_t> _accessModes; // access mode by descriptor number while known; -1 unknown
    std::vector<Readiness> _ready;   // storage for the next dispatch pass's ready registrations
    int _reportingFd;                // descriptor whose registration's callback runs; -1 otherwise
};
