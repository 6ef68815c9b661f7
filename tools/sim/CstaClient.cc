/*
 * Carries plain bytes over one blocking TCP socket to a port on the loopback address. All received
 * bytes pass through fill() into _pending, from which read() and readAvailable() take them. fill()
 * is also the only place that notices the peer's end and sets _peerClosed, which then holds until
 * the next successful connect(); bytes already in _pending can still be read after it.
 */
#include "tools/sim/CstaClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvelsim {

namespace {
// Port 0 leaves the choice of a port to the system when the address is bound, which freePort()
// uses.
struct sockaddr_in loopback(int port) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A connection to a free port of the ephemeral range can meet itself (simultaneous open) while
// nothing listens there yet; such a connection is no connection to the daemon.
bool connectedToItself(int fd) {
    struct sockaddr_in local = {}, remote = {};
    socklen_t localLength = sizeof(local), remoteLength = sizeof(remote);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &localLength) != 0) return false;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&remote), &remoteLength) != 0) return false;
    return local.sin_port == remote.sin_port && local.sin_addr.s_addr == remote.sin_addr.s_addr;
}
}

CstaClient::CstaClient() : _fd(-1), _peerClosed(false), _receiveBufferSize(0) {}

CstaClient::~CstaClient() {
    close();
}

bool CstaClient::connect(int port, double timeoutSeconds) {
    close();
    Deadline deadline(timeoutSeconds);
    for (;;) {
        // Each try takes a new socket, since one whose connect failed cannot be relied on for
        // another. The deadline is checked only after a failed try, so at least one is made.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // Before connecting: the window offered to the daemon follows from it.
        if (_receiveBufferSize > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &_receiveBufferSize, sizeof(_receiveBufferSize));
        }
        struct sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 && !connectedToItself(fd)) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            _fd = fd;
            // What the last connection left is dropped only here: close() keeps _pending, so its
            // bytes stay readable until a new connection stands.
            _peerClosed = false;
            _pending.clear();
            return true;
        }
        ::close(fd);
        if (deadline.passed()) return false;
        usleep(10000);
    }
}

void CstaClient::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

bool CstaClient::send(const Bytes& bytes) {
    size_t done = 0;
    while (_fd >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process. The socket may take only part of the bytes, hence
        // the loop.
        ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return _fd >= 0;
}

bool CstaClient::sendInPieces(const Bytes& bytes, const std::vector<size_t>& sizes, double pauseSeconds) {
    size_t at = 0;
    for (size_t size : sizes) {
        // Ten bytes with sizes 3 and 4 leave as 3, 4 and a last 3. With sizes 3 and 20, substr()
        // cuts the second piece to 7 and nothing remains.
        if (at >= bytes.size()) break;
        if (!send(bytes.substr(at, size))) return false;
        at += size;
        usleep((useconds_t)(pauseSeconds * 1e6));
    }
    return at >= bytes.size() || send(bytes.substr(at));
}

bool CstaClient::fill(const Deadline& deadline) {
    if (_fd < 0 || _peerClosed) return false;
    for (;;) {
        struct pollfd in = {_fd, POLLIN, 0};
        // The remaining time is asked for anew after an interrupt, so signals do not lengthen the
        // wait.
        int ready = poll(&in, 1, deadline.remainingMillis());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            _peerClosed = true; // end of stream, or the connection was reset
            return false;
        }
        _pending.append(buffer, (size_t)n);
        return true;
    }
}

Bytes CstaClient::read(size_t count, double timeoutSeconds) {
    Deadline deadline(timeoutSeconds);
    while (_pending.size() < count && fill(deadline)) {
    }
    // Reached with enough bytes, at the deadline or at the end of the stream; anything beyond
    // count stays for the next read.
    size_t taken = _pending.size() < count ? _pending.size() : count;
    Bytes bytes = _pending.substr(0, taken);
    _pending.erase(0, taken);
    return bytes;
}

Bytes CstaClient::readAvailable(double timeoutSeconds) {
    Deadline deadline(timeoutSeconds);
    if (_pending.empty()) fill(deadline);
    // One deadline covers the whole settling time and is not renewed by new data, so a steady
    // stream cannot hold the call.
    Deadline settle(0.05);
    while (fill(settle)) {
    }
    Bytes bytes;
    bytes.swap(_pending);
    return bytes;
}

bool CstaClient::waitClosed(double timeoutSeconds) {
    Deadline deadline(timeoutSeconds);
    // The end of the stream shows only after the data before it has been read, so this keeps
    // filling _pending until then.
    while (!_peerClosed && fill(deadline)) {
    }
    return _peerClosed;
}

int CstaClient::freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    int port = -1;
    // The system picks the port at bind(), and getsockname() tells which. The socket is closed
    // again before the return, so the port is not reserved for the caller.
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

} // namespace quorvelsim
