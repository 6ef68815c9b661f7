#include "runloop/FTimer.h"

#include "foundation/FClock.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FLoopHost.h"

namespace {
FTimerQueue* applicationTimerQueue() {
    return FLoopHost::currentTimerQueue();
}
}

FTimer::FTimer(FObject* target, double interval)
    : _eventLoop(FLoopHost::currentLoop()),
      _target(target),
      _fireTime(0),
      _next(nullptr),
      _repeatInterval(interval),
      _interval(interval),
      _repeats(false),
      _lastFireTime(0),
      _userInfo(nullptr) {}

FTimer::~FTimer() {
    FClear(_userInfo);
    stop();
}

FString* FTimer::className() {
    return FString::stringWithCString("FTimer");
}

bool FTimer::isEqual(FObject* other) {
    if (other == this) return true;
    if (!other || !other->className()->isEqualToString(className())) return false;
    return isEqualToTimer(static_cast<FTimer*>(other));
}

bool FTimer::isEqualToTimer(FTimer* other) {
    if (!other) return false;
    return other == this || (other->_target == _target && other->_interval == _interval);
}

void FTimer::start() {
    stop();
    if (FTimerQueue* queue = applicationTimerQueue()) queue->insertTimer(this, steadyTime() + _interval);
}

void FTimer::stop() {
    if (FTimerQueue* queue = applicationTimerQueue()) queue->removeTimer(this);
    // The pattern must not retain the timer: stop also runs from the timer's destructor.
    if (_eventLoop) _eventLoop->removeMatchingEvents(this, TIMER_EVENT, this);
}

bool FTimer::isScheduled() {
    FTimerQueue* queue = applicationTimerQueue();
    return queue && queue->containsTimer(this);
}

void FTimer::setUserInfo(FObject* userInfo) {
    FAssign(_userInfo, userInfo);
}

void FTimer::processEvent(FEvent* event) {
    _lastFireTime = event->timeStamp();
    if (_target) _target->processEvent(event);
}

FTimerQueue::FTimerQueue() : _firstTimer(nullptr) {}

FTimerQueue::~FTimerQueue() {
    while (_firstTimer) removeTimer(_firstTimer);
}

FString* FTimerQueue::className() {
    return FString::stringWithCString("FTimerQueue");
}

void FTimerQueue::insertTimer(FTimer* timer, double fireTime) {
    removeTimer(timer);
    timer->_fireTime = fireTime;
    FTimer** link = &_firstTimer;
    while (*link && (*link)->_fireTime <= fireTime) link = &(*link)->_next;
    timer->_next = *link;
    *link = timer;
}

void FTimerQueue::removeTimer(FTimer* timer) {
    for (FTimer** link = &_firstTimer; *link; link = &(*link)->_next) {
        if (*link == timer) {
            *link = timer->_next;
            break;
        }
    }
    timer->_fireTime = 0;
    timer->_next = nullptr;
}

bool FTimerQueue::containsTimer(FTimer* timer) const {
    for (FTimer* t = _firstTimer; t; t = t->_next) {
        if (t == timer) return true;
    }
    return false;
}

double FTimerQueue::fireDueTimers() {
    // Each scheduled timer fires at most once per call: repeating timers are put back only after
    // the pass, so one whose interval is shorter than the pass itself cannot keep the loop here.
    // They wait in a chain through their own _next links; nothing else runs during the pass.
    FTimer* rearmed = nullptr;
    FTimer** rearmedTail = &rearmed;
    while (_firstTimer) {
        double now = steadyTime(); // read afresh for every timer
        FTimer* timer = _firstTimer;
        if (timer->_fireTime > now) break;
        // The event keeps the timer alive while it is queued.
        if (timer->_eventLoop) timer->_eventLoop->postEvent(TIMER_EVENT, timer, timer, currentTime());
        removeTimer(timer);
        if (timer->_repeats) {
            timer->_fireTime = now + timer->_repeatInterval;
            *rearmedTail = timer;
            rearmedTail = &timer->_next;
        }
    }
    while (rearmed) {
        FTimer* timer = rearmed;
        rearmed = timer->_next;
        timer->_next = nullptr;
        insertTimer(timer, timer->_fireTime);
    }
    return _firstTimer ? _firstTimer->_fireTime - steadyTime() : 0;
}
