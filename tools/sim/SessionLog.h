// The daemon's sessions and restarts, read from its Sys.log as it grows.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvelsim {

// One client session as the daemon logged it.
struct DaemonSession {
    std::string client;            // "127.0.0.1:40312"
    size_t connectedLine = 0;      // index of its "connected" line among the lines read
    bool ended = false;            // its "disconnected" line came
    size_t endedLine = 0;          // index of that line
    std::string reason;            // why it ended, as logged
    uint64_t fromClient = 0;       // messages taken from the client's stream
    uint64_t toClient = 0;         // messages written whole to the client
    uint64_t droppedForPbx = 0;    // client messages not completely acknowledged by the PBX
    uint64_t inFlight = 0;         // of those, 0 or 1 whose last piece was in flight
    uint64_t droppedForClient = 0; // PBX messages acknowledged and never delivered whole
};

// One restart of the PBX line as the daemon logged it (ERR0027).
struct DaemonRestart {
    std::string cause;             // as logged
    size_t line = 0;               // index of its line among the lines read
    uint64_t droppedForPbx = 0;    // as in DaemonSession
    uint64_t inFlight = 0;
    uint64_t droppedForClient = 0;
};

// Follows Sys.log: each poll() reads what was added since the last and parses the session lines,
// restarts, refusals and storm summaries. Lines are kept (without their time stamps) for reports.
class SessionLog {
public:
    explicit SessionLog(const std::string& path);

    // Reads the new lines; answers the clients newly taken ("connected" lines), in order.
    std::vector<std::string> poll();
    bool saw(const std::string& text) const; // a line read so far contains the text

    const std::vector<DaemonSession>& sessions() const { return _sessions; }
    const std::vector<DaemonRestart>& restarts() const { return _restarts; }
    const std::vector<std::string>& lines() const { return _lines; }
    uint64_t refusals() const { return _refusals; } // WRN0043 lines
    uint64_t storms() const { return _storms; }     // WRN0044 lines: lines held back in a storm
    // Session or restart lines held back in storms: those sessions cannot be checked one by one.
    uint64_t heldBackSessionLines() const { return _heldBack; }
    // The lines from `first` to `last` (indexes, clipped), one per line, for a report.
    std::string excerpt(size_t first, size_t last) const;

private:
    void parse(const std::string& line);

    std::string _path;                    // Sys.log
    off_t _offset = 0;                    // bytes read so far
    std::string _partial;                 // the start of a line still being written
    std::vector<std::string> _lines;      // every line read, time stamps removed
    std::vector<DaemonSession> _sessions; // in the order they began
    std::vector<DaemonRestart> _restarts; // in log order
    uint64_t _refusals = 0;               // clients refused while another was served
    uint64_t _storms = 0;                 // storm summaries
    uint64_t _heldBack = 0;               // session and restart lines the summaries count
};

} // namespace quorvelsim
