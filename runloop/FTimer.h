// One-shot and repeating timers, and the process's queue of scheduled timers.
#pragma once

#include "foundation/FObject.h"

class FEventLoop;

// A timer: when due, the loop dispatches a type-0 event whose user data is the timer to its target.
class FTimer : public FObject {
public:
    FTimer(FObject* target, double interval);
    ~FTimer() override;

    FString* className() override;
    bool isEqual(FObject* other) override;
    void processEvent(FEvent* event) override;
    virtual bool isEqualToTimer(FTimer* other);

    void start();         // (re)schedules: due interval seconds from now
    void stop();          // leaves the queue and drops its queued fire events
    bool isScheduled();

    void setInterval(double interval) { _interval = interval; }
    double interval() const { return _interval; }
    void setRepeatInterval(double interval) { _repeatInterval = interval; }
    double repeatInterval() const { return _repeatInterval; }
    void setRepeats(bool repeats) { _repeats = repeats; }
    bool repeats() const { return _repeats; }
    void setUserInfo(FObject* userInfo); // retains
    FObject* userInfo() const { return _userInfo; } // borrowed
    FObject* target() const { return _target; }
    double lastFireTime() const { return _lastFireTime; }
    double fireTime() const { return _fireTime; }

private:
    friend class FTimerQueue;

    FEventLoop* _eventLoop;  // where fire events go; the application's loop, not retained
    FObject* _target;        // receives processEvent for each firing; not retained
    double _fireTime;        // when due while scheduled, seconds on steadyTime(); 0 otherwise
    FTimer* _next;           // next timer in the queue's list; not owned
    double _repeatInterval;  // seconds between firings of a repeating timer
    double _interval;        // seconds from start to the first firing
    bool _repeats;           // re-arm after each firing
    double _lastFireTime;    // time stamp of the last dispatched firing
    FObject* _userInfo;      // free for the owner; retained
};

// Scheduled timers ordered by fire time (insertion order among equals); does not retain them.
class FTimerQueue : public FObject {
public:
    FTimerQueue();
    ~FTimerQueue() override;

    FString* className() override;

    FTimer* firstTimer() const { return _firstTimer; }
    // fireTime on steadyTime(): a timer's due time does not move when the time of day is set.
    void insertTimer(FTimer* timer, double fireTime);
    void removeTimer(FTimer* timer);
    bool containsTimer(FTimer* timer) const;
    double fireDueTimers(); // seconds until the first remaining timer; 0 when empty

private:
    FTimer* _firstTimer; // head of the list, due first
};
