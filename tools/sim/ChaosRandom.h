// Seeded draws for the chaos tools: one seed gives the same faults and messages on every machine.
#pragma once

#include <cstdint>

namespace quorvelsim {

// A small generator (SplitMix64) with the draws the chaos tools need. The standard library's
// distributions may differ between library versions; these do not, so a seed printed by a failing
// run repeats its draws anywhere. Streams of one seed are independent of each other.
class ChaosRandom {
public:
    // `stream` tells apart the generators one seed drives (faults of the PBX, of the client...).
    explicit ChaosRandom(uint64_t seed, uint64_t stream = 0);

    uint64_t next();                                // 64 random bits
    uint64_t below(uint64_t bound);                 // 0 to bound - 1; 0 when bound is 0
    uint64_t between(uint64_t low, uint64_t high);  // low to high, both included
    double unit();                                  // at least 0 and below 1
    bool chance(double probability);                // true with the probability (0 never, 1 always)

    // Mixes numbers into one well-spread value, for seeds derived from a seed and a number.
    static uint64_t mix(uint64_t a, uint64_t b);

private:
    uint64_t _state; // advances by a constant per draw
};

} // namespace quorvelsim
