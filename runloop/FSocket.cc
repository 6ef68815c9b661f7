#include "runloop/FSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FData.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FLoopHost.h"
#include "runloop/FdEventLoop.h"

namespace {
FdEventLoop* applicationLoop() {
    return dynamic_cast<FdEventLoop*>(FLoopHost::currentLoop());
}

void postToLoop(int32_t type, FObject* processor, FObject* userData) {
    if (FEventLoop* loop = FLoopHost::currentLoop()) loop->postEvent(type, processor, userData);
}
}

FSocket::FSocket(int fd, FObject* delegate)
    : _fd(fd), _delegate(delegate), _closeOnRelease(true), _peerHost(new FString()), _peerPort(new FNumber(0)) {}

FSocket::~FSocket() {
    close();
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
    // Registering again replaces the earlier registration: one event per request, never two.
    if (FdEventLoop* loop = applicationLoop()) loop->addDescriptor(_fd, readable, this, 0, false);
    return 0;
}

void FSocket::readable(int fd, FObject* object, bool, bool) {
    FSocket* socket = static_cast<FSocket*>(object);
    postToLoop(SOCKET_NOTIFY, socket->_delegate, socket);
    if (FdEventLoop* loop = applicationLoop()) loop->removeDescriptor(fd);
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

void FSocket::close() {
    if (_fd < 0) return;
    if (FdEventLoop* loop = applicationLoop()) loop->removeDescriptor(_fd);
    if (_closeOnRelease) ::close(_fd);
    _fd = -1;
}

void FSocket::setPeerAddress(FString* host, FNumber* port) {
    FAssign(_peerHost, host);
    FAssign(_peerPort, port);
}

FServerSocket::FServerSocket(int port, FObject* delegate)
    : _port(port), _failed(true), _socket(-1), _delegate(FRetain(delegate)) {
    _socket = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    int result = setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (result != 0) logTo(sysLog, "(ERR0010)setsockopt for port %d failed %d: %s\n", port, result, strerror(errno));
    if (_socket < 0) logTo(sysLog, "(ERR0011)Can't open stream socket for port %d.\n", port);

    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons((uint16_t)port);
    if (bind(_socket, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) return;
    if (listen(_socket, 1) != 0) return;
    // A connection that goes away between readiness and accept must not block the loop.
    fcntl(_socket, F_SETFL, fcntl(_socket, F_GETFL) | O_NONBLOCK);
    if (FdEventLoop* loop = applicationLoop()) loop->addDescriptor(_socket, connectionWaiting, this, 0, false);
    _failed = false;
}

FServerSocket::~FServerSocket() {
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
    double started = currentTime();
    struct sockaddr_in peer;
    socklen_t length = sizeof(peer);
    int fd = ::accept(_socket, reinterpret_cast<struct sockaddr*>(&peer), &length);
    logLevelTo(errorLog, 10, "(FServerSocket::accept) accept() took: %f\n", currentTime() - started);
    if (fd < 0) {
        // The listening socket stays watched, so the loop may report it once more before the
        // connection is taken; finding nothing waiting then is no failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return nullptr;
        logTo(errorLog, "(ASSERTION FAILED) accept failed .\n");
        return nullptr;
    }
    FSocket* socket = new FSocket(fd, delegate);
    socket->autorelease();
    socket->waitForData();
    socket->setPeerAddress(FString::stringWithCString(inet_ntoa(peer.sin_addr)),
                           FNumber::numberWithInt(ntohs(peer.sin_port)));
    return socket;
}
