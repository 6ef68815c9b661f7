/*
 * Runs the daemon as a child process whose line, port, configuration file and logs belong to one
 * object. Settings are collected by set and omit, turned into text by configurationText and
 * written by start, so they must be complete before start. Tests then follow the daemon through
 * its log files and standard error, and connectClient pairs a client connection with the frame it
 * causes on the line.
 */
#include "tests/support/RelayDaemon.h"

#include <algorithm>
#include <csignal>
#include <regex>
#include <unistd.h>

namespace testsupport {

using quorvelsim::CstaClient;
using quorvelsim::Deadline;
using quorvelsim::PbxLine;

std::string withoutStamps(const std::string& text) {
    // The group keeps what stood before the stamp and $1 puts it back: "Restarting...12.345678:
    // Up" becomes "Restarting...Up".
    static const std::regex stamp("(^|\n|\\.\\.\\.)-?[0-9]+\\.[0-9]{6}: ");
    return std::regex_replace(text, stamp, "$1");
}

RelayDaemon::RelayDaemon(PbxLine::Variant variant) : _line(variant), _port(CstaClient::freePort()) {
    _line.open(_dir.file("ttyPBX"));
}

void RelayDaemon::set(const std::string& key, const std::string& value) {
    // A key set twice keeps its first position and takes the newer value, so set() never writes a
    // key twice.
    for (auto& setting : _settings) {
        if (setting.first == key) {
            setting.second = value;
            return;
        }
    }
    _settings.emplace_back(key, value);
}

void RelayDaemon::omit(const std::string& key) {
    _omitted.push_back(key);
}

std::string RelayDaemon::configurationText() const {
    std::vector<std::pair<std::string, std::string>> lines = _settings;
    const std::pair<std::string, std::string> standard[] = {
        {"serialDevice", _line.devicePath()}, {"cstaLinkPort", std::to_string(_port)}, {"logDir", _dir.path()}};
    for (const auto& entry : standard) {
        // A standard line is added only when its key was neither set nor omitted. omit() does not
        // drop a key that was also set: the set line is already in the list.
        bool given = std::any_of(lines.begin(), lines.end(), [&](const auto& line) { return line.first == entry.first; });
        bool omitted = std::find(_omitted.begin(), _omitted.end(), entry.first) != _omitted.end();
        if (!given && !omitted) lines.push_back(entry);
    }
    std::string text = "# written by the test\n";
    for (const auto& line : lines) text += line.first + " = " + line.second + "\n";
    return text;
}

bool RelayDaemon::start(bool waitReady) {
    writeFile(_dir.file("quorvel.conf"), configurationText());
    _process.setWorkingDirectory(_dir.path());
    if (!_process.start({"-c", _dir.file("quorvel.conf")})) return false;
    // Without waitReady, true means only that the process was started; the port may not be
    // listening yet.
    return !waitReady || _process.waitForStderr("Brumwel ready.\n", 1, 20);
}

bool RelayDaemon::stop() {
    _process.sendSignal(SIGTERM);
    // The order matters: the exit status is looked at only once the process has ended, and an end
    // by a signal counts as failure.
    return _process.waitExit(20) && _process.exitedNormally() && _process.exitStatus() == 0;
}

std::string RelayDaemon::sysLog() const {
    return withoutStamps(readFile(_dir.file("Sys.log")));
}

std::string RelayDaemon::linkLog() const {
    return withoutStamps(readFile(_dir.file("Link.log")));
}

std::string RelayDaemon::stderrText() const {
    return withoutStamps(_process.stderrText());
}

bool RelayDaemon::waitSysLog(const std::string& text, size_t occurrences, double timeoutSeconds) const {
    return waitForFileText(_dir.file("Sys.log"), text, timeoutSeconds, occurrences);
}

bool RelayDaemon::waitLinkLog(const std::string& text, size_t occurrences, double timeoutSeconds) const {
    return waitForFileText(_dir.file("Link.log"), text, timeoutSeconds, occurrences);
}

bool RelayDaemon::connectClient(CstaClient& client, double timeoutSeconds) {
    Deadline deadline(timeoutSeconds);
    while (!deadline.passed()) {
        if (!client.connect(_port, deadline.remaining())) return false;
        PbxLine::Frame frame;
        while (!deadline.passed()) {
            // The first frame decides: a DATA frame without payload is the setup and gives true,
            // while any other frame gives false without another try. The short 0.05 s reads let
            // the closed connection be noticed between them.
            if (_line.readFrame(frame, 0.05)) return frame.kind == PbxLine::DATA && frame.payload.empty();
            // Leaves only the inner loop; after the 20 ms pause below the outer loop connects
            // again.
            if (client.waitClosed(0)) break; // closed at once: the previous client is still being let go
        }
        usleep(20000);
    }
    return false;
}

} // namespace testsupport
