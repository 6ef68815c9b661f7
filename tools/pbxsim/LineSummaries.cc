/*
 * Feeds each piece to the assembly of its direction and walks a completed message as CSTA only
 * when its first byte lies within A1 to A4. Both directions share summarise() with the two invoke
 * books swapped, so an answer is looked up among the other side's invokes.
 */
#include "tools/pbxsim/LineSummaries.h"

#include "csta/CstaWalker.h"

namespace quorvelsim {

namespace {
// First octets of the four ROSE APDUs: invoke, returnResult, returnError, reject.
const uint8_t kFirstApdu = 0xA1;
const uint8_t kLastApdu = 0xA4;
}

std::string LineSummaries::fromDaemon(const Bytes& piece) {
    return summarise(_daemonPieces, piece, _daemonInvokes, _pbxInvokes);
}

std::string LineSummaries::fromPbx(const Bytes& piece) {
    return summarise(_pbxPieces, piece, _pbxInvokes, _daemonInvokes);
}

void LineSummaries::clear() {
    _daemonPieces.clear();
    _pbxPieces.clear();
    _daemonInvokes.clear();
    _pbxInvokes.clear();
}

std::string LineSummaries::summarise(V24Assembly& assembly, const Bytes& piece, csta::InvokeNames& invokes,
                                     csta::InvokeNames& answered) {
    V24Assembly::Outcome outcome = assembly.take(piece);
    // An empty payload must return here, because the next line reads its first byte.
    if (!outcome.whole || outcome.payload.empty()) return "";
    uint8_t first = (uint8_t)outcome.payload[0];
    if (first < kFirstApdu || first > kLastApdu) return "";
    csta::CstaSummary summary =
        csta::CstaWalker::walk((const uint8_t*)outcome.payload.data(), outcome.payload.size());
    invokes.invoked(summary);
    return summary.text(answered.answered(summary));
}

} // namespace quorvelsim
