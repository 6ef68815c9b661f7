// What the relayed CSTA amounted to: invokes, events, errors, rejects and answer times, for the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class FMutableDictionary;

namespace csta {
struct CstaSummary;
}

// Counts the CSTA messages the relay passed on, by what the walker named in them, and keeps the
// times invokes waited for their answers as a histogram. The counts go into the application status
// as keys a monitoring module can read back into labelled metrics:
//   CstaInvokesToPbx.monitorStart=3            invokes by operation, one key family per direction
//   CstaInvokesToClient.cSTAEventReport=12
//   CstaEvents.delivered=4                     event reports by event
//   CstaErrors.universalFailure.invalidDeviceID=1   returnErrors by error and value
//   CstaRejectsToPbx=0  CstaRejectsToClient=0  rejects by direction
//   CstaInvokesOutstanding=1                   invokes waiting for their answer now
//   CstaInvokesUnanswered=0                    invokes that got no answer within the wait
//   CstaResultSecondsBucket.0.005=2 ... CstaResultSecondsBucket.+Inf=5   answers within each bound (cumulative)
//   CstaResultSecondsSum=0.123456  CstaResultSecondsCount=5
// A peer can make up any number of codes: beyond kMaxNames names per family, new ones are counted
// under "other", so that the status stays small whatever arrives.
class CstaCounts {
public:
    static constexpr size_t kMaxNames = 400; // names kept per family (174 operations are known)
    static constexpr size_t kBuckets = 11;   // bounds of the answer-time histogram, +Inf not counted
    static const double kBounds[kBuckets];   // seconds, ascending

    // One message that passed: toClient, from the PBX to the client.
    void counted(bool toClient, const csta::CstaSummary& summary);
    // An invoke's answer (returnResult or returnError) came after that many seconds.
    void answeredAfter(double seconds);
    // An invoke waited the whole wait for its answer in vain.
    void unanswered() { _unanswered++; }

    // The keys above, the families only with the names seen; outstanding: invokes waiting now.
    void addTo(FMutableDictionary* status, size_t outstanding) const;

    uint64_t invokes(bool toClient, const std::string& operation) const; // 0 for a name not seen
    uint64_t answers() const { return _answers; }

private:
    using Names = std::map<std::string, uint64_t>; // count by name, in name order

    static void bump(Names* names, const std::string& name);

    Names _invokes[2];               // invokes by operation: [1] to the client, [0] to the PBX
    Names _events;                   // cSTAEventReport invokes by event name
    Names _errors;                   // returnErrors by "error.value"
    uint64_t _rejects[2] = {0, 0};   // rejects: [1] to the client, [0] to the PBX
    uint64_t _unanswered = 0;        // invokes given up after the wait
    uint64_t _within[kBuckets] = {}; // answers within kBounds[i] (not cumulative)
    uint64_t _answers = 0;           // answers timed
    double _answerSeconds = 0;       // their times added up, seconds
};
