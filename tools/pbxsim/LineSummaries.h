// The CSTA summaries of the messages on the simulated line, for the simulator's log.
#pragma once

#include <string>

#include "csta/InvokeNames.h"
#include "tools/sim/Bytes.h"
#include "tools/sim/V24Assembly.h"

namespace quorvelsim {

// Joins the V.24 pieces of each direction into whole messages and summarises those that carry a
// ROSE APDU (first payload byte A1 to A4): "invoke id=1 monitorStart device=3001". Other payloads
// (the tests' plain bytes, chaos messages) get no summary, as their hexadecimal says all there is.
// A returnResult or returnError is named after the invoke of the other side that it answers.
class LineSummaries {
public:
    // The summary of the message a piece completes; "" when it completes none or carries no APDU.
    std::string fromDaemon(const Bytes& piece);
    std::string fromPbx(const Bytes& piece);
    // A new session: the pieces of an unfinished message and unanswered invokes are forgotten.
    void clear();

private:
    static std::string summarise(V24Assembly& assembly, const Bytes& piece, csta::InvokeNames& invokes,
                                 csta::InvokeNames& answered);

    V24Assembly _daemonPieces;       // pieces the daemon sent, joined
    V24Assembly _pbxPieces;          // pieces the simulator sent, joined
    csta::InvokeNames _daemonInvokes; // the daemon's (its client's) invokes awaiting the PBX's answer
    csta::InvokeNames _pbxInvokes;    // the simulator's invokes awaiting the client's answer
};

} // namespace quorvelsim
