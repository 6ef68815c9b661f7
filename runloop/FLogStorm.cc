#include "runloop/FLogStorm.h"

#include <cmath>

#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FTimer.h"

FLogStorm::FLogStorm(const char* what, double reportInterval)
    : _what(new FString(what ? what : "lines")),
      _reportInterval(reportInterval),
      _timer(nullptr),
      _recent(),
      _next(0),
      _inStorm(false),
      _heldBack(0),
      _heldSince(0) {}

FLogStorm::~FLogStorm() {
    if (_timer) _timer->stop(); // drops a firing still queued, which would name this guard
    FClear(_timer);
    // Lines counted and never reported would be lost without a trace when the owner goes.
    if (_heldBack > 0) summarise(currentTime());
    FClear(_what);
}

FString* FLogStorm::className() {
    return FString::stringWithCString("FLogStorm");
}

bool FLogStorm::admit() {
    double now = currentTime();
    // The oldest of the last ten calls: within the last second, this call is the eleventh. A clock
    // set back makes no storm.
    double age = now - _recent[_next];
    bool crowded = age >= 0 && age < 1.0;
    _recent[_next] = now;
    _next = (_next + 1) % kLinesPerSecond;
    if (_inStorm && !crowded) {
        // The storm has calmed down before the timer looked: its summary comes before this line.
        summarise(now);
        _inStorm = false;
        if (_timer) _timer->stop();
    }
    if (!_inStorm && !crowded) return true;
    if (!_inStorm) {
        _inStorm = true;
        _heldSince = now;
        if (!_timer) {
            _timer = new FTimer(this, 1.0);
            _timer->setRepeats(true);
        }
        _timer->start();
    }
    _heldBack++;
    return false;
}

void FLogStorm::processEvent(FEvent* event) {
    if (!event || event->type() != TIMER_EVENT || !_inStorm) return;
    double now = currentTime();
    bool over = now - _recent[_next] >= 1.0; // fewer than ten lines came in the last second
    if (over || now - _heldSince >= _reportInterval) summarise(now);
    if (!over) return;
    _inStorm = false;
    _timer->stop();
}

// One line for everything held back since the storm began or the last summary.
void FLogStorm::summarise(double now) {
    if (_heldBack > 0) {
        double elapsed = now - _heldSince;
        unsigned seconds = elapsed < 1 ? 1 : (unsigned)lround(elapsed);
        logTo(sysLog, "(WRN0044)Quorvel: %llu further %s not logged in the last %u s\n",
              (unsigned long long)_heldBack, _what->cString(), seconds);
    }
    _heldBack = 0;
    _heldSince = now;
}
