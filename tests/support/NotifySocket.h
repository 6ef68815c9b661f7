// The service manager's end of the notify protocol, for tests: a Unix datagram socket to receive on.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Binds a datagram socket under a fresh name (a path in a temporary directory, or an abstract
// name) and collects what arrives, one message per datagram. The name is what $NOTIFY_SOCKET says.
class NotifySocket {
public:
    explicit NotifySocket(bool abstract = false);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool isOpen() const { return _fd >= 0; }
    const std::string& name() const { return _name; } // "/tmp/.../notify" or "@quorvel-test-..."

    // The next datagram within the time, or "nothing".
    std::string receive(double timeoutSeconds);
    // Datagrams until one equals `message` (included), within the time; what came before it too.
    std::vector<std::string> receiveUntil(const std::string& message, double timeoutSeconds);

private:
    int _fd;           // the bound socket, -1 when binding failed
    std::string _name; // as given to the sender
    std::string _path; // the socket file of a path name, removed at the end; empty for abstract
};

} // namespace testsupport
