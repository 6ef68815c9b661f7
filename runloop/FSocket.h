// Plain sockets for the two links: a listening TCP socket and one open descriptor each.
#pragma once

#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

#include "foundation/FObject.h"

class FData;
class FEvent;
class FLogStorm;
class FMutableData;
class FNumber;
class FTimer;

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
    uint64_t bytesWritten() const { return _written; } // by writeData since the socket was made, also after close
    // Of those, the bytes the system has also sent on (what waits unsent in the system's send queue
    // is left out; after close, what waited then).
    uint64_t bytesDelivered() const;
    // errno of the read or write that ended the descriptor's use; 0 for end of file or none yet.
    int lastError() const { return _lastError; }
    // With on, the delegate gets an OUTPUT_DONE_NOTIFY each time output that had to wait has all
    // been written (output that goes out at once in writeData is not reported).
    void setReportsOutputDone(bool on) { _reportsOutputDone = on; }
    // With on, the delegate gets one PEER_CLOSED_NOTIFY when the peer ends the connection (or it
    // fails) while no waitForData is outstanding: a reader that holds back still learns of it.
    void setWatchesPeerClose(bool on);
    void close();
    // Closes at once, with a reset for a TCP connection: what still waits in the system's send queue
    // is thrown away rather than delivered later, so that what counts as not delivered is so.
    void abortConnection();
    // With on, every close is such a reset (also the one after a read found the end of the stream).
    void setResetsOnClose(bool on) { _resetsOnClose = on; }
    // The peer has ended the connection and nothing it sent is left unread (a peek, no read).
    bool peerHasClosed() const;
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
    uint32_t queuedInSystem() const; // bytes of the open descriptor not yet sent by the system; 0 when unknown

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
    bool _notSocket;       // send() said ENOTSOCK once: a terminal or pipe, written with write()
    uint64_t _written;     // bytes writeData has written to the descriptor, all calls together
    uint32_t _queuedAtClose; // bytes the system had not yet sent when the descriptor was closed
    int _lastError;        // errno that ended reading or writing; 0 for none or end of file
    bool _reportsOutputDone; // post OUTPUT_DONE_NOTIFY to the delegate when waiting output is all out
    bool _watchesPeerClose;  // ask the loop for the peer's end while not reading; cleared once reported
    bool _resetsOnClose;     // close() resets the connection: the system's unsent output is dropped
};

// Listens on a TCP port, on all local IPv4 addresses or on one given address, and reports waiting
// connections by event. Out of descriptors, it still answers each waiting connection, by taking
// and closing it with a spare descriptor kept for that, so that a connection it cannot take never
// stays queued and reported over and over.
class FServerSocket : public FObject {
public:
    FServerSocket(int port, FObject* delegate);
    // address: an IPv4 or IPv6 address or a host name; null or empty for all local IPv4 addresses.
    // The IPv6 wildcard "::" takes IPv4 clients as well.
    FServerSocket(int port, FObject* delegate, FString* address);
    ~FServerSocket() override;

    FString* className() override;
    void processEvent(FEvent* event) override; // its resume timer: watches the port again

    bool failed() const { return _failed; }
    // The next waiting connection: autoreleased, non-blocking, already waiting for data. Null when
    // none is waiting any more, or on a failure; a connection that cannot be taken for want of
    // descriptors is closed (ERR0043 once while it lasts) and the next one is tried.
    FSocket* accept(FObject* delegate);
    int port() const { return _port; }
    int fileDescriptor() const { return _socket; }
    bool isPaused() const { return _paused; }
    // errno of the call that kept it from listening; 0 while listening, or when the address could
    // not be resolved (its ERR0042 line says why).
    int lastError() const { return _lastError; }

    static const int kBacklog = SOMAXCONN; // connections the system completes before one is accepted
    static const int kPauseSeconds = 1;    // the port rests that long when not even the spare helps

private:
    static void connectionWaiting(int fd, FObject* object, bool writable, bool readable);
    void listenOn(FString* address);
    bool turnAway(int error);
    void pause();

    int32_t _port;            // the TCP port listened on
    bool _failed;             // true until listening; stays true when bind or listen failed
    int32_t _socket;          // the listening descriptor; negative when it could not be created
    int32_t _lastError;       // errno of the failed socket, bind or listen call; 0 for none
    FObject* _delegate;       // receives the connection events; retained
    int32_t _spareFd;         // /dev/null, held to free a descriptor for turning a connection away; -1: none
    bool _starved;            // accepting failed for want of descriptors, and has not succeeded since
    bool _paused;             // the port is not watched until _resumeTimer fires
    FTimer* _resumeTimer;     // ends a pause; owned, made on first use
    FLogStorm* _starvedLines; // keeps the ERR0043 lines few when starving comes and goes; owned
};
