// The relay application hosted inside a test process, on a simulated PBX line, driven turn by turn.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/FObject.h"
#include "relay/Link.h"
#include "tests/support/TestSupport.h"
#include "tools/sim/PbxLine.h"

class FdEventLoop;
class RouterApplication;
class SccLink;
class V24Link;

namespace testsupport {

// A relay chain element that records what it is given: the peer a test puts behind a link.
class RecordingPeer : public LinkInterface {
public:
    int sendMessage(FData* message) override; // records it; returns `result`
    bool attach(LinkInterface* peer) override;
    int forwardToPeer(FData* message) override;

    std::vector<std::string> messages; // "26 80 02 41 42" for each message, in order
    int result = 1;                    // what sendMessage answers
    LinkInterface* peer = nullptr;     // not owned
};

// Counts the deliveries of one notification name.
class NotificationCounter : public FObject {
public:
    explicit NotificationCounter(const char* name); // observes the name in the default centre
    ~NotificationCounter() override;
    void performSelector(FString* selector, FObject* argument) override;
    int count = 0; // deliveries so far
};

// RouterApplication (without signal handlers) on an FdEventLoop, set up from a configuration file
// in a temporary directory that is also the log directory. The PBX line is a pseudo-terminal whose
// link name is the "serialDevice"; the client port is a free one. Turns of the loop run only when
// the test asks, and each turn also lets the PBX line read (and answer) what has arrived.
class RelayHost {
public:
    explicit RelayHost(quorvelsim::PbxLine::Variant variant = quorvelsim::PbxLine::ONE_BYTE_SUM);
    ~RelayHost();
    RelayHost(const RelayHost&) = delete;
    RelayHost& operator=(const RelayHost&) = delete;

    // Configuration file lines before setUp(); "serialDevice", "cstaLinkPort" and "logDir" are given
    // unless set here.
    void set(const std::string& key, const std::string& value);
    // Writes and reads the file, then runs the relay's setUp (the links are created and paired).
    void setUp();

    RouterApplication* application() const { return _application; }
    FdEventLoop* loop() const { return _loop; }
    V24Link* pbxLink() const;
    SccLink* clientLink() const;
    quorvelsim::PbxLine& line() { return _line; }
    int port() const { return _port; }
    const TempDir& dir() const { return _dir; }

    // One turn: the line reads; then one event (or notification) is dispatched, waiting at most
    // 10 ms for one to come.
    void turn();
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds = 5);
    void runFor(double seconds);
    // Runs turns until the PBX has read a frame, then takes it: "DATA 26 80 02 41 42",
    // "DATA (setup)", "ACK0"..., or "nothing" at the deadline.
    std::string nextFrame(double timeoutSeconds = 5);

    std::string log(const char* file) const; // a log file of the directory, without time stamps
    std::string linkLog() const { return log("Link.log"); }
    std::string sysLog() const { return log("Sys.log"); }

private:
    TempDir _dir;                                                // configuration and logs
    quorvelsim::PbxLine _line;                                   // the PBX
    int _port;                                                   // the client port
    std::vector<std::pair<std::string, std::string>> _settings; // configuration file lines
    FdEventLoop* _loop;                                          // owned
    RouterApplication* _application;                             // owned
};

} // namespace testsupport
