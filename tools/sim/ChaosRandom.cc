#include "tools/sim/ChaosRandom.h"

namespace quorvelsim {

namespace {
const uint64_t kGolden = 0x9e3779b97f4a7c15ULL; // the step of SplitMix64

uint64_t finalise(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
}

ChaosRandom::ChaosRandom(uint64_t seed, uint64_t stream) : _state(mix(seed, stream)) {}

uint64_t ChaosRandom::next() {
    _state += kGolden;
    return finalise(_state);
}

uint64_t ChaosRandom::below(uint64_t bound) {
    if (bound == 0) return 0;
    // The high half of a 128-bit product: no modulo bias worth speaking of, and no loop.
    return (uint64_t)(((unsigned __int128)next() * bound) >> 64);
}

uint64_t ChaosRandom::between(uint64_t low, uint64_t high) {
    if (high <= low) return low;
    return low + below(high - low + 1);
}

double ChaosRandom::unit() {
    return (double)(next() >> 11) / 9007199254740992.0; // 53 bits, as a double holds them
}

bool ChaosRandom::chance(double probability) {
    if (probability <= 0) return false;
    if (probability >= 1) return true;
    return unit() < probability;
}

uint64_t ChaosRandom::mix(uint64_t a, uint64_t b) {
    return finalise(finalise(a + kGolden) ^ (b * kGolden + 0x632be59bd9b4e019ULL));
}

} // namespace quorvelsim
