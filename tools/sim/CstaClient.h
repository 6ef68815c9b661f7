// A CSTA client for the simulation tools: one TCP connection to the daemon on this machine.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/sim/Bytes.h"

namespace quorvelsim {

// Talks to the daemon's client port on 127.0.0.1 with plain bytes: the test decides the framing.
// Reads never wait beyond their deadline. The descriptor is close-on-exec and Nagle is off, so
// that pieces written apart leave as separate segments.
class CstaClient {
public:
    CstaClient();
    ~CstaClient();
    CstaClient(const CstaClient&) = delete;
    CstaClient& operator=(const CstaClient&) = delete;

    // Connects, retrying while the port refuses, until the deadline. False when it never worked.
    bool connect(int port, double timeoutSeconds = 5);
    bool isConnected() const { return _fd >= 0; }
    // A receive buffer of about this many bytes for the next connect (0: the system's), so that a
    // client that stops reading holds back the daemon after little data.
    void setReceiveBufferSize(int bytes) { _receiveBufferSize = bytes; }
    void close();

    bool send(const Bytes& bytes);
    // Sends the bytes in pieces of the given sizes (the rest as a last piece), pausing between them.
    bool sendInPieces(const Bytes& bytes, const std::vector<size_t>& sizes, double pauseSeconds = 0.05);

    // Up to `count` bytes: fewer only at the deadline or when the daemon closed the connection.
    Bytes read(size_t count, double timeoutSeconds);
    // Waits up to the time for the first byte, then takes what has arrived a moment later.
    Bytes readAvailable(double timeoutSeconds);
    // True once the daemon has closed the connection (end of stream) within the time; bytes that
    // arrive meanwhile are kept for read().
    bool waitClosed(double timeoutSeconds);
    bool closedByPeer() const { return _peerClosed; }

    int fd() const { return _fd; }
    // A TCP port on 127.0.0.1 that nothing listens on at this moment.
    static int freePort();

private:
    bool fill(const Deadline& deadline); // one read into _pending; false at deadline or end

    int _fd;           // the connection, -1 when closed
    bool _peerClosed;  // the daemon closed its end
    Bytes _pending;    // bytes read and not yet handed out
    int _receiveBufferSize; // SO_RCVBUF set before connecting; 0 leaves the system's
};

} // namespace quorvelsim
