// The check of a chaos run: every message each way delivered once, intact and in order, or dropped
// where the daemon logged and counted it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/ChaosClient.h"
#include "tools/sim/ChaosPbxFigures.h"
#include "tools/sim/SessionLog.h"

namespace quorvelsim {

// The figures of one direction.
struct DirectionFigures {
    uint64_t written = 0;         // client to PBX: messages the client began (whole or cut off)
    uint64_t notTaken = 0;        // client to PBX: of those, never taken from its stream by the daemon
    uint64_t sent = 0;            // client to PBX: taken by the daemon; PBX to client: sent by the PBX
    uint64_t delivered = 0;       // arrived intact, counted once
    uint64_t droppedByDaemon = 0; // reported dropped in the daemon's session lines
    uint64_t inFlight = 0;        // client to PBX: of those, the last piece was in flight
    uint64_t inFlightArrived = 0; // client to PBX: of those, the PBX had them after all
    uint64_t givenUpByPbx = 0;    // PBX to client: given up in flight by the PBX at a restart and never arrived
    uint64_t corrupted = 0;       // arrived, but no message that was sent
    uint64_t duplicated = 0;      // arrived more than once
    uint64_t reordered = 0;       // arrived after a higher number
    uint64_t lostAfterWrite = 0;  // PBX to client: counted as written whole to the client and never received
};

// Compares what the PBX and the client saw with what the daemon logged, session by session where the
// log allows it. Client to PBX, per connection: the daemon took the first n messages written on it;
// of those, the first ones reached the PBX and the rest are the p it reported dropped, of which f
// (0 or 1) had its last piece in flight and may have reached the PBX all the same; nothing else
// written on it may reach the PBX. PBX to client: every message the PBX sent arrived, or was
// counted by the daemon (c) as taken and never delivered whole, or was given up by the PBX with a
// piece in flight and nothing of it acknowledged; and each connection received as many messages as
// the daemon says it wrote whole to it.
class ChaosAccounting {
public:
    ChaosAccounting(const ChaosPbxFigures& pbx, const ClientBooks& client, const SessionLog& log);

    const DirectionFigures& toPbx() const { return _toPbx; }
    const DirectionFigures& toClient() const { return _toClient; }
    const std::vector<std::string>& failures() const { return _failures; } // why the run fails; empty: it passes
    size_t firstFailureLine() const { return _firstFailureLine; } // a Sys.log line near the first failure

private:
    void matchSessions(const ClientBooks& client, const SessionLog& log);
    void checkToPbx(const ChaosPbxFigures& pbx, const ClientBooks& client, const SessionLog& log);
    void checkToClient(const ChaosPbxFigures& pbx, const ClientBooks& client, const SessionLog& log);
    void checkRestarts(const SessionLog& log);
    void fail(const std::string& why, size_t logLine = (size_t)-1);

    DirectionFigures _toPbx;              // client to PBX
    DirectionFigures _toClient;           // PBX to client
    std::vector<int> _sessionOf;          // by client connection: index of its session in the log, -1 none
    std::vector<std::string> _failures;   // in the order found
    size_t _firstFailureLine = (size_t)-1; // Sys.log line index of the first failure with one
};

} // namespace quorvelsim
