// Plain sockets for the two links: a listening TCP socket and one open descriptor each.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FData;
class FMutableData;
class FNumber;

// Wraps one open descriptor (a TCP connection or the serial device); reports readability by event.
class FSocket : public FObject {
public:
    FSocket(int fd, FObject* delegate);
    ~FSocket() override;

    FString* className() override;
    bool isEqual(FObject* other) override;

    int waitForData();                      // 0, or -1 when closed; one SOCKET_NOTIFY per call
    int read(FMutableData* buffer, int max); // bytes read; 0 at end of file or error; -1 without data
    int write(FData* data);                 // bytes written, or -1
    void close();
    int fileDescriptor() const { return _fd; }
    void setPeerAddress(FString* host, FNumber* port); // retains both
    FString* peerHost() const { return _peerHost; }    // borrowed
    FNumber* peerPort() const { return _peerPort; }    // borrowed

private:
    static void readable(int fd, FObject* object, bool writable, bool isReadable);

    int32_t _fd;           // the descriptor; -1 once closed
    FObject* _delegate;    // receives the data events; the owner, not retained
    bool _closeOnRelease;  // close() closes the descriptor, not only forgets it
    FString* _peerHost;    // dotted-quad address of the TCP peer; owned
    FNumber* _peerPort;    // port of the TCP peer; owned
};

// Listens on a TCP port on all local interfaces and reports waiting connections by event.
class FServerSocket : public FObject {
public:
    FServerSocket(int port, FObject* delegate);
    ~FServerSocket() override;

    FString* className() override;

    bool failed() const { return _failed; }
    FSocket* accept(FObject* delegate); // autoreleased, already waiting for data; null on failure
    int port() const { return _port; }

private:
    static void connectionWaiting(int fd, FObject* object, bool writable, bool readable);

    int32_t _port;       // the TCP port listened on
    bool _failed;        // true until listening; stays true when bind or listen failed
    int32_t _socket;     // the listening descriptor; negative when it could not be created
    FObject* _delegate;  // receives the connection events; retained
};
