#include "runloop/FSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FData.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FLogStorm.h"
#include "runloop/FLoopHost.h"
#include "runloop/FTimer.h"
#include "runloop/FdEventLoop.h"

namespace {
FdEventLoop* applicationLoop() {
    return dynamic_cast<FdEventLoop*>(FLoopHost::currentLoop());
}

void postToLoop(int32_t type, FObject* processor, FObject* userData) {
    if (FEventLoop* loop = FLoopHost::currentLoop()) loop->postEvent(type, processor, userData);
}

const uint32_t kFirstUnsentCapacity = 4096;  // bytes reserved when output first has to wait
const uint32_t kKeptUnsentCapacity = 65536;  // a drained buffer up to this size is kept for the next wait

// One setsockopt of an int option; false with an errorLog line naming the option.
bool setIntOption(int fd, int level, int option, int value, const char* name) {
    if (setsockopt(fd, level, option, &value, sizeof(value)) == 0) return true;
    int error = errno;
    logTo(errorLog, "(ASSERTION FAILED) FSocket: setting %s to %d failed (errno = %d): %s\n", name, value, error,
          strerror(error));
    return false;
}

// The descriptor a listening socket keeps in reserve for turning a connection away when none is
// left; -1 when not even that can be had.
int openSpare() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// The printed form of a peer address: dotted quad for IPv4, also for an IPv4 client of an IPv6
// socket (::ffff:a.b.c.d), so that logs and allow-lists see one form of each address.
FString* addressText(const struct sockaddr_storage& address, int* port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET6) {
        const struct sockaddr_in6* v6 = reinterpret_cast<const struct sockaddr_in6*>(&address);
        *port = ntohs(v6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
        else inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
    } else {
        const struct sockaddr_in* v4 = reinterpret_cast<const struct sockaddr_in*>(&address);
        *port = ntohs(v4->sin_port);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    }
    return FString::stringWithCString(text);
}
}

FSocket::FSocket(int fd, FObject* delegate)
    : _fd(fd),
      _delegate(delegate),
      _closeOnRelease(true),
      _peerHost(new FString()),
      _peerPort(new FNumber(0)),
      _unsent(nullptr),
      _unsentStart(0),
      _readWanted(false),
      _writeWanted(false),
      _flushPosted(false),
      _broken(false),
      _notSocket(false),
      _written(0),
      _queuedAtClose(0),
      _lastError(0),
      _reportsOutputDone(false),
      _watchesPeerClose(false),
      _resetsOnClose(false) {}

FSocket::~FSocket() {
    close();
    FClear(_unsent);
    FClear(_peerHost);
    FClear(_peerPort);
}

FString* FSocket::className() {
    return FString::stringWithCString("FSocket");
}

bool FSocket::isEqual(FObject* other) {
    if (other == this) return true;
    if (!other || !other->className()->isEqualToCString("FSocket")) return false;
    FSocket* socket = static_cast<FSocket*>(other);
    return socket->_fd == _fd && socket->_delegate == _delegate;
}

int FSocket::waitForData() {
    if (_fd < 0) return -1;
    // Asked twice before the report: still one registration and one event.
    _readWanted = true;
    updateRegistration();
    return 0;
}

// The one readiness callback: each wish the wait answers becomes one event and is then fulfilled;
// the registration goes on asking for what remains, or ends.
void FSocket::ready(int, FObject* object, bool writable, bool readable) {
    FSocket* socket = static_cast<FSocket*>(object);
    if (readable && socket->_readWanted) {
        socket->_readWanted = false;
        postToLoop(SOCKET_NOTIFY, socket->_delegate, socket);
    } else if (readable && socket->_watchesPeerClose) {
        // Not being read, and the peer has gone: said once, the reader decides what follows.
        socket->_watchesPeerClose = false;
        postToLoop(PEER_CLOSED_NOTIFY, socket->_delegate, socket);
    }
    if (writable && socket->_writeWanted) {
        socket->_writeWanted = false;
        socket->_flushPosted = true;
        postToLoop(WRITABLE_NOTIFY, socket, nullptr);
    }
    socket->updateRegistration();
}

