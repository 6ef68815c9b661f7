#include "tools/pbxsim/PbxSimulator.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "foundation/FObject.h"
#include "tools/sim/ToolOptions.h"

namespace quorvelsim {

namespace {
// Enquiries for one unacknowledged frame before the simulator stops asking.
const int kMaxEnquiries = 3;
// How long one wait for the daemon's bytes lasts, so that a stop request is seen promptly.
const double kPollSeconds = 0.05;

double monotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

// "26 80 02 41 42", or "(empty)".
std::string hexOrEmpty(const Bytes& bytes) {
    return bytes.empty() ? "(empty)" : toHex(bytes);
}

// Bytes the daemon has not read yet from its end of the line.
int unreadBytes(int slaveFd) {
    int count = 0;
    if (slaveFd < 0 || ioctl(slaveFd, FIONREAD, &count) != 0) return 0;
    return count;
}
}

PbxSimulator::PbxSimulator(const SimulatorOptions& options, const Recording* recording, FILE* log)
    : _options(options), _recording(recording), _log(log), _line(options.variant), _start(monotonicSeconds()) {
    // Every answer is given here, in the order of the frames, so that the log shows it in place.
    _line.setAutoAcknowledge(false);
    _line.setAutoNak(false);
    _line.setAutoAnswerEnquiry(false);
    _line.setAutoResend(false);
}

PbxSimulator::~PbxSimulator() {
    if (!_options.deviceFile.empty()) unlink(_options.deviceFile.c_str());
}

double PbxSimulator::now() const {
    return monotonicSeconds() - _start;
}

void PbxSimulator::log(const char* format, ...) {
    // Frames of any length are logged whole: measure first, then format.
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? (size_t)length + 1 : 1, '\0');
    vsnprintf(&text[0], text.size(), format, arguments);
    va_end(arguments);
    fprintf(_log, "%9.3f %s\n", now(), text.c_str());
    fflush(_log);
}

bool PbxSimulator::open(std::string& error) {
    errno = 0;
    if (!_line.open(_options.linkPath)) {
        error = (_options.linkPath.empty() ? "cannot open a pseudo-terminal"
                                           : "cannot open a pseudo-terminal linked as " + _options.linkPath) +
                causeOf(errno);
        return false;
    }
    return announceDevice(error);
}

// The slave's path on standard output (for scripts), the device to configure in the device file.
bool PbxSimulator::announceDevice(std::string& error) {
    printf("%s\n", _line.slavePath().c_str());
    fflush(stdout);
    if (!_options.deviceFile.empty()) {
        std::string temporary = _options.deviceFile + ".new";
        {
            errno = 0;
            std::ofstream file(temporary, std::ios::trunc);
            file << _line.devicePath() << "\n";
            if (!file) {
                error = "cannot write " + temporary + causeOf(errno);
                return false;
            }
        }
        // Renamed into place, so that a reader never finds half a path.
        if (rename(temporary.c_str(), _options.deviceFile.c_str()) != 0) {
            error = "cannot write " + _options.deviceFile + ": " + strerror(errno);
            unlink(temporary.c_str());
            return false;
        }
    }
    if (_options.linkPath.empty()) {
        log("line %s", _line.slavePath().c_str());
    } else {
        log("line %s, linked as %s", _line.slavePath().c_str(), _options.linkPath.c_str());
    }
    return true;
}

void PbxSimulator::serve(const volatile sig_atomic_t& stopRequested) {
    while (!stopRequested && _line.isOpen()) {
        PbxLine::Frame frame;
        if (_line.readFrame(frame, kPollSeconds)) handle(frame);
        checkAcknowledgementTimer();
        if (currentPool) currentPool->drain();
    }
}

