#include "tools/sim/FaultSchedule.h"

#include "tools/sim/ChaosRandom.h"

namespace quorvelsim {

FaultSchedule::FaultSchedule(double rate) : _stretch(rate > 0 ? 1 / (rate < 1 ? rate : 1) : 0), _nextAt(-1) {}

bool FaultSchedule::draw(ChaosRandom& random) {
    if (_stretch <= 0) return false;
    if (_nextAt < 0) _nextAt = random.unit() * _stretch; // within the first stretch
    uint64_t chance = _chances++;
    if (_owed > 0) {
        _owed--;
        return true;
    }
    if ((double)chance + 1 <= _nextAt) return false; // the fault falls on a later chance
    _stretches++;
    _nextAt = _stretches * _stretch + random.unit() * _stretch;
    return true;
}

} // namespace quorvelsim