// Registers the descriptor for what the socket wants now (registering again replaces the earlier
// registration), or ends the registration when it wants nothing.
void FSocket::updateRegistration() {
    FdEventLoop* loop = applicationLoop();
    if (!loop || _fd < 0) return;
    if (_readWanted || _writeWanted || _watchesPeerClose) {
        loop->addDescriptor(_fd, ready, this, 0, _writeWanted, _readWanted, _watchesPeerClose && !_readWanted);
    } else {
        loop->removeDescriptor(_fd);
    }
}

void FSocket::setWatchesPeerClose(bool on) {
    if (_watchesPeerClose == on) return;
    _watchesPeerClose = on;
    updateRegistration();
}

void FSocket::wantWritable(bool on) {
    if (_writeWanted == on) return;
    _writeWanted = on;
    updateRegistration();
}

int FSocket::read(FMutableData* buffer, int max) {
    buffer->setLength((uint32_t)max);
    ssize_t count = ::read(_fd, buffer->bytes(), (size_t)max);
    if (count < 0) {
        if (errno == EAGAIN) {
            buffer->setLength(0);
            return -1; // nothing there; the descriptor stays open
        }
        int error = errno;
        const char* text = strerror(error);
        logTo(errorLog, "(ASSERTION FAILED) FSocket::read(): (errno = %d): %s \n", error, text ? text : "<null>");
        _lastError = error;
        count = 0;
    }
    buffer->setLength((uint32_t)count);
    if (count == 0) close();
    return (int)count;
}

int FSocket::write(FData* data) {
    if (_fd == -1) return -1;
    return (int)::write(_fd, data->bytes(), data->length());
}

int FSocket::writeData(FData* data) {
    if (_fd < 0 || _broken) return -1;
    const uint8_t* bytes = data ? data->bytes() : nullptr;
    uint32_t count = data ? data->length() : 0;
    uint32_t written = 0;
    // Nothing waits: straight from the message, which mostly leaves whole.
    if (unsentLength() == 0 && count > 0) {
        ssize_t n = sendSome(bytes, count);
        if (n > 0) written = (uint32_t)n;
    }
    if (_broken) return -1;
    if (written == count) return 0;
    // Output already waits for writability, or its flush is queued: the new bytes go behind it.
    bool flushAhead = unsentLength() > 0 && (_writeWanted || _flushPosted);
    appendUnsent(bytes + written, count - written);
    if (!flushAhead) flushUnsent();
    return _broken ? -1 : 0;
}

