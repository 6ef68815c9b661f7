// Plain sockets for the two links: a listening TCP socket and one open descriptor each.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "foundation/FObject.h"

class FData;
class FEvent;
class FMutableData;
class FNumber;

// Wraps one open descriptor (a TCP connection or the serial device); reports readability by event.
// Output given to writeData never blocks: what the descriptor does not take at once waits in the
// socket and goes out as the descriptor becomes writable. The socket keeps one loop registration
// for its descriptor, asking for exactly what it wants now: reading while a waitForData is
// outstanding, writing while output waits, so that output waiting for a client whose reading is
// held leaves the loop asleep.
class FSocket : public FObject {
public:
    FSocket(int fd, FObject* delegate);
    ~FSocket() override;

    FString* className() override;
    bool isEqual(FObject* other) override;
    void processEvent(FEvent* event) override; // the socket's own WRITABLE_NOTIFY: writes what waits

    int waitForData();                      // 0, or -1 when closed; one SOCKET_NOTIFY per call
    int read(FMutableData* buffer, int max); // bytes read; 0 at end of file or error; -1 without data
    int write(FData* data);                 // one write of all bytes: bytes written, or -1
    // Takes all bytes in order behind those still waiting and writes what the descriptor takes now;
    // the rest goes out when it is writable. 0, or -1 (nothing taken) when closed or after a failed
    // write, which also drops what was waiting: the reading side then sees the connection end.
    int writeData(FData* data);
    uint32_t unsentLength() const;          // bytes taken by writeData and not yet written
    void close();
    int fileDescriptor() const { return _fd; }
    void setPeerAddress(FString* host, FNumber* port); // retains both
    FString* peerHost() const { return _peerHost; }    // borrowed
    FNumber* peerPort() const { return _peerPort; }    // borrowed

    // TCP options of a connection; 0, or -1 with an errorLog line.
    int setNoDelay(bool on);
    // Probes an idle connection after idleSeconds, every intervalSeconds, and gives it up after
    // `probes` unanswered ones; unacknowledged output is given up after the same time. 0 seconds: off.
    int setKeepAlive(int idleSeconds, int intervalSeconds, int probes);

    // The event a socket posts to itself when its descriptor takes bytes again; user data none.
    static const int32_t WRITABLE_NOTIFY = 1403;

private:
    static void ready(int fd, FObject* object, bool writable, bool readable);
    ssize_t sendSome(const uint8_t* bytes, size_t count);
    void appendUnsent(const uint8_t* bytes, uint32_t count);
    void flushUnsent();
    void wantWritable(bool on);
    void updateRegistration();
    void dropUnsent();

    int32_t _fd;           // the descriptor; -1 once closed
    FObject* _delegate;    // receives the data events; the owner, not retained
    bool _closeOnRelease;  // close() closes the descriptor, not only forgets it
    FString* _peerHost;    // dotted-quad address of the TCP peer; owned
    FNumber* _peerPort;    // port of the TCP peer; owned
    FMutableData* _unsent; // output taken and not yet written, from _unsentStart on; owned, or null
    uint32_t _unsentStart; // bytes at the front of _unsent already written
    bool _readWanted;      // a waitForData is outstanding: the registration asks for reading
    bool _writeWanted;     // output waits: the registration asks for writing
    bool _flushPosted;     // a WRITABLE_NOTIFY is queued and will write what waits
    bool _broken;          // a write failed for good: writeData refuses and nothing more is written
};

// Listens on a TCP port, on all local IPv4 addresses or on one given address, and reports waiting
// connections by event.
class FServerSocket : public FObject {
public:
    FServerSocket(int port, FObject* delegate);
    // address: an IPv4 or IPv6 address or a host name; null or empty for all local IPv4 addresses.
    // The IPv6 wildcard "::" takes IPv4 clients as well.
    FServerSocket(int port, FObject* delegate, FString* address);
    ~FServerSocket() override;

    FString* className() override;

    bool failed() const { return _failed; }
    FSocket* accept(FObject* delegate); // autoreleased, non-blocking, already waiting for data; null on failure
    int port() const { return _port; }
    int fileDescriptor() const { return _socket; }

    static const int kBacklog = 16; // connections the system completes before one is accepted

private:
    static void connectionWaiting(int fd, FObject* object, bool writable, bool readable);
    void listenOn(FString* address);

    int32_t _port;       // the TCP port listened on
    bool _failed;        // true until listening; stays true when bind or listen failed
    int32_t _socket;     // the listening descriptor; negative when it could not be created
    FObject* _delegate;  // receives the connection events; retained
};
