// What a chaos PBX reports on its standard output: progress while it runs, figures when it stops.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/ChaosFaults.h"

namespace quorvelsim {

// One message of the PBX given up when its session ended.
struct AbandonedMessage {
    uint64_t number;       // the message
    uint32_t acknowledged; // pieces of it the daemon acknowledged
    uint32_t pieces;       // V.24 pieces it has
    bool inFlight;         // a piece was on the line and its acknowledgement unseen: it may have arrived
};

// Where a chaos PBX stands; one machine-readable line at most every few milliseconds while it
// changes: "chaos-progress to-pbx-highest=12 to-pbx-delivered=12 to-client-sent=9 to-client-done=0 sessions=1".
struct ChaosPbxProgress {
    uint64_t toPbxHighest = 0;   // highest client message number had
    uint64_t toPbxDelivered = 0; // distinct intact client messages had
    uint64_t toClientSent = 0;   // messages of the PBX started
    bool toClientDone = false;   // every message of the PBX confirmed or given up
    uint64_t sessions = 0;       // setup frames received

    std::string line() const;
    bool parse(const std::string& line); // false unless it is a progress line
};

// Everything a chaos PBX did and saw, as its last line: "chaos-figures key=value ...".
struct ChaosPbxFigures {
    uint64_t seed = 0;                      // the seed of its draws and of the messages
    uint64_t sessions = 0;                  // setup frames received
    uint64_t toClientSent = 0;              // messages started, each once
    uint64_t toClientConfirmed = 0;         // messages every piece of which the daemon acknowledged
    std::vector<AbandonedMessage> abandoned; // messages given up at a session's end
    uint64_t toPbxDelivered = 0;            // distinct intact client messages
    std::string toPbxRanges = "-";          // their numbers, "1-532,540-1100"
    uint64_t toPbxCorrupted = 0;            // client messages (or pieces) that were no message sent
    uint64_t toPbxDuplicated = 0;           // client messages had twice
    uint64_t toPbxReordered = 0;            // client messages had after a higher number
    uint64_t toPbxPartials = 0;             // client messages joined in part when their session ended
    ChaosFaultCounts faults;                // faults injected, by kind
    uint64_t anomalies[kChaosAnomalies] = {}; // what a correct daemon never gives, by kind

    std::string line() const;
    bool parse(const std::string& line); // false unless it is a figures line
    uint64_t anomalyTotal() const;
};

} // namespace quorvelsim
