#include "tools/sim/ChaosPbx.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "foundation/FData.h"
#include "foundation/FObject.h"
#include "pbx/BSCTokenizer.h"
#include "tools/sim/ToolOptions.h"

namespace quorvelsim {

namespace {
const double kPollSeconds = 0.005;      // longest wait for the daemon's bytes between looks at the timers
const double kProgressSeconds = 0.01;   // shortest time between two progress lines
const int kMaxEnquiries = 3;            // ENQs after missing acknowledgements before the line counts as idle
const double kLateMargin[] = {0.1, 0.5}; // seconds beyond the enquiry interval a late acknowledgement waits
const double kIgnoredAckWait[] = {0.05, 0.25}; // seconds before the PBX asks after an ignored acknowledgement
const size_t kMaxPieces = 6;            // pieces of a split write, unless it goes byte by byte
const size_t kBytewiseUpTo = 16;        // units up to this size may go one byte per write
const useconds_t kPause[] = {20, 500};  // microseconds between the pieces of a split write

double monotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

FData* dataOf(const Bytes& bytes) {
    return FData::dataWithBytes(bytes.data(), (uint32_t)bytes.size());
}

int32_t ackToken(int number) {
    return number == 0 ? BSCTokenizer::TT_ACK0 : BSCTokenizer::TT_ACK1;
}
}

ChaosPbx::ChaosPbx(const ChaosPbxOptions& options, FILE* log, FILE* out)
    : _options(options),
      _log(log),
      _out(out),
      _line(options.variant),
      _shadow(options.variant == PbxLine::ONE_BYTE_SUM ? new BSCTokenizer() : new A6BSCTokenizer()),
      _noise(options.variant),
      _random(options.seed, 1),
      _toClient(options.seed, TO_CLIENT),
      _fromClient(NumberedMessages(options.seed, TO_PBX)),
      _start(monotonicSeconds()) {
    // Every answer is given here, so that each can be withheld, doubled or delayed.
    _line.setAutoAcknowledge(false);
    _line.setAutoNak(false);
    _line.setAutoAnswerEnquiry(false);
    _line.setAutoResend(false);
    _figures.seed = options.seed;
    for (int f = 0; f < kChaosFaults; f++) _schedules[f] = FaultSchedule(options.rates.of[f]);
}

ChaosPbx::~ChaosPbx() {
    _shadow->release();
    if (!_options.deviceFile.empty()) unlink(_options.deviceFile.c_str());
}

double ChaosPbx::now() const {
    return monotonicSeconds() - _start;
}

void ChaosPbx::log(const char* format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    fprintf(_log, "%9.3f %s\n", now(), text);
    fflush(_log);
}

void ChaosPbx::anomaly(ChaosAnomaly kind, const char* what) {
    _figures.anomalies[kind]++;
    log("   anomaly (%s): %s", kChaosAnomalyNames[kind], what);
}

bool ChaosPbx::open(std::string& error) {
    errno = 0;
    if (!_line.open(_options.linkPath)) {
        error = "cannot open a pseudo-terminal" + (_options.linkPath.empty() ? "" : " linked as " + _options.linkPath) +
                causeOf(errno);
        return false;
    }
    return announce(error);
}

// The slave's path on the output (for scripts), the device to configure in the device file.
bool ChaosPbx::announce(std::string& error) {
    fprintf(_out, "%s\n", _line.slavePath().c_str());
    fflush(_out);
    if (!_options.deviceFile.empty()) {
        std::string temporary = _options.deviceFile + ".new";
        {
            std::ofstream file(temporary, std::ios::trunc);
            file << _line.devicePath() << "\n";
            if (!file) {
                error = "cannot write " + temporary;
                return false;
            }
        }
        if (rename(temporary.c_str(), _options.deviceFile.c_str()) != 0) {
            error = "cannot write " + _options.deviceFile + ": " + strerror(errno);
            return false;
        }
    }
    log("line %s%s%s, seed %llu, %llu messages to send", _line.slavePath().c_str(),
        _options.linkPath.empty() ? "" : ", linked as ", _options.linkPath.c_str(),
        (unsigned long long)_options.seed, (unsigned long long)_options.messages);
    return true;
}

void ChaosPbx::serve(const volatile sig_atomic_t& stopRequested) {
    while (!stopRequested && _line.isOpen()) {
        PbxLine::Frame frame;
        if (_line.readFrame(frame, kPollSeconds)) {
            handle(frame);
            while (!stopRequested && _line.isOpen() && _line.readFrame(frame, 0)) handle(frame);
        }
        if (!_line.isOpen()) break;
        checkTimers();
        sendWhatIsDue();
        progress(false);
        if (currentPool) currentPool->drain();
    }
    progress(true);
}

void ChaosPbx::handle(const PbxLine::Frame& frame) {
    switch (frame.kind) {
    case PbxLine::DATA:
        if (frame.payload.empty()) onSetupFrame();
        else onData(frame.payload);
        return;
    case PbxLine::BAD_CHECKSUM:
        anomaly(ANOMALY_BAD_FRAME, "a daemon frame with a wrong checksum, answered with NAK");
        emit(Bytes(1, (char)BSCTokenizer::NAK), {BSCTokenizer::TT_NAK});
        return;
    case PbxLine::ENQ: answerEnquiry(); return;
    case PbxLine::ACK0: onAcknowledgement(0); return;
    case PbxLine::ACK1: onAcknowledgement(1); return;
    case PbxLine::NAK: onNak(); return;
    }
}

// The daemon opened the line for a new client: both alternations begin again.
void ChaosPbx::onSetupFrame() {
    endSession("a new session began");
    _session = true;
    _idle = false;
    _figures.sessions++;
    _shadow->reset();
    _lastAck = -1;
    _expectedAck = 0;
    log("<- setup frame: session %llu", (unsigned long long)_figures.sessions);
    acknowledge(true);
}

void ChaosPbx::onData(const Bytes& payload) {
    if (drawn(FAULT_HANGUP)) {
        hangUp("on a daemon frame, before answering it");
        return;
    }
    if (drawn(FAULT_REFUSED_FRAME)) {
        // As if it had come damaged: not taken, not acknowledged; the daemon sends it again.
        inject(FAULT_REFUSED_FRAME);
        log("   a daemon frame refused with NAK, as if it had come damaged");
        emit(Bytes(1, (char)BSCTokenizer::NAK), {BSCTokenizer::TT_NAK});
        return;
    }
    deliver(payload);
    acknowledge(false);
}

void ChaosPbx::deliver(const Bytes& piece) {
    V24Assembly::Outcome outcome = _assembly.take(piece);
    if (outcome.broken) {
        _figures.toPbxCorrupted += outcome.broken;
        log("   CORRUPTED: a client message broken off by the piece %s", toHex(piece.substr(0, 8)).c_str());
    }
    if (!outcome.whole) return;
    uint64_t number = 0;
    switch (_fromClient.take(outcome.payload, number)) {
    case ReceiptLedger::FRESH: return;
    case ReceiptLedger::REORDERED: log("   REORDERED: client message %llu after %llu", (unsigned long long)number,
                                       (unsigned long long)_fromClient.highest()); return;
    case ReceiptLedger::DUPLICATE: log("   DUPLICATED: client message %llu", (unsigned long long)number); return;
    case ReceiptLedger::CORRUPTED:
        log("   CORRUPTED: a client message of %zu bytes claiming number %llu", outcome.payload.size(),
            (unsigned long long)number);
        return;
    }
}

// The daemon's frames get ACK0 and ACK1 in turn from ACK0 per session. The acknowledgement is
// decided here whatever becomes of its bytes: an ENQ is answered with it.
void ChaosPbx::acknowledge(bool setupFrame) {
    int number = _lastAck == 0 ? 1 : 0;
    _lastAck = number;
    // One fault per acknowledgement at most; one that falls together with another comes on the next.
    bool lost = drawn(FAULT_LOST_ACK);
    bool late = drawn(FAULT_LATE_ACK);
    bool duplicated = drawn(FAULT_DUPLICATED_ACK);
    if (late && (lost || _latePending)) {
        _schedules[FAULT_LATE_ACK].postpone();
        late = false;
    }
    if (duplicated && (lost || late)) {
        _schedules[FAULT_DUPLICATED_ACK].postpone();
        duplicated = false;
    }
    const char* what = setupFrame ? "setup frame" : "daemon frame";
    if (lost) {
        inject(FAULT_LOST_ACK);
        log("   ACK%d for the %s not sent (lost)", number, what);
        return;
    }
    if (late) {
        inject(FAULT_LATE_ACK);
        _latePending = true;
        _lateNumber = number;
        _lateDue = now() + _options.enquiryInterval + kLateMargin[0] + _random.unit() * (kLateMargin[1] - kLateMargin[0]);
        log("   ACK%d for the %s held back (late)", number, what);
        return;
    }
    emit(ackBytes(number), {ackToken(number)});
    if (duplicated) {
        inject(FAULT_DUPLICATED_ACK);
        log("   ACK%d for the %s sent twice", number, what);
        emit(ackBytes(number), {ackToken(number)});
    }
}

// An ENQ is answered with the last acknowledgement decided (ACK1 when none was), sent or not.
void ChaosPbx::answerEnquiry() {
    int number = _lastAck == 0 ? 0 : 1;
    log("<- ENQ, answered with ACK%d", number);
    emit(ackBytes(number), {ackToken(number)});
}

void ChaosPbx::onAcknowledgement(int number) {
    if (_acksOwed == 0) {
        anomaly(ANOMALY_UNEXPECTED_ACK, number ? "ACK1 with none owed" : "ACK0 with none owed");
        return;
    }
    _acksOwed--;
    // The daemon answers every intact frame and every ENQ with one acknowledgement, in order: the
    // last one owed after an ENQ is its answer.
    bool answer = _enquiryOut && _acksOwed == 0;
    if (answer) _enquiryOut = false;
    if (_piece == NO_PIECE) {
        if (!answer) anomaly(ANOMALY_UNEXPECTED_ACK, "an acknowledgement with no frame in flight");
        return; // the frame was acknowledged before the answer to the ENQ came
    }
    if (answer) {
        if (number == _expectedAck) {
            pieceAcknowledged(number);
            return;
        }
        // The daemon's last acknowledgement is the one before: the frame never reached it.
        anomaly(ANOMALY_RESENT, "the answer to an ENQ says the frame did not come: sent again");
        emit(_frame, {BSCTokenizer::TT_MESSAGE});
        _piece = INTACT_SENT;
        _acksOwed++;
        _sentAt = now();
        return;
    }
    if (_piece == CORRUPT_SENT || number != _expectedAck) {
        anomaly(ANOMALY_WRONG_ACK, "a wrong acknowledgement that answers no ENQ: ignored");
        return;
    }
    if (_ignoreAck) {
        _ignoreAck = false;
        inject(FAULT_IGNORED_ACK);
        _enquiryDue = now() + kIgnoredAckWait[0] + _random.unit() * (kIgnoredAckWait[1] - kIgnoredAckWait[0]);
        log("<- ACK%d for message %llu taken as lost: the PBX will ask with ENQ", number,
            (unsigned long long)_current.number);
        return;
    }
    pieceAcknowledged(number);
}

void ChaosPbx::pieceAcknowledged(int number) {
    _expectedAck = 1 - number;
    _piece = NO_PIECE;
    _enquiries = 0;
    _enquiryDue = 0;
    _ignoreAck = false;
    if (++_current.acknowledged < _current.pieces.size()) return;
    _figures.toClientConfirmed++;
    _hasCurrent = false;
}

void ChaosPbx::onNak() {
    if (_piece == CORRUPT_SENT) {
        emit(_frame, {BSCTokenizer::TT_MESSAGE}); // the frame again, intact
        _piece = INTACT_SENT;
        _acksOwed++;
        _sentAt = now();
        return;
    }
    if (_noiseNaks > 0) {
        _noiseNaks--;
        return;
    }
    if (_piece == INTACT_SENT) {
        // The procedure wants the frame again; if the daemon had in fact taken it, it now has it twice.
        anomaly(ANOMALY_UNEXPECTED_NAK, "a NAK for an intact frame: sent again");
        emit(_frame, {BSCTokenizer::TT_MESSAGE});
        _sentAt = now();
        return;
    }
    anomaly(ANOMALY_UNEXPECTED_NAK, "a NAK with no frame in flight");
}

void ChaosPbx::sendWhatIsDue() {
    if (!_session || _idle || !_line.isOpen()) return;
    if (_piece != NO_PIECE || _acksOwed > 0 || _enquiryOut || _noiseNaks > 0) return;
    if (!_hasCurrent) {
        if (_nextNumber > _options.messages) return;
        _current = Outgoing();
        _current.number = _nextNumber++;
        _current.pieces = V24Assembly::piecesOf(_toClient.payload(_current.number));
        _hasCurrent = true;
    }
    if (drawn(FAULT_NOISE)) {
        uint32_t badFrames = 0;
        Bytes burst = _noise.burst(_random, badFrames);
        if (!burst.empty()) {
            inject(FAULT_NOISE);
            log("   noise, %zu bytes with %u bad frames: %s", burst.size(), badFrames, toHex(burst.substr(0, 24)).c_str());
            emit(burst, std::vector<int32_t>(badFrames, BSCTokenizer::TT_NAKMESSAGE));
            _noiseNaks = badFrames;
            _noiseAt = now();
            if (badFrames > 0) return; // the frame goes once the NAKs are in
        }
    }
    sendPiece(true);
}

void ChaosPbx::sendPiece(bool mayFault) {
    _frame = _line.dataFrame(_current.pieces[_current.acknowledged]);
    bool corrupt = mayFault && drawn(FAULT_CORRUPT);
    _ignoreAck = !corrupt && mayFault && drawn(FAULT_IGNORED_ACK);
    _enquiries = 0;
    _enquiryDue = 0;
    if (corrupt) {
        Bytes damaged = _frame;
        // One-byte sum: the last byte; two-byte sum: its low byte, always even when right.
        size_t at = _options.variant == PbxLine::ONE_BYTE_SUM ? damaged.size() - 1 : damaged.size() - 2;
        damaged[at] = (char)(damaged[at] ^ 0x01);
        inject(FAULT_CORRUPT);
        log("   message %llu, piece %zu of %zu, sent with a wrong checksum", (unsigned long long)_current.number,
            _current.acknowledged + 1, _current.pieces.size());
        emit(damaged, {BSCTokenizer::TT_NAKMESSAGE});
        _piece = CORRUPT_SENT;
    } else {
        emit(_frame, {BSCTokenizer::TT_MESSAGE});
        _piece = INTACT_SENT;
        _acksOwed++;
    }
    _sentAt = now();
    if (mayFault && drawn(FAULT_HANGUP)) hangUp("behind a frame of the PBX");
}

void ChaosPbx::sendEnquiry() {
    emit(Bytes("\x10\x05", 2), {BSCTokenizer::TT_ENQ});
    _enquiryOut = true;
    _acksOwed++;
    _sentAt = now();
    log("-> ENQ for message %llu, piece %zu of %zu", (unsigned long long)_current.number, _current.acknowledged + 1,
        _current.pieces.size());
}

void ChaosPbx::checkTimers() {
    double t = now();
    if (_latePending && t >= _lateDue) {
        if (!_session || _idle) {
            _latePending = false;
        } else if (_lastAck == _lateNumber) {
            // Now it answers no frame the daemon awaits: its next frame wants the other acknowledgement.
            _latePending = false;
            log("-> ACK%d, late", _lateNumber);
            emit(ackBytes(_lateNumber), {ackToken(_lateNumber)});
        }
    }
    if (_piece != NO_PIECE && _enquiryDue > 0 && t >= _enquiryDue && !_enquiryOut) {
        _enquiryDue = 0;
        sendEnquiry();
        return;
    }
    if (_piece != NO_PIECE && _enquiryDue == 0 && !_idle && t - _sentAt >= _options.ackTimeout) {
        // A daemon that has closed the line (its session ended) reads nothing: the ENQs wait there and
        // are dropped when it opens the line again. One that reads and does not answer is at fault.
        bool reads = daemonReads();
        if (_enquiries >= kMaxEnquiries) {
            lineIdle(reads ? "no acknowledgement after 3 enquiries" : "the daemon does not read the line");
            return;
        }
        if (reads) {
            anomaly(_piece == CORRUPT_SENT ? ANOMALY_MISSING_NAK : ANOMALY_ENQUIRY,
                    _piece == CORRUPT_SENT ? "no NAK for a frame with a wrong checksum: the PBX asks with ENQ"
                                           : "no acknowledgement in time: the PBX asks with ENQ");
        }
        _enquiries++;
        sendEnquiry();
    }
    if (_noiseNaks > 0 && !_idle && t - _noiseAt >= _options.ackTimeout) {
        if (daemonReads()) {
            anomaly(ANOMALY_MISSING_NAK, "noise frames with a wrong checksum not answered with NAK");
            _noiseNaks = 0;
        } else if (t - _noiseAt >= kMaxEnquiries * _options.ackTimeout) {
            lineIdle("the daemon does not read the line");
        }
    }
}

bool ChaosPbx::daemonReads() const {
    int unread = 0;
    if (_line.slaveFd() < 0 || ioctl(_line.slaveFd(), FIONREAD, &unread) != 0) return true;
    return unread == 0;
}

// The daemon has left the line (its session ended) or stopped answering: nothing more goes out until
// its next setup frame.
void ChaosPbx::lineIdle(const char* why) {
    _idle = true;
    anomaly(ANOMALY_NOT_READING, why);
}

void ChaosPbx::endSession(const char* why) {
    if (_hasCurrent) {
        bool inFlight = _piece != NO_PIECE;
        if (_current.acknowledged > 0 || inFlight) {
            _figures.abandoned.push_back(AbandonedMessage{_current.number, (uint32_t)_current.acknowledged,
                                                          (uint32_t)_current.pieces.size(), inFlight});
            log("   %s: message %llu given up, %zu of %zu pieces acknowledged%s", why,
                (unsigned long long)_current.number, _current.acknowledged, _current.pieces.size(),
                inFlight ? ", one in flight" : "");
            _hasCurrent = false;
        } // else nothing of it reached the line: it goes whole in the next session
    }
    if (_assembly.assembling()) {
        _figures.toPbxPartials++;
        _assembly.clear();
        log("   %s: a client message joined in part given up", why);
    }
    if (_latePending) log("   %s: the late ACK%d not sent", why, _lateNumber);
    _latePending = false;
    _piece = NO_PIECE;
    _acksOwed = 0;
    _enquiryOut = false;
    _enquiries = 0;
    _ignoreAck = false;
    _enquiryDue = 0;
    _noiseNaks = 0;
    _session = false;
}

void ChaosPbx::hangUp(const char* where) {
    inject(FAULT_HANGUP);
    log("   hang-up %s", where);
    _line.hangUp();
    endSession("hang-up");
    _shadow->reset();
    std::string error;
    if (!_line.reopen() || !announce(error)) {
        log("   cannot open a new line: %s", error.empty() ? strerror(errno) : error.c_str());
    }
}

void ChaosPbx::emit(const Bytes& bytes, std::initializer_list<int32_t> tokens) {
    emit(bytes, std::vector<int32_t>(tokens));
}

void ChaosPbx::emit(const Bytes& bytes, const std::vector<int32_t>& tokens) {
    if (bytes.empty() || !_line.isOpen()) return;
    std::vector<size_t> cuts; // where the pieces of a split write begin, after the first
    if (bytes.size() > 1 && drawn(FAULT_SPLIT)) {
        inject(FAULT_SPLIT);
        if (bytes.size() <= kBytewiseUpTo && _random.chance(0.3)) {
            for (size_t at = 1; at < bytes.size(); at++) cuts.push_back(at);
        } else {
            size_t pieces = _random.between(2, bytes.size() < kMaxPieces ? bytes.size() : kMaxPieces);
            while (cuts.size() + 1 < pieces) {
                size_t at = _random.between(1, bytes.size() - 1);
                bool known = false;
                for (size_t cut : cuts) known = known || cut == at;
                if (!known) cuts.push_back(at);
            }
            std::sort(cuts.begin(), cuts.end());
        }
    }
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
        size_t to = i < cuts.size() ? cuts[i] : bytes.size();
        if (i > 0) usleep((useconds_t)_random.between(kPause[0], kPause[1]));
        if (!_line.sendBytes(bytes.substr(from, to - from))) break; // the daemon has left the line
        from = to;
    }
    // The shadow codec reads exactly what went out, as the daemon does.
    _shadow->appendData(dataOf(bytes));
    std::vector<int32_t> read;
    for (int32_t token; (token = _shadow->getNextToken()) != BSCTokenizer::TT_PENDING;) read.push_back(token);
    if (read != tokens || !_shadow->idle()) {
        anomaly(ANOMALY_SHADOW, ("the PBX's own bytes read otherwise than meant: " + toHex(bytes.substr(0, 32))).c_str());
        _shadow->reset();
    }
}

