// What a chaos run prints: the figures each way, the faults, the seeds and the verdict.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/sim/ChaosAccounting.h"
#include "tools/sim/ChaosFaults.h"
#include "tools/sim/ChaosPbxFigures.h"

namespace quorvelsim {

// The outcome of a chaos run.
struct ChaosReport {
    uint64_t seed = 0;                       // the seed of every draw, the PBX's and the client's
    uint64_t messages = 0;                   // messages asked for each way
    std::string variant;                     // frame format of the line
    bool ran = false;                        // the daemon and the PBX came up and the messages went
    DirectionFigures toPbx;                  // client to PBX
    DirectionFigures toClient;               // PBX to client
    ChaosRates rates;                        // how often each fault was to fall
    ChaosFaultCounts faults;                 // faults injected, the PBX's and the client's kinds
    ChaosPbxFigures pbx;                     // the PBX's own figures (anomalies, sessions)
    uint64_t connections = 0;                // connections the client made
    uint64_t sessions = 0;                   // sessions the daemon logged
    uint64_t refusals = 0;                   // connections refused while a session drained
    uint64_t storms = 0;                     // log lines the daemon held back in storms (summaries)
    std::map<std::string, uint64_t> restarts; // restarts of the line by cause
    std::string ending;                      // how the daemon ended
    double seconds = 0;                      // how long the run took
    std::vector<std::string> failures;       // why it fails, the first first; empty: it passes
    std::string evidence;                    // log lines around the first failure
    std::string directory;                   // where the logs are (kept after a failure)

    bool passed() const { return failures.empty(); }
    void print(FILE* out) const;
};

} // namespace quorvelsim
