/*
 * Watches each message the relay has sent on: strips its framing, has it decoded and counted,
 * pairs answers with earlier invokes, and writes a trace line when tracing is on. The payload is
 * then framed again and handed to the capture file and the connected taps under one timestamp.
 * Invokes wait in two queues, one per direction, which match() fills and empties,
 * reportUnanswered() scans and sessionEnded() clears. Two clocks are in use: _clock measures
 * waits, while wall-clock microseconds stamp captured messages.
 */
#include "relay/CstaObserver.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "capture/CaptureFile.h"
#include "config/FLog.h"
#include "csta/CstaCodes.h"
#include "csta/CstaSummary.h"
#include "csta/CstaWalker.h"
#include "foundation/FClock.h"
#include "relay/MonitorTaps.h"

namespace {
// Layout of the client link's forms: LAN "26 8h ll" + payload (15 length bits); raw "00 ll" + payload.
const uint8_t kLanFrame = 0x26;
const uint8_t kLanFlag = 0x80;
const size_t kLanHeader = 3;
const size_t kLanMaxPayload = 0x7FFF;
const size_t kRawHeader = 2;

// Wall-clock time, unlike _clock. A current value near 1.7e9 s becomes 1.7e15, below 2^53, so the
// double still holds whole microseconds.
uint64_t microsecondsNow() {
    return (uint64_t)(currentUnixTime() * 1e6);
}
}

CstaObserver::CstaObserver(FLog* trace, double (*clock)())
    : _trace(trace), _clock(clock ? clock : steadyTime), _capture(nullptr), _taps(nullptr), _captureMaxSize(0),
      _captureBackups(0),
      _captureFailing(false) {}

CstaObserver::~CstaObserver() {
    delete _capture;
}

void CstaObserver::setCapture(const std::string& path, uint64_t maxSize, int backups) {
    if (_capture && path == _capturePath && maxSize == _captureMaxSize && backups == _captureBackups) return;
    // The old file object goes first, since the new one may open the same path.
    delete _capture;
    _capture = nullptr;
    _captureFailing = false;
    _capturePath = path;
    _captureMaxSize = maxSize;
    _captureBackups = backups;
    if (path.empty()) return;
    _capture = new CaptureFile(path, maxSize, backups);
    noteCaptureResult(_capture->start(microsecondsNow()));
}

void CstaObserver::messageRelayed(bool toClient, const uint8_t* message, size_t size) {
    std::vector<uint8_t> payload = payloadOf(toClient, message, size);
    csta::CstaSummary summary = csta::CstaWalker::walk(payload.data(), payload.size());
    _counts.counted(toClient, summary);
    std::string operation;
    // Must run before the trace line is built: summary.text() takes the operation name found here.
    double seconds = match(toClient, summary, &operation);
    bool answered = seconds >= 0 && summary.kind != csta::CstaSummary::REJECT; // a reject is no answer to time
    if (answered) _counts.answeredAfter(seconds);
    if (logEnabled(_trace)) {
        char after[48] = "";
        if (answered) snprintf(after, sizeof(after), " after %.1f ms", seconds * 1000.0);
        logTo(_trace, "%s %zu bytes: %s%s\n", direction(toClient), payload.size(), summary.text(operation).c_str(),
              after);
    }
    passOn(toClient, payload);
}

void CstaObserver::reportUnanswered() {
    double now = _clock();
    for (bool toClient : {false, true}) {
        for (Invoke& invoke : _waiting[toClient]) {
            // Reported invokes stay queued so that a late answer can still be matched and timed;
            // the flag keeps them from being counted twice. An invoke sent at 100 s is passed over
            // at 129.9 and counted at 130.
            if (invoke.reported || now - invoke.sentAt < kNoAnswerSeconds) continue;
            invoke.reported = true;
            _counts.unanswered();
            if (!logEnabled(_trace)) continue;
            logTo(_trace, "%s no answer for invoke id=%lld %s after %.0f s\n", direction(toClient),
                  (long long)invoke.id, invoke.operation.c_str(), kNoAnswerSeconds);
        }
    }
}

// A late answer to the old client then finds no entry, so match() gives -1 and no time is recorded
// for it.
void CstaObserver::sessionEnded() {
    _waiting[0].clear();
    _waiting[1].clear();
}