void PbxSimulator::handle(const PbxLine::Frame& frame) {
    switch (frame.kind) {
    case PbxLine::DATA:
        handleData(frame.payload);
        return;
    case PbxLine::BAD_CHECKSUM:
        log("<- data frame with a wrong checksum");
        _line.sendNak();
        log("-> NAK");
        return;
    case PbxLine::ACK0:
    case PbxLine::ACK1:
        handleAcknowledgement(frame.kind == PbxLine::ACK0 ? 0 : 1);
        return;
    case PbxLine::ENQ: {
        // A PBX answers an enquiry by repeating its last acknowledgement (ACK1 when none was sent).
        log("<- ENQ");
        int number = _line.lastAcknowledgement() == 0 ? 0 : 1;
        number == 0 ? _line.sendAck0() : _line.sendAck1();
        log("-> ACK%d (repeats the last acknowledgement)", number);
        return;
    }
    case PbxLine::NAK:
        log("<- NAK");
        if (!_corrupted.empty()) {
            Bytes message = _corrupted;
            _corrupted.clear();
            _line.sendData(message);
            _sentAt = now();
            log("-> #%llu DATA %s (again, intact)", (unsigned long long)_awaitedFrame, hexOrEmpty(message).c_str());
        } else if (_line.inFlight()) {
            _line.resendInFlight();
            _sentAt = now();
            log("-> #%llu sent again", (unsigned long long)_awaitedFrame);
        } else {
            log("   no frame of ours in flight: nothing to send again");
        }
        return;
    }
}

void PbxSimulator::handleData(const Bytes& payload) {
    uint64_t number = ++_received;
    if (payload.empty()) {
        // The daemon opened the line for a new client; the line has begun the alternation anew.
        log("<- #%llu setup frame: a new session", (unsigned long long)number);
        startSession();
    } else {
        log("<- #%llu DATA %s", (unsigned long long)number, toHex(payload).c_str());
        logSummary(_summaries.fromDaemon(payload));
    }
    if (number == _options.withholdAck) {
        log("   #%llu not acknowledged (--withhold-ack): taken as lost", (unsigned long long)number);
    } else {
        _line.acknowledge();
        log("-> ACK%d", _line.lastAcknowledgement());
        if (!payload.empty()) queueAnswers(number, payload);
    }
    if (number == _options.garbageAfter && !_options.garbage.empty()) {
        _line.sendBytes(_options.garbage);
        log("-> garbage %s", toHex(_options.garbage).c_str());
    }
    if (number == _options.hangupAfter) {
        hangUpAndReopen(number);
        return;
    }
    sendNext();
}

void PbxSimulator::handleAcknowledgement(int number) {
    bool wrong = _line.wrongAcknowledgements() > _seenWrongAcks;
    if (wrong) _seenWrongAcks = _line.wrongAcknowledgements();
    if (wrong && _line.inFlight()) {
        log("<- ACK%d, the wrong one for #%llu", number, (unsigned long long)_awaitedFrame);
        _line.resendInFlight();
        _sentAt = now();
        log("-> #%llu sent again", (unsigned long long)_awaitedFrame);
        return;
    }
    if (_awaiting && !_line.inFlight() && _corrupted.empty()) {
        log("<- ACK%d for #%llu", number, (unsigned long long)_awaitedFrame);
        _awaiting = false;
        _enquiries = 0;
        sendNext();
        return;
    }
    log("<- ACK%d (no frame of ours awaits it)", number);
}

void PbxSimulator::queueAnswers(uint64_t frameNumber, const Bytes& request) {
    std::vector<Bytes> answers;
    std::string source;
    if (_options.mode == ANSWER_ECHO) {
        answers.push_back(request);
        source = "echo";
    } else if (_options.mode == ANSWER_RECORDING && _recording && !_recording->exchanges().empty()) {
        const std::vector<Exchange>& exchanges = _recording->exchanges();
        if (_cursor >= exchanges.size()) {
            _cursor = 0;
            log("   the recording is used up: starting again from its first exchange");
        }
        const Exchange& exchange = exchanges[_cursor++];
        answers = exchange.answers;
        source = "exchange " + std::to_string(_cursor) + ", line " + std::to_string(exchange.line);
        if (exchange.request != request) {
            log("   #%llu differs from the request of %s: answered all the same", (unsigned long long)frameNumber,
                source.c_str());
        }
    } else {
        return;
    }
    std::vector<Outgoing> pieces;
    for (size_t i = 0; i < answers.size(); i++) {
        std::vector<Bytes> fragments = v24Pieces(answers[i]);
        for (size_t f = 0; f < fragments.size(); f++) {
            std::string note = "answer " + std::to_string(i + 1) + "/" + std::to_string(answers.size()) + " to #" +
                               std::to_string(frameNumber) + " from " + source;
            if (fragments.size() > 1) note += ", fragment " + std::to_string(f + 1) + "/" + std::to_string(fragments.size());
            pieces.push_back(Outgoing{fragments[f], note});
        }
    }
    if (pieces.empty()) log("   #%llu has no answer in %s", (unsigned long long)frameNumber, source.c_str());
    _outgoing.insert(_outgoing.end(), pieces.begin(), pieces.end());
}

