/*
 * Follows a growing log file and turns its lines into session and restart records. Each poll()
 * reads on from the saved offset, splits off the complete lines, strips their time stamps, stores
 * them and passes each to parse(), which recognises them by their fixed opening text. A connect
 * line adds a session, and a later disconnect line for the same client fills in its ending.
 * Records refer to lines by index, so stored lines must never be removed or reordered.
 */
#include "tools/sim/SessionLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quorvelsim {

namespace {
const char kClient[] = "Quorvel: CSTA client ";
const char kConnected[] = " connected";
const char kDisconnected[] = " disconnected: ";
const char kRestart[] = "(ERR0027)Quorvel: PBX line restarted: ";
const char kDropped[] = "; messages dropped: ";

// The line without its "%f: " time stamp.
std::string withoutStamp(const std::string& line) {
    // Only an optional minus, digits, a point, more digits and ": " count as a stamp: "12.5: text"
    // becomes "text", while a line of another shape is returned whole.
    size_t at = 0;
    if (at < line.size() && line[at] == '-') at++;
    size_t digits = at;
    while (at < line.size() && isdigit((unsigned char)line[at])) at++;
    if (at == digits || at >= line.size() || line[at] != '.') return line;
    at++;
    while (at < line.size() && isdigit((unsigned char)line[at])) at++;
    return line.compare(at, 2, ": ") == 0 ? line.substr(at + 2) : line;
}

bool endsWith(const std::string& text, const char* tail) {
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// "<p> for the PBX (<f> in flight), <c> for the client"
bool parseDropped(const char* text, uint64_t& forPbx, uint64_t& inFlight, uint64_t& forClient) {
    unsigned long long p = 0, f = 0, c = 0;
    // Nothing is stored unless all three numbers are read, so on failure the caller's counts keep
    // their values.
    if (sscanf(text, "%llu for the PBX (%llu in flight), %llu for the client", &p, &f, &c) != 3) return false;
    forPbx = p;
    inFlight = f;
    forClient = c;
    return true;
}
}

SessionLog::SessionLog(const std::string& path) : _path(path) {}

std::vector<std::string> SessionLog::poll() {
    size_t sessionsBefore = _sessions.size();
    // Opened afresh on each poll, so a log that does not exist yet just gives no new lines.
    int fd = open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = pread(fd, buffer, sizeof(buffer), _offset)) > 0) {
            _offset += n;
            _partial.append(buffer, (size_t)n);
        }
        close(fd);
    }
    size_t end;
    // Text after the last newline waits for the next poll: "abc\nde" gives the line "abc" and
    // keeps "de".
    while ((end = _partial.find('\n')) != std::string::npos) {
        std::string line = withoutStamp(_partial.substr(0, end));
        _partial.erase(0, end + 1);
        // Stored before parsing, because parse() takes the last index of _lines as the line's own.
        _lines.push_back(line);
        parse(line);
    }
    std::vector<std::string> taken;
    for (size_t i = sessionsBefore; i < _sessions.size(); i++) taken.push_back(_sessions[i].client);
    return taken;
}

void SessionLog::parse(const std::string& line) {
    size_t index = _lines.size() - 1;
    // sizeof counts the closing zero byte, hence the - 1 here and below.
    if (line.compare(0, sizeof(kClient) - 1, kClient) == 0) {
        std::string rest = line.substr(sizeof(kClient) - 1);
        if (endsWith(rest, kConnected)) {
            DaemonSession session;
            session.client = rest.substr(0, rest.size() - (sizeof(kConnected) - 1));
            session.connectedLine = index;
            _sessions.push_back(session);
            return;
        }
        size_t gone = rest.find(kDisconnected);
        if (gone == std::string::npos) return;
        std::string client = rest.substr(0, gone);
        std::string details = rest.substr(gone + sizeof(kDisconnected) - 1);
        size_t timeAt = details.find("; connected for ");
        size_t droppedAt = details.find(kDropped);
        if (timeAt == std::string::npos || droppedAt == std::string::npos) return;
        for (DaemonSession& session : _sessions) {
            // A client address can come back in a later session, so ended ones are passed over and
            // the earliest open one is closed. A disconnect without an open session is ignored.
            if (session.ended || session.client != client) continue;
            double seconds = 0;
            unsigned long long from = 0, to = 0;
            // The seconds are read only to reach the two counts behind them; a count that cannot
            // be read stays 0.
            sscanf(details.c_str() + timeAt, "; connected for %lf s, %llu messages from it, %llu to it", &seconds, &from,
                   &to);
            session.ended = true;
            session.endedLine = index;
            session.reason = details.substr(0, timeAt);
            session.fromClient = from;
            session.toClient = to;
            parseDropped(details.c_str() + droppedAt + sizeof(kDropped) - 1, session.droppedForPbx, session.inFlight,
                         session.droppedForClient);
            return;
        }
        return;
    }
    if (line.compare(0, sizeof(kRestart) - 1, kRestart) == 0) {
        std::string rest = line.substr(sizeof(kRestart) - 1);
        size_t droppedAt = rest.find(kDropped);
        DaemonRestart restart;
        // Without the dropped part, droppedAt is npos and the whole rest becomes the cause, with
        // the counts left at 0.
        restart.cause = rest.substr(0, droppedAt);
        restart.line = index;
        if (droppedAt != std::string::npos) {
            parseDropped(rest.c_str() + droppedAt + sizeof(kDropped) - 1, restart.droppedForPbx, restart.inFlight,
                         restart.droppedForClient);
        }
        _restarts.push_back(restart);
        return;
    }
    if (line.compare(0, 9, "(WRN0043)") == 0) _refusals++;
    if (line.compare(0, 9, "(WRN0044)") == 0) {
        // "(WRN0044)Quorvel: 3 further CSTA client connects and disconnects not logged in the last 1 s"
        _storms++;
        unsigned long long count = 0;
        bool sessionLines = line.find(" CSTA client connects and disconnects ") != std::string::npos ||
                            line.find(" restarts of the PBX line ") != std::string::npos;
        // Each summary counts as a storm, but only those about sessions or restarts add their
        // number: "3 further CSTA client connects and disconnects" adds 3.
        if (sessionLines && sscanf(line.c_str(), "(WRN0044)Quorvel: %llu further", &count) == 1) _heldBack += count;
    }
}

bool SessionLog::saw(const std::string& text) const {
    for (const std::string& line : _lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

std::string SessionLog::excerpt(size_t first, size_t last) const {
    std::string text;
    // A last index beyond the end is clipped, and first above last gives an empty text.
    for (size_t i = first; i <= last && i < _lines.size(); i++) text += "    " + _lines[i] + "\n";
    return text;
}

} // namespace quorvelsim