std::vector<uint8_t> CstaObserver::payloadOf(bool toClient, const uint8_t* message, size_t size) {
    // The size test comes first so that the header bytes exist when read. The length must fit
    // exactly: 26 80 11 announces 17 payload bytes, so size must be 20. On a mismatch the message
    // is tried as raw framing.
    if (size >= kLanHeader && message[0] == kLanFrame && (message[1] & kLanFlag) &&
        (((size_t)(message[1] & 0x7F) << 8) | message[2]) == size - kLanHeader) {
        return std::vector<uint8_t>(message + kLanHeader, message + size);
    }
    // Toward the client a raw message is one or more "00 ll" frames; from it, the bare payload.
    std::vector<uint8_t> payload;
    // Example: 00 02 A B 00 01 C moves the position from 0 to 4 to 7 and gathers A B C. The header
    // is checked to be within bounds before its length byte is read, and the frame before it is
    // copied.
    size_t at = 0;
    while (toClient && at + kRawHeader <= size && message[at] == 0x00 && at + kRawHeader + message[at + 1] <= size) {
        payload.insert(payload.end(), message + at + kRawHeader, message + at + kRawHeader + message[at + 1]);
        at += kRawHeader + message[at + 1];
    }
    // Frames must cover the message exactly; with bytes left over, what was gathered is discarded
    // and the message is returned whole.
    if (toClient && at == size && size > 0) return payload;
    return std::vector<uint8_t>(message, message + size);
}

const char* CstaObserver::direction(bool toClient) {
    return toClient ? "PBX>client" : "client>PBX";
}

double CstaObserver::match(bool toClient, const csta::CstaSummary& summary, std::string* operation) {
    bool answer = summary.kind == csta::CstaSummary::RETURN_RESULT || summary.kind == csta::CstaSummary::RETURN_ERROR ||
                  summary.kind == csta::CstaSummary::REJECT;
    if (summary.kind == csta::CstaSummary::INVOKE && summary.hasInvokeId && summary.hasOperation) {
        const csta::CstaOperation* known = csta::CstaCodes::operation(summary.operation);
        std::deque<Invoke>& waiting = _waiting[toClient];
        // An entry with the same id goes even if the new invoke is not queued, so an id occurs at
        // most once per direction.
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            if (it->id == summary.invokeId) { // the id is taken again: the older invoke is given up
                waiting.erase(it);
                break;
            }
        }
        // An operation the table does not know is waited for like one that is answered.
        if (!known || !known->alwaysRespondsFalse) {
            waiting.push_back(Invoke{summary.invokeId, summary.operationName, _clock(), false});
            // The 257th entry pushes out the oldest, which can then be neither reported nor
            // matched.
            if (waiting.size() > kMaxPending) waiting.pop_front();
        }
    } else if (answer && summary.hasInvokeId) {
        std::deque<Invoke>& waiting = _waiting[!toClient]; // the invoke went the other way
        for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
            if (it->id != summary.invokeId) continue;
            *operation = it->operation;
            double seconds = _clock() - it->sentAt;
            // A reverse iterator's base() points one element past it, so the next one's base() is
            // this entry. Name and time are read before this, as erase destroys them.
            waiting.erase(std::next(it).base());
            return seconds;
        }
    }
    return -1;
}

std::vector<uint8_t> CstaObserver::lanFormOf(const std::vector<uint8_t>& payload) {
    bool framed = payload.size() <= kLanMaxPayload; // longer than LAN framing allows: as it is
    std::vector<uint8_t> lan(payload.size() + (framed ? kLanHeader : 0));
    if (framed) {
        lan[0] = kLanFrame;
        // 300 bytes (0x012C) give 26 81 2C: the upper seven length bits share a byte with the
        // flag. A length of 0x8000 would need the flag's own bit, hence the limit.
        lan[1] = (uint8_t)(kLanFlag | (payload.size() >> 8));
        lan[2] = (uint8_t)(payload.size() & 0xFF);
    }
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!payload.empty()) memcpy(lan.data() + (framed ? kLanHeader : 0), payload.data(), payload.size());
    return lan;
}

void CstaObserver::passOn(bool toClient, const std::vector<uint8_t>& payload) {
    bool tapped = _taps && _taps->taps() > 0;
    if (!_capture && !tapped) return;
    CaptureStream::Direction way = toClient ? CaptureStream::Direction::PbxToClient : CaptureStream::Direction::ClientToPbx;
    std::vector<uint8_t> lan = lanFormOf(payload);
    uint64_t now = microsecondsNow();
    if (_capture) noteCaptureResult(_capture->append(way, now, lan.data(), lan.size()));
    if (tapped) _taps->messageRelayed(way, now, lan.data(), lan.size());
}

void CstaObserver::noteCaptureResult(bool written) {
    // Needs _capture set, as both callers ensure. Each nonzero error writes a line; a false result
    // without an error changes nothing.
    if (int error = _capture->takeFailure()) {
        _captureFailing = true;
        logTo(sysLog, "(ERR0047)Quorvel: Could not write the capture file %s: %s\n", _capturePath.c_str(),
              strerror(error));
    } else if (written && _captureFailing) {
        _captureFailing = false;
        logTo(sysLog, "(WRN0047)Quorvel: Writing the capture file %s works again\n", _capturePath.c_str());
    }
}
