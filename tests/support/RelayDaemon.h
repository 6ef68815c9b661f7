// The daemon started as a process on a simulated PBX line and a free client port.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/DaemonProcess.h"
#include "tests/support/TestSupport.h"
#include "tools/sim/CstaClient.h"
#include "tools/sim/PbxLine.h"

namespace testsupport {

// Removes the "%f: " time stamps of log lines, also where a text without line end ("Restarting...")
// is followed directly by the next stamped text.
std::string withoutStamps(const std::string& text);

// One daemon in its own temporary directory: configuration file, logs and working directory. The
// PBX is the simulated line (its device name is a link in the directory, stable across reopen()).
class RelayDaemon {
public:
    explicit RelayDaemon(quorvelsim::PbxLine::Variant variant = quorvelsim::PbxLine::ONE_BYTE_SUM);
    RelayDaemon(const RelayDaemon&) = delete;
    RelayDaemon& operator=(const RelayDaemon&) = delete;

    // Configuration lines written before the three the harness always gives ("serialDevice",
    // "cstaLinkPort", "logDir"); set() of one of those replaces it, omit() leaves it out.
    void set(const std::string& key, const std::string& value);
    void omit(const std::string& key);
    std::string configurationText() const;

    // Writes the file and starts `quorvel -c quorvel.conf` in the directory; with waitReady, waits
    // until the client port listens ("Brumwel ready." on standard error).
    bool start(bool waitReady = true);
    // SIGTERM, then waits for the end; true when it ended with status 0.
    bool stop();

    quorvelsim::PbxLine& line() { return _line; }
    DaemonProcess& process() { return _process; }
    const TempDir& dir() const { return _dir; }
    int port() const { return _port; }

    std::string sysLog() const;  // Sys.log without time stamps
    std::string linkLog() const; // Link.log without time stamps
    std::string stderrText() const; // without time stamps
    bool waitSysLog(const std::string& text, size_t occurrences = 1, double timeoutSeconds = 10) const;
    bool waitLinkLog(const std::string& text, size_t occurrences = 1, double timeoutSeconds = 10) const;

    // Connects the client and reads the daemon's setup frame on the PBX line (answered as the line's
    // automatic answers say). While the daemon still closes new connections at once (its previous
    // client is not cleared away yet) it tries again, until the deadline.
    bool connectClient(quorvelsim::CstaClient& client, double timeoutSeconds = 10);

private:
    TempDir _dir;                                          // configuration, logs, working directory
    quorvelsim::PbxLine _line;                             // the PBX
    int _port;                                             // the client port
    std::vector<std::pair<std::string, std::string>> _settings; // lines of the configuration file
    std::vector<std::string> _omitted;                     // standard keys left out
    DaemonProcess _process;                                // the daemon
};

} // namespace testsupport
