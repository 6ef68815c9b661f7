// The PBX simulator: answers the daemon on a pseudo-terminal as a PBX would, from a recording.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "tools/pbxsim/LineSummaries.h"
#include "tools/pbxsim/Recording.h"
#include "tools/sim/PbxLine.h"

namespace quorvelsim {

// What the simulator answers with.
enum AnswerMode {
    ANSWER_NOTHING,   // acknowledge only
    ANSWER_RECORDING, // each request with the answers of the next exchange of the recording
    ANSWER_ECHO,      // each request with its own bytes
};

// How the simulator runs and which faults it injects. Frame numbers count from 1: received data
// frames (the daemon's setup frames included) in one series, data frames the simulator sends
// (first transmissions only) in another; the log shows both numbers.
struct SimulatorOptions {
    PbxLine::Variant variant = PbxLine::ONE_BYTE_SUM; // frame format of the line
    AnswerMode mode = ANSWER_NOTHING;                  // what requests are answered with
    std::string linkPath;     // a symbolic link to the line's device that survives a reopen; or empty
    std::string deviceFile;   // a file that receives the device path to configure; or empty
    uint64_t withholdAck = 0; // received frame left unacknowledged (and unanswered); 0 none
    uint64_t corrupt = 0;     // sent frame that goes out with a wrong checksum; 0 none
    Bytes garbage;            // bytes sent once, after received frame garbageAfter; empty none
    uint64_t garbageAfter = 1; // received frame after which the garbage goes out
    uint64_t hangupAfter = 0; // received frame after which the line hangs up; 0 never
    double ackTimeout = 3;    // seconds without acknowledgement before the simulator sends ENQ
};

// Serves one simulated PBX line until asked to stop. Every frame in either direction is one line
// on the log: "<-" what the daemon sent, "->" what the PBX sent; a frame that completes a CSTA
// message is followed by its summary, "   csta: invoke id=1 monitorStart device=3001".
class PbxSimulator {
public:
    // The recording is borrowed and must outlive the simulator (needed in ANSWER_RECORDING mode).
    PbxSimulator(const SimulatorOptions& options, const Recording* recording, FILE* log);
    ~PbxSimulator();
    PbxSimulator(const PbxSimulator&) = delete;
    PbxSimulator& operator=(const PbxSimulator&) = delete;

    // Opens the line, makes the link and device file and prints the device on standard output.
    bool open(std::string& error);
    // Answers the daemon until the flag is set (by a signal handler).
    void serve(const volatile sig_atomic_t& stopRequested);

    const std::string& devicePath() const { return _line.devicePath(); }
    bool isOpen() const { return _line.isOpen(); } // false after a failed reopen
    // One line on the log, stamped with the seconds since the start.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    // A message waiting to be sent to the daemon.
    struct Outgoing {
        Bytes message;    // one V.24 message or fragment
        std::string note; // what it is, for the log
    };

    void handle(const PbxLine::Frame& frame);
    void handleData(const Bytes& payload);
    void handleAcknowledgement(int number);
    void queueAnswers(uint64_t frameNumber, const Bytes& request);
    void sendNext();
    void logSummary(const std::string& summary);
    void checkAcknowledgementTimer();
    void abandonSession(const char* reason);
    void startSession();
    void hangUpAndReopen(uint64_t frameNumber);
    bool announceDevice(std::string& error);
    double now() const;

    SimulatorOptions _options;       // as given
    const Recording* _recording;     // borrowed; null unless answering from a recording
    FILE* _log;                      // where the frame lines go (standard error)
    PbxLine _line;                   // the PBX's end of the line, with the daemon's own codec
    double _start;                   // monotonic seconds at construction, for log stamps
    uint64_t _received = 0;          // data frames received so far
    uint64_t _sent = 0;              // data frames sent so far (first transmissions)
    size_t _cursor = 0;              // next exchange of the recording to answer with
    std::deque<Outgoing> _outgoing;  // answers not yet sent, oldest first
    bool _awaiting = false;          // a frame of ours awaits its acknowledgement
    uint64_t _awaitedFrame = 0;      // its number
    Bytes _corrupted;                // the frame sent with a wrong checksum, until the daemon's NAK
    double _sentAt = 0;              // when the frame in flight (or the last ENQ for it) went out
    int _enquiries = 0;              // ENQs sent for the frame in flight
    bool _gaveUp = false;            // the frame in flight was given up until the next session
    uint64_t _seenWrongAcks = 0;     // wrong acknowledgements already reported
    LineSummaries _summaries;        // the CSTA messages of the session, joined and named
};

} // namespace quorvelsim
