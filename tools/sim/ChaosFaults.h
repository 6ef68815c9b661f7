// The faults of a chaos run: their kinds, how often each falls, and how many were injected.
#pragma once

#include <cstdint>
#include <string>

namespace quorvelsim {

// Every fault a chaos run injects; the PBX's first, then the client's.
enum ChaosFault {
    FAULT_NOISE,             // a noise burst on the line before a frame of the PBX
    FAULT_CORRUPT,           // a frame of the PBX first sent with a wrong checksum
    FAULT_LOST_ACK,          // the acknowledgement of a daemon frame never sent
    FAULT_DUPLICATED_ACK,    // the acknowledgement of a daemon frame sent twice
    FAULT_LATE_ACK,          // the acknowledgement of a daemon frame sent after the daemon's enquiry interval
    FAULT_REFUSED_FRAME,     // a correct daemon frame answered with NAK, as if it had come damaged
    FAULT_IGNORED_ACK,       // the daemon's acknowledgement taken as lost: the PBX asks with ENQ
    FAULT_SPLIT,             // a write of the PBX cut into pieces, down to single bytes
    FAULT_HANGUP,            // the PBX hangs up and opens a new line under the same name
    FAULT_CLIENT_SPLIT,      // a message of the client written in pieces
    FAULT_CLIENT_DISCONNECT, // the client ends its connection (at a message or within one) and reconnects
    FAULT_CLIENT_PAUSE,      // the client stops reading for a while
    kChaosFaults
};

// What one fault is and how often it comes by default.
struct ChaosFaultKind {
    const char* name; // in options and machine-readable lines: "lost-ack"
    const char* text; // for people: "acknowledgements lost"
    const char* per;  // the chances it falls on: "daemon frames"
    double rate;      // default share of the chances it falls on
    bool client;      // drawn by the client; otherwise by the PBX
};

// The kinds, by ChaosFault.
extern const ChaosFaultKind kChaosFaultKinds[kChaosFaults];

// The share of its chances every fault falls on (see FaultSchedule).
struct ChaosRates {
    double of[kChaosFaults]; // share by ChaosFault, 0 to 1

    ChaosRates(); // the defaults of the table
    // "lost-ack=0.001": false (with the reason) for an unknown kind or a value outside 0 to 1.
    bool set(const std::string& assignment, std::string& error);
    // "name=value" words for the kinds that differ from the defaults, PBX or client kinds only.
    std::string changed(bool client) const;
};

// How many faults of each kind were injected.
struct ChaosFaultCounts {
    uint64_t of[kChaosFaults] = {}; // count by ChaosFault

    // "noise:12,corrupt:3,..." for the PBX's or the client's kinds, and back (unknown names are skipped).
    std::string text(bool client) const;
    bool parse(const std::string& text);
};

// The usage text's table of kinds, one line each ("    lost-ack  0.0002  daemon frames: acknowledgements
// lost"), indented and with the name column as wide as given; the client's kinds only withClient.
std::string chaosRateTable(bool withClient, int indent, int nameWidth);

// The fault whose name this is, or kChaosFaults.
ChaosFault chaosFaultNamed(const std::string& name);

// What the chaos PBX met that a correct daemon never gives it: counted and reported, never injected.
enum ChaosAnomaly {
    ANOMALY_UNEXPECTED_ACK, // an acknowledgement when none was owed
    ANOMALY_WRONG_ACK,      // the wrong acknowledgement for a frame of the PBX, not answering its ENQ
    ANOMALY_UNEXPECTED_NAK, // a NAK for an intact frame, or with nothing to refuse
    ANOMALY_MISSING_NAK,    // a frame with a wrong checksum (noise or the PBX's) not answered with NAK in time
    ANOMALY_BAD_FRAME,      // a daemon frame with a wrong checksum
    ANOMALY_ENQUIRY,        // an acknowledgement did not come in time: the PBX asked with ENQ
    ANOMALY_RESENT,         // the answer to the PBX's ENQ said a frame had not come: it went again
    ANOMALY_SHADOW,         // the PBX's own codec read its bytes otherwise than meant (a fault of the simulator)
    ANOMALY_NOT_READING,    // the daemon left the line unread while a frame of the PBX waited
    kChaosAnomalies
};

// The names of the anomalies in machine-readable lines, by ChaosAnomaly ("unexpected-ack").
extern const char* const kChaosAnomalyNames[kChaosAnomalies];

} // namespace quorvelsim
