// When one kind of fault falls: about once per stretch of 1/p chances, at a seeded place in each.
#pragma once

#include <cstdint>

namespace quorvelsim {

class ChaosRandom;

// Spreads one fault kind over its chances: the chances are cut into stretches of 1/p, and the fault
// falls on one chance drawn at random within each stretch. A run of n chances thus meets n·p faults,
// give or take one, wherever they fall: even a rare kind is sure to come in a run long enough for
// a few stretches, and a seed repeats the places.
class FaultSchedule {
public:
    explicit FaultSchedule(double rate = 0); // the share of chances it falls on, 0 to 1

    // One chance: true when the fault falls on it.
    bool draw(ChaosRandom& random);
    // The fault fell where it could not be injected: it falls on the next chance instead.
    void postpone() { _owed++; }

private:
    double _stretch;   // chances per fault, 1/p; 0 when the fault never falls
    double _nextAt;    // the chance (counted from 0) the next fault falls on; negative before the first draw
    uint64_t _chances = 0; // chances drawn so far
    uint64_t _stretches = 0; // stretches begun so far
    uint32_t _owed = 0;  // postponed faults still to fall
};

} // namespace quorvelsim
