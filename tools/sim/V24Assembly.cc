/*
 * Cuts payloads into numbered pieces and joins received pieces back into payloads. The fragment
 * byte counts down to 0, so a receiver knows from the first fragment which byte must come next.
 * State lasts between calls of take(), so pieces must be given to it in the order they arrived.
 */
#include "tools/sim/V24Assembly.h"

namespace quorvelsim {

namespace {
const uint8_t kSystemApplication = 0x26; // first byte of every layer-5 message
const uint8_t kWhole = 0x80;             // bit 7 of the fragment byte: a whole message

// True when the piece has a layer-5 header whose length byte matches.
bool wellFormed(const Bytes& piece) {
    // The size test comes first because the bytes after it are read by index.
    return piece.size() >= 3 && (uint8_t)piece[0] == kSystemApplication && (size_t)(uint8_t)piece[2] == piece.size() - 3;
}
}

void V24Assembly::clear() {
    _partial.clear();
    _expected = -1;
}

V24Assembly::Outcome V24Assembly::take(const Bytes& piece) {
    Outcome outcome;
    if (!wellFormed(piece)) {
        // Counts the bad piece itself, plus the message it interrupts, if there is one.
        outcome.broken = 1 + (assembling() ? 1 : 0);
        clear();
        return outcome;
    }
    uint8_t fragment = (uint8_t)piece[1];
    if (assembling()) {
        bool next = !(fragment & kWhole) && fragment == _expected &&
                    (fragment == 0 || piece.size() - 3 == kFragmentSize);
        if (next) {
            _partial.append(piece, 3, std::string::npos);
            _expected = fragment == 0 ? -1 : fragment - 1;
            if (fragment == 0) {
                outcome.whole = true;
                // The swap also leaves _partial empty for the next message.
                outcome.payload.swap(_partial);
            }
            return outcome;
        }
        outcome.broken = 1; // the message joined so far
        clear();
    }
    // The piece that broke a series may still open a new one; if not, it counts too, making 2.
    if (!start(piece, outcome)) outcome.broken++;
    return outcome;
}

bool V24Assembly::start(const Bytes& piece, Outcome& outcome) {
    uint8_t fragment = (uint8_t)piece[1];
    if (fragment & kWhole) {
        outcome.whole = true;
        outcome.payload = piece.substr(3);
        return true;
    }
    // A first fragment has others to follow, so its byte cannot be 0.
    if (fragment == 0 || piece.size() - 3 != kFragmentSize) return false; // no first fragment
    _partial = piece.substr(3);
    _expected = fragment - 1;
    return true;
}

std::vector<Bytes> V24Assembly::piecesOf(const Bytes& payload) {
    std::vector<Bytes> pieces;
    // Rounds up: 500 bytes give 3 pieces of 247, 247 and 6, with fragment bytes 2, 1, 0. An empty
    // payload still gives one whole piece.
    size_t count = payload.size() <= kFragmentSize ? 1 : (payload.size() + kFragmentSize - 1) / kFragmentSize;
    for (size_t i = 0; i < count; i++) {
        Bytes part = payload.substr(i * kFragmentSize, kFragmentSize);
        Bytes piece;
        piece += (char)kSystemApplication;
        piece += (char)(count == 1 ? kWhole : (uint8_t)(count - 1 - i));
        piece += (char)(uint8_t)part.size();
        pieces.push_back(piece + part);
    }
    return pieces;
}

} // namespace quorvelsim
