// The numbered messages the chaos tools send each way, and their check on receipt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/sim/Bytes.h"

namespace quorvelsim {

// Which way a numbered message goes; its first byte, so that a message of one way never passes for
// one of the other.
enum ChaosDirection : uint8_t {
    TO_PBX = 0xc5,    // written by the client, checked by the PBX
    TO_CLIENT = 0xa3, // sent by the PBX, checked by the client
};

// Message n of a direction is a function of the seed, the direction and n alone, so a receiver
// checks each message it gets against the one it must be, with nothing shared but the seed:
// the direction byte, n in four bytes (big-endian), then a body of a length and a style drawn for n.
// Lengths run from 5 bytes to a few thousand (half of them above the 247 bytes a V.24 frame holds);
// bodies are plain, counting, or full of the line procedure's own bytes (DLE, STX, ETX, NAK, XON...).
class NumberedMessages {
public:
    NumberedMessages(uint64_t seed, ChaosDirection direction);

    Bytes payload(uint64_t number) const; // message `number` (from 1), without the layer-5 header
    // The number a payload claims, in `number` (0 when it is too short or of the other way); true when
    // the payload is exactly that message.
    bool intact(const Bytes& payload, uint64_t& number) const;

    ChaosDirection direction() const { return _direction; }
    uint64_t seed() const { return _seed; }

    static const size_t kShortest = 5;   // bytes: the direction and the number
    static const size_t kLongest = 4000; // bytes of the longest payload

private:
    uint64_t _seed;             // the run's seed
    ChaosDirection _direction;  // the way these messages go
};

} // namespace quorvelsim