void PbxSimulator::sendNext() {
    if (!_line.isOpen() || _awaiting || _outgoing.empty()) return;
    Outgoing next = _outgoing.front();
    _outgoing.pop_front();
    uint64_t number = ++_sent;
    _awaiting = true;
    _awaitedFrame = number;
    _enquiries = 0;
    _gaveUp = false;
    _sentAt = now();
    if (number == _options.corrupt) {
        // Not in flight for the line: the daemon must refuse it, and only the NAK brings it back.
        _corrupted = next.message;
        _line.sendDataWithWrongChecksum(next.message);
        log("-> #%llu DATA %s (%s) with a wrong checksum (--corrupt)", (unsigned long long)number,
            hexOrEmpty(next.message).c_str(), next.note.c_str());
        logSummary(_summaries.fromPbx(next.message));
        return;
    }
    _line.sendData(next.message);
    log("-> #%llu DATA %s (%s)", (unsigned long long)number, hexOrEmpty(next.message).c_str(), next.note.c_str());
    logSummary(_summaries.fromPbx(next.message));
}

// The summary line under the frame that completed a CSTA message; nothing for other frames.
void PbxSimulator::logSummary(const std::string& summary) {
    if (!summary.empty()) log("   csta: %s", summary.c_str());
}

// A PBX asks with ENQ when its frame stays unacknowledged; the daemon answers with its last
// acknowledgement, and a wrong one makes the frame go out again.
void PbxSimulator::checkAcknowledgementTimer() {
    if (!_awaiting || _gaveUp || now() - _sentAt < _options.ackTimeout) return;
    int unread = unreadBytes(_line.slaveFd());
    if (unread > 0) {
        abandonSession("the daemon does not read the line (its client has gone?)");
        return;
    }
    if (_enquiries >= kMaxEnquiries) {
        abandonSession("no acknowledgement after 3 enquiries");
        return;
    }
    _enquiries++;
    _line.sendEnq();
    _sentAt = now();
    log("-> ENQ (#%llu unacknowledged for %.1f s)", (unsigned long long)_awaitedFrame, _options.ackTimeout);
}

// Nobody reads the line: what waits there would reach the daemon's next session as stale frames.
void PbxSimulator::abandonSession(const char* reason) {
    int unread = unreadBytes(_line.slaveFd());
    if (_line.slaveFd() >= 0) tcflush(_line.slaveFd(), TCIFLUSH);
    log("   %s: #%llu and %zu waiting answers dropped, %d unread bytes cleared from the line", reason,
        (unsigned long long)_awaitedFrame, _outgoing.size(), unread);
    _outgoing.clear();
    _corrupted.clear();
    _gaveUp = true; // the frame stays in flight for the line until the next setup frame
}

void PbxSimulator::startSession() {
    _summaries.clear();
    _cursor = 0;
    _outgoing.clear();
    _corrupted.clear();
    _awaiting = false;
    _enquiries = 0;
    _gaveUp = false;
    _seenWrongAcks = _line.wrongAcknowledgements();
}

void PbxSimulator::hangUpAndReopen(uint64_t frameNumber) {
    _line.hangUp();
    log("   hung up after #%llu (--hangup-after): the daemon loses the line", (unsigned long long)frameNumber);
    startSession();
    std::string error;
    if (!_line.reopen() || !announceDevice(error)) {
        log("   cannot open a new line: %s", error.empty() ? strerror(errno) : error.c_str());
        return; // serving ends with the line
    }
    if (_options.linkPath.empty()) log("   without --link the daemon does not find this new line");
}

} // namespace quorvelsim
