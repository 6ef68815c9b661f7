// The CSTA trace log and the capture file: what the relay passed on, watched and never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "relay/CstaCounts.h"

class CaptureFile;
class FLog;
class MonitorTaps;

namespace csta {
struct CstaSummary;
}

// Watches every message the relay passed on, in the client link's form (LAN, or raw framing).
// Every message is named (CstaWalker) and counted (CstaCounts, for the status), and the invokes are
// matched with their answers: a returnResult or returnError answers the last invoke with its id
// that went the other way, a reject ends the wait for it. Invokes of operations that are never
// answered (ALWAYS RESPONDS FALSE) are not waited for; one still unanswered after kNoAnswerSeconds
// is counted once by reportUnanswered().
//
// With its trace channel switched on it also writes one line per message,
//   client>PBX 17 bytes: invoke id=1 monitorStart device=201
//   PBX>client 18 bytes: returnResult id=1 monitorStart crossRef=00000001 after 12.4 ms
// where the size is the payload's (the ROSE APDU) and an answer is named after its invoke with the
// time since it, and one line per invoke left unanswered:
//   client>PBX no answer for invoke id=7 makeCall after 30 s
//
// With a capture file set, every message also goes to it (pcapng, its LAN form, with the time it
// passed), and so it does to the monitor taps while one is connected. A capture that cannot be written costs one ERR0047 line in Sys.log, and one WRN0047
// line when writing works again; the relay goes on either way.
class CstaObserver {
public:
    static constexpr double kNoAnswerSeconds = 30; // seconds an invoke waits for its answer before it is reported
    static constexpr size_t kMaxPending = 256;     // invokes waited for per direction; beyond, the oldest is forgotten

    // trace: the channel of the lines, borrowed, may be null; clock: seconds on any steady scale,
    // for the times between invokes and answers (null: steadyTime, which setting the time of day does
    // not move).
    explicit CstaObserver(FLog* trace, double (*clock)() = nullptr);
    ~CstaObserver();
    CstaObserver(const CstaObserver&) = delete;
    CstaObserver& operator=(const CstaObserver&) = delete;

    // The capture: an empty path switches it off; a path, size limit (bytes, 0: none) or number of
    // backups other than before starts a new file, the one left from before moved aside as a
    // rotation would. The same settings again change nothing.
    void setCapture(const std::string& path, uint64_t maxSize, int backups);
    bool capturing() const { return _capture != nullptr; }
    // The monitor taps, borrowed, may be null: while one is connected every message goes to them
    // as well, in the same LAN form and with the same time as to the capture.
    void setTaps(MonitorTaps* taps) { _taps = taps; }

    // One message that went on its way: toClient, from the PBX to the client; otherwise the reverse.
    void messageRelayed(bool toClient, const uint8_t* message, size_t size);
    // Counts (and traces) each invoke that has waited kNoAnswerSeconds for its answer, once; for a
    // timer, every second or so.
    void reportUnanswered();
    // The client's session has ended: the invokes still waited for will never be answered to it,
    // and the next client's invoke ids start afresh. They are forgotten without being counted.
    void sessionEnded();
    size_t pending() const { return _waiting[0].size() + _waiting[1].size(); } // invokes waited for
    const CstaCounts& counts() const { return _counts; }

    // The ROSE APDU of a relayed message in either of the client link's forms (LAN "26 8h ll" +
    // payload; toward the client also one or more raw "00 ll" frames); anything else as it is.
    static std::vector<uint8_t> payloadOf(bool toClient, const uint8_t* message, size_t size);
    // A payload in its LAN form, as the capture and the monitor taps carry it; a payload longer
    // than LAN framing allows is given as it is.
    static std::vector<uint8_t> lanFormOf(const std::vector<uint8_t>& payload);

private:
    // An invoke waited for: its id, operation and when it passed.
    struct Invoke {
        int64_t id;            // invoke id
        std::string operation; // "makeCall"
        double sentAt;         // _clock() when it passed, seconds
        bool reported;         // counted as unanswered (and its line written)
    };

    static const char* direction(bool toClient); // "PBX>client" or "client>PBX"
    // Takes an invoke into the wait, or ends the wait of the invoke an answer answers; for an
    // answer, the operation of its invoke and the seconds since it (negative: none matched).
    double match(bool toClient, const csta::CstaSummary& summary, std::string* operation);
    // The message's LAN form to the capture file and the taps, built once for both.
    void passOn(bool toClient, const std::vector<uint8_t>& payload);
    void noteCaptureResult(bool written); // the Sys.log lines of a failing and a recovered capture

    CstaCounts _counts;           // what passed, for the status
    FLog* _trace;                 // the trace channel; borrowed, may be null
    double (*_clock)();           // seconds, for the answer and the no-answer times
    std::deque<Invoke> _waiting[2]; // invokes waited for, oldest first: [1] went to the client, [0] to the PBX
    CaptureFile* _capture;        // the capture file; owned, null while capturing is off
    MonitorTaps* _taps;           // the monitor taps; borrowed, or null
    std::string _capturePath;     // its path as set
    uint64_t _captureMaxSize;     // its size limit as set, bytes
    int _captureBackups;          // its backups as set
    bool _captureFailing;         // an ERR0047 line was written and writing has not worked since
};
