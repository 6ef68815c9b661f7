// Names a CSTA message from its layer-5 payload, for logs and tools.
#pragma once

#include <cstddef>
#include <cstdint>

#include "csta/CstaSummary.h"

namespace csta {

// Walks one ROSE APDU (the layer-5 payload without its header) far enough to summarise it: the
// APDU kind, invoke id, operation, and for the messages that carry them the event, the error, the
// reject problem, the monitor cross reference and device numbers. The whole payload must be one
// well-formed BER element (CstaSummary::problem says otherwise) and the APDU's own fields must be
// there; the details inside an argument or result are read where present and skipped where not.
// Bounded (BerReader's limits) and read-only: any bytes at all give a summary.
class CstaWalker {
public:
    static CstaSummary walk(const uint8_t* data, size_t size);
};

} // namespace csta
