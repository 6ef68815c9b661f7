/*
 * Binds a Unix datagram socket under an abstract name or a path in a new temporary directory and
 * hands out its datagrams as strings. One deadline bounds a whole collection: receiveUntil passes
 * what is left of it to each receive. A failed socket or bind leaves _fd at -1, and receive then
 * returns "nothing" at once.
 */
#include "tests/support/NotifySocket.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tools/sim/Bytes.h"

namespace testsupport {

NotifySocket::NotifySocket(bool abstract) : _fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    struct sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    socklen_t length;
    if (abstract) {
        char name[64];
        snprintf(name, sizeof(name), "@quorvel-test-%d-%p", (int)getpid(), static_cast<void*>(this));
        _name = name;
        memcpy(address.sun_path, name, _name.size());
        // The '@' stands for the NUL byte that marks an abstract address; _name keeps the '@'.
        address.sun_path[0] = '\0';
        // An abstract name is exactly as long as the length says, so the unused zero bytes of
        // sun_path must not be counted.
        length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + _name.size());
    } else {
        char pattern[] = "/tmp/quorvel-notify-XXXXXX";
        char* directory = mkdtemp(pattern);
        _path = std::string(directory ? directory : "/tmp") + "/notify";
        _name = _path;
        snprintf(address.sun_path, sizeof(address.sun_path), "%s", _path.c_str());
        length = (socklen_t)sizeof(address);
    }
    if (_fd >= 0 && bind(_fd, reinterpret_cast<struct sockaddr*>(&address), length) != 0) {
        close(_fd);
        _fd = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (_fd >= 0) close(_fd);
    if (!_path.empty()) {
        unlink(_path.c_str());
        // rmdir takes only an empty directory, hence the unlink first.
        rmdir(_path.substr(0, _path.rfind('/')).c_str());
    }
}

std::string NotifySocket::receive(double timeoutSeconds) {
    quorvelsim::Deadline deadline(timeoutSeconds);
    while (_fd >= 0) {
        struct pollfd ready = {_fd, POLLIN, 0};
        int waited = poll(&ready, 1, deadline.remainingMillis());
        if (waited > 0) {
            char buffer[4096];
            ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
            // An empty datagram is a message too and comes back as "".
            if (n >= 0) return std::string(buffer, (size_t)n);
        }
        // Tested after the poll, so a timeout of 0 still looks at the socket once.
        if (deadline.passed()) break;
    }
    return "nothing";
}

std::vector<std::string> NotifySocket::receiveUntil(const std::string& message, double timeoutSeconds) {
    quorvelsim::Deadline deadline(timeoutSeconds);
    std::vector<std::string> messages;
    while (!deadline.passed()) {
        std::string next = receive(deadline.remaining());
        if (next == "nothing") break;
        messages.push_back(next);
        if (next == message) break;
    }
    return messages;
}

} // namespace testsupport
