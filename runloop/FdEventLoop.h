// The poll()-based loop: descriptor registrations and the watched file handles.
#pragma once

#include <cstdint>
#include <poll.h>
#include <vector>

#include "runloop/FEventLoop.h"

class FMutableArray;
class FileHandle;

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
    FObject* _object;     // handed to the callback unchanged; not retained (the loop retains it for a pass)
    int32_t _tag;         // stored, never read
    bool _wantWrite;      // watch for writability
    bool _wantRead;       // watch for readability; false for a registration that only waits to write
    int _accessMode;      // O_RDONLY, O_WRONLY or O_RDWR when registered; -1 when it was not open
    bool _wantHangUp;     // report the peer's end of a connection as readable, also without wantRead
};

// One rule serves the registrations and the watched file handles alike. What the wait found (the
// ready registrations, then every file handle in the list, ready or not) is taken and retained,
// with the object each registration hands to its callback, before any callback of the pass runs.
// Each is looked at again at its turn: one that an earlier callback of the pass removed or replaced
// (a new registration of the descriptor is another one), or whose descriptor it closed or changed,
// is not called, and what it asks for now is matched against what the wait reported. One added
// during the pass waits for the next wait. All are released once the pass is over, so nothing a
// callback lets go of is destroyed while the pass still holds it.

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
    // One registration or file handle taken for a pass, held until its turn has come.
    struct Readiness {
        FDProcItem* item;   // the registration, retained for the pass; null for a file handle
        FileHandle* handle; // the file handle, retained for the pass; null for a registration
        FObject* object;    // the object the registration hands to its callback, retained for the pass; or null
        int fd;             // the descriptor as the wait watched it
        short watched;      // what the wait asked of the descriptor, every wish on it merged
        short found;        // what the wait reported for the descriptor
    };

    void watch(int fd, short events);          // adds the wishes for a descriptor to the wait set
    short watchedFor(int fd) const;            // what the wait asked of a descriptor; 0 when not watched
    short reported(int fd) const;              // what the wait found for a descriptor; 0 when not watched
    int accessModeOf(int fd);                  // remembered, or read once and remembered
    void forgetAccessMode(int fd);
    void dropRegistration(int fd);             // removes it; the access mode stays remembered
    void takeRegistrations(std::vector<Readiness>& pass);
    void takeFileHandles(std::vector<Readiness>& pass);
    void callRegistration(const Readiness& ready);
    void callFileHandle(const Readiness& ready);
    void dispatch();
    void clearWaitSet();

    FMutableArray* _descriptors;     // FDProcItem registrations in registration order; owned
    std::vector<pollfd> _waitSet;    // one entry per watched descriptor, wishes merged; reused by every wait
    std::vector<int32_t> _slotOfFd;  // index into _waitSet by descriptor number; -1 when not watched
    std::vector<int8_t> _accessModes; // access mode by descriptor number while known; -1 unknown
    std::vector<Readiness> _ready;   // storage for the next dispatch pass's list
    int _reportingFd;                // descriptor whose registration's callback runs; -1 otherwise
};
