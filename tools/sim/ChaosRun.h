// A chaos run: the daemon between the chaos PBX and the chaos client, and the check of what arrived.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/sim/ChaosFaults.h"
#include "tools/sim/ChaosReport.h"
#include "tools/sim/PbxLine.h"

namespace quorvelsim {

// How a chaos run goes.
struct ChaosRunOptions {
    uint64_t seed = 1;                                // every draw: the PBX's faults and messages, the client's
    uint64_t messages = 100000;                       // messages each way
    PbxLine::Variant variant = PbxLine::ONE_BYTE_SUM; // frame format of the line
    ChaosRates rates;                                 // how often each fault falls, both sides
    std::string daemon;                               // the quorvel executable
    std::string pbxsim;                               // the quorvel-pbxsim executable
    std::string directory;                            // configuration and logs; empty: a new temporary directory
    bool keep = false;                                // keep the directory after a run that passed
    double stallSeconds = 30;                         // no message delivered either way for this long: stuck
    uint64_t window = 32;                             // client messages ahead of what the PBX has had
    int receiveBuffer = 0;                            // the client's socket receive buffer in bytes; 0 the system's
    FILE* progress = nullptr;                         // a progress line now and then; null for none
};

// Starts `quorvel-pbxsim --chaos` and the daemon (enquiryInterval 1, disconnectDrainSeconds 1,
// pbxQueueMax 10, so that the client is held back and finds its unread messages not taken) as
// processes on a pseudo-terminal, plays the client itself, reads the daemon's Sys.log as it grows,
// and stops all once both ways are done (or nothing moves for stallSeconds); then the PBX's figures,
// the client's books and the daemon's session lines are held against each other.
class ChaosRun {
public:
    explicit ChaosRun(const ChaosRunOptions& options);
    ChaosReport run();

private:
    ChaosRunOptions _options; // as given
};

} // namespace quorvelsim
