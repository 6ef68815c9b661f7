// Layer-5 messages cut into V.24 pieces for the line, and joined again, as a strict checker does.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/sim/Bytes.h"

namespace quorvelsim {

// Joins the V.24 pieces a receiver gets into whole payloads, strictly: a series of fragments is
// continued only by its next fragment, of full size but for the last. Anything else breaks the
// message being joined (and the piece that broke it is taken as a new start when it can be one).
// The daemon's own coder is not used, so that a fault of it cannot hide one of the relay.
class V24Assembly {
public:
    // What one piece completed or broke.
    struct Outcome {
        bool whole = false; // a payload is complete
        Bytes payload;      // it, without the layer-5 header
        uint32_t broken = 0; // messages (or pieces) given up as broken by this piece
    };

    Outcome take(const Bytes& piece);
    bool assembling() const { return _expected >= 0; }
    void clear(); // forget a message joined in part

    // The V.24 pieces of a payload: one whole message (0x26 0x80, length, payload) when it fits in
    // 247 bytes, else fragments of 247 bytes each but the last, each counting those still to follow.
    static std::vector<Bytes> piecesOf(const Bytes& payload);

    static const size_t kFragmentSize = 247; // payload bytes of every fragment but the last

private:
    bool start(const Bytes& piece, Outcome& outcome); // a whole message or a first fragment

    Bytes _partial;      // payload joined so far
    int _expected = -1;  // fragment byte the next fragment must carry; -1 when nothing is joined
};

} // namespace quorvelsim
