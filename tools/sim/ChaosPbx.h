// A PBX that keeps to the link procedure while it injects every fault the line can bring.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "tools/sim/ChaosFaults.h"
#include "tools/sim/ChaosPbxFigures.h"
#include "tools/sim/ChaosRandom.h"
#include "tools/sim/FaultSchedule.h"
#include "tools/sim/NoiseMaker.h"
#include "tools/sim/NumberedMessages.h"
#include "tools/sim/PbxLine.h"
#include "tools/sim/ReceiptLedger.h"
#include "tools/sim/V24Assembly.h"

class BSCTokenizer;

namespace quorvelsim {

// How a chaos PBX runs.
struct ChaosPbxOptions {
    uint64_t seed = 1;                                 // draws of the faults and of both ways' messages
    uint64_t messages = 1000;                          // messages the PBX sends to the client
    ChaosRates rates;                                  // how often each fault falls (the PBX's kinds are used)
    double enquiryInterval = 20;                       // the daemon's, in seconds: late acknowledgements come later
    double ackTimeout = 3;                             // seconds before the PBX asks after a missing acknowledgement
    PbxLine::Variant variant = PbxLine::ONE_BYTE_SUM;  // frame format of the line
    std::string linkPath;                              // symbolic link to the line, kept across hang-ups; or empty
    std::string deviceFile;                            // a file given the device path to configure; or empty
};

// Plays the PBX with numbered messages and seeded faults. It sends its messages (of up to a few
// thousand bytes, as V.24 fragments where they are longer than 247) one frame in flight, and checks
// every client message the daemon brings (joined from its fragments): numbered, intact, in order,
// once. It keeps to the link procedure whatever it injects, so that a correct daemon loses nothing
// the procedure does not allow it to lose:
//   - it sends a frame again only on a NAK for it, or on a wrong acknowledgement that answers its
//     own ENQ, never when the daemon may already have taken it;
//   - noise goes out only while no frame of its own is in flight, at a frame boundary, and the
//     NAKs the noise draws are taken before its next frame; its own codec, fed exactly what it
//     writes, proves that the noise acts on nothing and ends at a boundary;
//   - a late acknowledgement is decided at once (an ENQ meanwhile is answered with it) and its bytes
//     go out only when it cannot be taken for the answer to another frame;
//   - at a hang-up and at every setup frame it gives up its message in flight and a client message
//     joined in part, and says so in its figures.
// Events and faults go to the log, one stamped line each; progress and, when it stops, its figures go
// to `out` as machine-readable lines, after the line's device path (printed again for each new line).
class ChaosPbx {
public:
    ChaosPbx(const ChaosPbxOptions& options, FILE* log, FILE* out);
    ~ChaosPbx();
    ChaosPbx(const ChaosPbx&) = delete;
    ChaosPbx& operator=(const ChaosPbx&) = delete;

    bool open(std::string& error); // opens the line and announces its device
    // Serves the daemon until the flag is set (by a signal handler) or a new line cannot be had.
    void serve(const volatile sig_atomic_t& stopRequested);
    bool isOpen() const { return _line.isOpen(); }
    ChaosPbxFigures figures() const;

private:
    // A message of the PBX on its way.
    struct Outgoing {
        uint64_t number = 0;       // the message
        std::vector<Bytes> pieces; // its V.24 pieces, one data frame each
        size_t acknowledged = 0;   // pieces the daemon acknowledged
    };
    // The state of the PBX's frame in flight.
    enum PieceState { NO_PIECE, CORRUPT_SENT, INTACT_SENT };

    void handle(const PbxLine::Frame& frame);
    void onSetupFrame();
    void onData(const Bytes& payload);
    void onAcknowledgement(int number);
    void onNak();
    void acknowledge(bool setupFrame);
    void answerEnquiry();
    void deliver(const Bytes& piece);
    void sendWhatIsDue();
    void sendPiece(bool mayFault);
    void sendEnquiry();
    void pieceAcknowledged(int number);
    void checkTimers();
    void endSession(const char* why);
    void hangUp(const char* where);
    bool announce(std::string& error);
    bool daemonReads() const;
    void lineIdle(const char* why);
    void progress(bool force);

    // Writes one unit (frame, acknowledgement, noise), split into pieces with pauses when the split
    // fault is drawn, and proves with the shadow codec that it reads as the tokens meant.
    void emit(const Bytes& bytes, std::initializer_list<int32_t> tokens);
    void emit(const Bytes& bytes, const std::vector<int32_t>& tokens);
    Bytes ackBytes(int number) const;
    void inject(ChaosFault fault) { _figures.faults.of[fault]++; }
    void anomaly(ChaosAnomaly kind, const char* what);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    double now() const;
    bool drawn(ChaosFault fault) { return _schedules[fault].draw(_random); }

    ChaosPbxOptions _options;      // as given
    FILE* _log;                    // event and fault lines
    FILE* _out;                    // device path, progress and figures
    PbxLine _line;                 // the PBX's end of the line
    BSCTokenizer* _shadow;         // the daemon's codec over exactly what the PBX writes; owned
    NoiseMaker _noise;             // noise bursts proved harmless
    ChaosRandom _random;           // the fault draws
    FaultSchedule _schedules[kChaosFaults]; // where each fault kind falls
    NumberedMessages _toClient;    // the messages the PBX sends
    ReceiptLedger _fromClient;     // the client messages it has had
    V24Assembly _assembly;         // a client message joined from fragments
    double _start;                 // monotonic seconds at construction
    ChaosPbxFigures _figures;      // counts so far

    bool _session = false;         // a setup frame came since the line was opened: the PBX may send
    bool _idle = false;            // the daemon stopped reading: nothing is sent until its next setup frame
    int _lastAck = -1;             // last acknowledgement decided for a daemon frame: -1 none, 0, 1
    bool _latePending = false;     // a late acknowledgement waits for its moment
    int _lateNumber = 0;           // its number
    double _lateDue = 0;           // not before this time

    bool _hasCurrent = false;      // a message is on its way
    Outgoing _current;             // that message
    uint64_t _nextNumber = 1;      // the next message to start
    PieceState _piece = NO_PIECE;  // the frame in flight
    Bytes _frame;                  // its intact bytes
    int _expectedAck = 0;          // the acknowledgement it must get
    int _acksOwed = 0;             // acknowledgements the daemon still owes (intact frames and ENQs sent)
    bool _enquiryOut = false;      // an ENQ of the PBX awaits its answer
    int _enquiries = 0;            // ENQs for the frame in flight after missing acknowledgements
    bool _ignoreAck = false;       // the frame's acknowledgement is to be taken as lost
    double _enquiryDue = 0;        // when the PBX asks after an ignored acknowledgement; 0 not due
    double _sentAt = 0;            // when the frame (or the last ENQ for it) went out
    uint32_t _noiseNaks = 0;       // NAKs the noise sent still draws
    double _noiseAt = 0;           // when the noise went out
    double _progressAt = 0;        // when the last progress line went out
    std::string _lastProgress;     // that line
};

} // namespace quorvelsim