Bytes ChaosPbx::ackBytes(int number) const {
    return Bytes(number == 0 ? "\x10\x30" : "\x10\x31", 2);
}

void ChaosPbx::progress(bool force) {
    double t = now();
    if (!force && t - _progressAt < kProgressSeconds) return;
    ChaosPbxProgress state;
    state.toPbxHighest = _fromClient.highest();
    state.toPbxDelivered = _fromClient.delivered();
    state.toClientSent = _nextNumber - 1;
    state.toClientDone = !_hasCurrent && _nextNumber > _options.messages;
    state.sessions = _figures.sessions;
    std::string line = state.line();
    if (line == _lastProgress && !force) return;
    _progressAt = t;
    _lastProgress = line;
    fprintf(_out, "%s\n", line.c_str());
    fflush(_out);
}

ChaosPbxFigures ChaosPbx::figures() const {
    ChaosPbxFigures figures = _figures;
    if (_hasCurrent && (_current.acknowledged > 0 || _piece != NO_PIECE)) {
        figures.abandoned.push_back(AbandonedMessage{_current.number, (uint32_t)_current.acknowledged,
                                                     (uint32_t)_current.pieces.size(), _piece != NO_PIECE});
    }
    figures.toClientSent = figures.toClientConfirmed + figures.abandoned.size();
    figures.toPbxDelivered = _fromClient.delivered();
    figures.toPbxRanges = _fromClient.rangesText();
    figures.toPbxCorrupted += _fromClient.corrupted();
    figures.toPbxDuplicated = _fromClient.duplicated();
    figures.toPbxReordered = _fromClient.reordered();
    return figures;
}

} // namespace quorvelsim
