#include "tools/sim/NumberedMessages.h"

#include "tools/sim/ChaosRandom.h"

namespace quorvelsim {

namespace {
// Bytes the line procedure and the layer-5 header give a meaning to; a body full of them tests
// every escape and every place where a frame could be misread.
const uint8_t kTrickyBytes[] = {0x10, 0x02, 0x03, 0x05, 0x15, 0x30, 0x31, 0x11,
                                0x13, 0x26, 0x80, 0x00, 0x41, 0x43, 0xf7, 0xff};

// How a body is filled; one is drawn per message.
enum BodyStyle { PLAIN, COUNTING, DLE_RICH, TRICKY, kStyles };

size_t drawLength(ChaosRandom& random) {
    uint64_t kind = random.below(100);
    if (kind < 50) return random.between(NumberedMessages::kShortest, 247); // one V.24 frame
    if (kind < 75) return random.between(248, 800);
    if (kind < 90) return random.between(801, 2000);
    return random.between(2001, NumberedMessages::kLongest);
}

uint8_t drawByte(ChaosRandom& random, BodyStyle style, size_t index) {
    switch (style) {
    case PLAIN: return (uint8_t)random.next();
    case COUNTING: return (uint8_t)index;
    case DLE_RICH: return random.chance(0.5) ? 0x10 : (uint8_t)random.next();
    default: return kTrickyBytes[random.below(sizeof(kTrickyBytes))];
    }
}
}

NumberedMessages::NumberedMessages(uint64_t seed, ChaosDirection direction) : _seed(seed), _direction(direction) {}

Bytes NumberedMessages::payload(uint64_t number) const {
    ChaosRandom random(ChaosRandom::mix(_seed, _direction), number);
    size_t length = drawLength(random);
    BodyStyle style = (BodyStyle)random.below(kStyles);
    Bytes bytes(length, '\0');
    bytes[0] = (char)_direction;
    for (int i = 0; i < 4; i++) bytes[1 + i] = (char)(uint8_t)(number >> (24 - 8 * i));
    for (size_t i = kShortest; i < length; i++) bytes[i] = (char)drawByte(random, style, i);
    return bytes;
}

bool NumberedMessages::intact(const Bytes& payload, uint64_t& number) const {
    number = 0;
    if (payload.size() < kShortest || (uint8_t)payload[0] != _direction) return false;
    for (int i = 0; i < 4; i++) number = (number << 8) | (uint8_t)payload[1 + i];
    return number != 0 && payload == this->payload(number);
}

} // namespace quorvelsim