// One send of what the descriptor takes now: the count written, 0 when it takes nothing at the
// moment, or -1 after a failure that ends all output (with one errorLog line).
ssize_t FSocket::sendSome(const uint8_t* bytes, size_t count) {
    for (;;) {
        // A peer that has gone must give an error, not a SIGPIPE that ends the process.
        ssize_t n = _notSocket ? -1 : ::send(_fd, bytes, count, MSG_NOSIGNAL);
        if (_notSocket || (n < 0 && errno == ENOTSOCK)) {
            _notSocket = true;
            n = ::write(_fd, bytes, count);
        }
        if (n > 0) {
            _written += (uint64_t)n;
            return n;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        int error = n < 0 ? errno : EPIPE;
        logTo(errorLog, "(ASSERTION FAILED) FSocket::writeData(): (errno = %d): %s \n", error, strerror(error));
        _broken = true;
        _lastError = error;
        return -1;
    }
}

uint32_t FSocket::unsentLength() const {
    return _unsent ? _unsent->length() - _unsentStart : 0;
}

// Adds bytes behind those waiting. The buffer grows by half at a time and is compacted before it
// grows, so that a long wait costs neither a copy per message nor more than the waiting bytes.
void FSocket::appendUnsent(const uint8_t* bytes, uint32_t count) {
    if (count == 0) return;
    uint32_t waiting = unsentLength();
    if (!_unsent) _unsent = new FMutableData();
    if (_unsent->length() + count > _unsent->capacity() && _unsentStart > 0) {
        memmove(_unsent->bytes(), _unsent->bytes() + _unsentStart, waiting);
        _unsent->setLength(waiting);
        _unsentStart = 0;
    }
    if (waiting + count > _unsent->capacity()) {
        uint32_t capacity = _unsent->capacity() + _unsent->capacity() / 2;
        if (capacity < kFirstUnsentCapacity) capacity = kFirstUnsentCapacity;
        if (capacity < waiting + count) capacity = waiting + count;
        FMutableData* larger = new FMutableData();
        larger->setCapacity(capacity);
        larger->appendBytes(_unsent->bytes(), waiting);
        FClear(_unsent);
        _unsent = larger;
    }
    _unsent->appendBytes(bytes, count);
}

// Writes what waits until the descriptor takes no more; then asks to be told when it does.
void FSocket::flushUnsent() {
    while (unsentLength() > 0 && _fd >= 0 && !_broken) {
        ssize_t n = sendSome(_unsent->bytes() + _unsentStart, unsentLength());
        if (n == 0) {
            wantWritable(true);
            return;
        }
        if (n > 0) _unsentStart += (uint32_t)n;
    }
    dropUnsent();
}

// Forgets what waits (all written, or never to be written) and stops watching for writability.
void FSocket::dropUnsent() {
    wantWritable(false);
    _unsentStart = 0;
    if (!_unsent) return;
    if (_unsent->capacity() > kKeptUnsentCapacity) FClear(_unsent); // a burst's memory goes back
    else _unsent->setLength(0);
}

void FSocket::processEvent(FEvent* event) {
    if (!event || event->type() != WRITABLE_NOTIFY) return;
    _flushPosted = false;
    flushUnsent();
    if (_reportsOutputDone && unsentLength() == 0 && !_broken && _fd >= 0) {
        postToLoop(OUTPUT_DONE_NOTIFY, _delegate, this);
    }
}

int FSocket::setNoDelay(bool on) {
    return _fd >= 0 && setIntOption(_fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0, "TCP_NODELAY") ? 0 : -1;
}

int FSocket::setKeepAlive(int idleSeconds, int intervalSeconds, int probes) {
    if (_fd < 0) return -1;
    bool on = idleSeconds > 0;
    bool done = setIntOption(_fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0, "SO_KEEPALIVE");
    if (on) {
        done = setIntOption(_fd, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds, "TCP_KEEPIDLE") && done;
        done = setIntOption(_fd, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds, "TCP_KEEPINTVL") && done;
        done = setIntOption(_fd, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT") && done;
    }
    // Keepalive probes only an idle connection; output that stays unacknowledged for as long means
    // a peer just as dead. 0 leaves the system's retransmission limit.
    int window = on ? (idleSeconds + intervalSeconds * probes) * 1000 : 0;
    done = setIntOption(_fd, IPPROTO_TCP, TCP_USER_TIMEOUT, window, "TCP_USER_TIMEOUT") && done;
    return done ? 0 : -1;
}

// Bytes not yet sent: those a reset throws away. Bytes sent and not yet acknowledged are left out:
// the peer has them or gets them before the reset (on this machine they wait in its queue, their
// acknowledgement perhaps delayed).
uint32_t FSocket::queuedInSystem() const {
    int queued = 0;
    if (_fd < 0 || ioctl(_fd, SIOCOUTQNSD, &queued) != 0 || queued < 0) return 0;
    return (uint32_t)queued;
}

uint64_t FSocket::bytesDelivered() const {
    uint64_t queued = _fd >= 0 ? queuedInSystem() : _queuedAtClose;
    return queued < _written ? _written - queued : 0;
}

void FSocket::abortConnection() {
    _resetsOnClose = true;
    close();
}

void FSocket::close() {
    if (_fd < 0) return;
    if (_resetsOnClose) {
        struct linger now = {1, 0};
        setsockopt(_fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
    }
    _queuedAtClose = queuedInSystem();
    _readWanted = false;
    _watchesPeerClose = false;
    dropUnsent();
    // No registration may outlive the descriptor: its number can be reused at once.
    if (FdEventLoop* loop = applicationLoop()) loop->removeDescriptor(_fd);
    if (_closeOnRelease) ::close(_fd);
    _fd = -1;
}

bool FSocket::peerHasClosed() const {
    char byte;
    return _fd >= 0 && ::recv(_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

void FSocket::setPeerAddress(FString* host, FNumber* port) {
    FAssign(_peerHost, host);
    FAssign(_peerPort, port);
}

FServerSocket::FServerSocket(int port, FObject* delegate) : FServerSocket(port, delegate, nullptr) {}

FServerSocket::FServerSocket(int port, FObject* delegate, FString* address)
    : _port(port),
      _failed(true),
      _socket(-1),
      _lastError(0),
      _delegate(FRetain(delegate)),
      _spareFd(-1),
      _starved(false),
      _paused(false),
      _resumeTimer(nullptr),
      _starvedLines(new FLogStorm("accept failures for want of descriptors")) {
    listenOn(address);
}

void FServerSocket::listenOn(FString* address) {
    struct sockaddr_storage local;
    memset(&local, 0, sizeof(local));
    socklen_t localLength = sizeof(struct sockaddr_in);
    struct sockaddr_in* any = reinterpret_cast<struct sockaddr_in*>(&local);
    any->sin_family = AF_INET;
    any->sin_addr.s_addr = htonl(INADDR_ANY);
    any->sin_port = htons((uint16_t)_port);
    if (address && address->length() > 0) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        struct addrinfo* found = nullptr;
        char service[16];
        snprintf(service, sizeof(service), "%d", _port);
        int result = getaddrinfo(address->cString(), service, &hints, &found);
        if (result != 0 || !found) {
            logTo(sysLog, "(ERR0042)Can't resolve address %s to listen on port %d: %s\n", address->cString(), _port,
                  gai_strerror(result));
            return;
        }
        memcpy(&local, found->ai_addr, found->ai_addrlen);
        localLength = found->ai_addrlen;
        freeaddrinfo(found);
    }

    _socket = socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int socketError = errno; // the option calls below would replace it
    int on = 1;
    int result = setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (result != 0) logTo(sysLog, "(ERR0010)setsockopt for port %d failed %d: %s\n", _port, result, strerror(errno));
    if (_socket < 0) logTo(sysLog, "(ERR0011)Can't open stream socket for port %d.\n", _port);
    // The IPv6 wildcard serves IPv4 clients too, whatever the system's default.
    int off = 0;
    if (local.ss_family == AF_INET6) setsockopt(_socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));

    if (bind(_socket, reinterpret_cast<struct sockaddr*>(&local), localLength) != 0) {
        _lastError = _socket < 0 ? socketError : errno;
        return;
    }
    // Room for a burst of connection attempts, so that each is answered instead of left in the
    // kernel's queue while the client is being served.
    if (listen(_socket, kBacklog) != 0) {
        _lastError = errno;
        return;
    }
    // A connection that goes away between readiness and accept must not block the loop.
    fcntl(_socket, F_SETFL, fcntl(_socket, F_GETFL) | O_NONBLOCK);
    if (FdEventLoop* loop = applicationLoop()) loop->addDescriptor(_socket, connectionWaiting, this, 0, false);
    _spareFd = openSpare();
    _failed = false;
}

FServerSocket::~FServerSocket() {
    if (_resumeTimer) _resumeTimer->stop(); // drops a firing still queued, which would name this socket
    FClear(_resumeTimer);
    FClear(_starvedLines);
    if (_spareFd >= 0) ::close(_spareFd);
    FClear(_delegate);
    if (_socket >= 0) {
        // A closed descriptor must not stay registered: its number may be reused at once.
        if (FdEventLoop* loop = applicationLoop()) loop->removeDescriptor(_socket);
        ::close(_socket);
    }
}

FString* FServerSocket::className() {
    return FString::stringWithCString("FServerSocket");
}

void FServerSocket::connectionWaiting(int, FObject* object, bool, bool) {
    FServerSocket* server = static_cast<FServerSocket*>(object);
    postToLoop(ACCEPT_NOTIFY, server->_delegate, server);
}

FSocket* FServerSocket::accept(FObject* delegate) {
    for (;;) {
        double started = currentTime();
        struct sockaddr_storage peer;
        socklen_t length = sizeof(peer);
        // Non-blocking: output to the client must never hold up the loop.
        int fd = ::accept4(_socket, reinterpret_cast<struct sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        int error = errno;
        logLevelTo(errorLog, 10, "(FServerSocket::accept) accept() took: %f\n", currentTime() - started);
        if (fd >= 0) {
            _starved = false;
            FSocket* socket = new FSocket(fd, delegate);
            socket->autorelease();
            socket->waitForData();
            int port = 0;
            FString* host = addressText(peer, &port);
            socket->setPeerAddress(host, FNumber::numberWithInt(port));
            return socket;
        }
        // The listening socket stays watched, so the loop may report it once more before the
        // connection is taken; finding nothing waiting then is no failure.
        if (error == EAGAIN || error == EWOULDBLOCK) return nullptr;
        if (error == EINTR) continue;
        if (error == EMFILE || error == ENFILE) {
            if (turnAway(error)) continue; // the next one may be taken again
            return nullptr;
        }
        logTo(errorLog, "(ASSERTION FAILED) accept failed .\n");
        return nullptr;
    }
}

// No descriptor for a waiting connection: left in the queue it would be reported again at once,
// for ever, with the loop spinning. The spare descriptor makes room to take it and close it, so
// that its client learns at once. True when one was turned away and the next may be tried; false
// when none is waiting any more, or nothing could be done and the port is watched no more for a
// while (pause).
bool FServerSocket::turnAway(int error) {
    bool firstOfEpisode = !_starved;
    _starved = true;
    if (_spareFd >= 0) ::close(_spareFd);
    _spareFd = -1;
    int fd = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
    int acceptError = errno;
    if (fd >= 0) ::close(fd);
    // Said while the spare's descriptor is free, so that the line finds one for its log file.
    if (firstOfEpisode && _starvedLines->admit()) {
        logTo(sysLog,
              "(ERR0043)Could not accept a connection on port %d: %s; new connections are refused while it lasts\n",
              _port, strerror(error));
    }
    _spareFd = openSpare();
    if (_spareFd >= 0 && fd >= 0) return true;
    bool starving = fd < 0 && (acceptError == EMFILE || acceptError == ENFILE);
    if (_spareFd >= 0 && !starving) return false; // nothing waits any more
    pause();
    return false;
}

// The last resort, when not even the spare helps (another process took the descriptor): the port
// is not watched for a second, so that waiting connections cost the loop nothing meanwhile.
void FServerSocket::pause() {
    if (_paused) return;
    if (!_resumeTimer) _resumeTimer = new FTimer(this, kPauseSeconds);
    _paused = true;
    if (FdEventLoop* loop = applicationLoop()) loop->removeDescriptor(_socket);
    _resumeTimer->start();
}

void FServerSocket::processEvent(FEvent* event) {
    if (!event || event->type() != TIMER_EVENT || !_paused) return;
    _paused = false;
    if (_spareFd < 0) _spareFd = openSpare();
    if (FdEventLoop* loop = applicationLoop()) loop->addDescriptor(_socket, connectionWaiting, this, 0, false);
}
