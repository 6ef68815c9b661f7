// Timers and the timer queue: order, restarts, stops, repetition, equality.
#include <gtest/gtest.h>

#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "runloop/FTimer.h"
#include "tests/support/LoopFixture.h"

using namespace testsupport;

namespace {

class TimerTest : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        queue = host->timerQueue();
    }

    // Takes the fire events now queued, without a wait that could fire timers again, and
    // answers their timers' labels in queue order.
    std::vector<std::string> firedLabels() {
        std::vector<std::string> labels;
        FList* events = loop->queuedEvents();
        while (events->count() > 0) {
            FEvent* event = static_cast<FEvent*>(events->firstObject());
            FTimer* timer = static_cast<FTimer*>(event->userData());
            EXPECT_EQ(TIMER_EVENT, event->type());
            EXPECT_EQ(timer, event->processor());
            labels.push_back(static_cast<FString*>(timer->userInfo())->cString());
            events->removeItem(events->firstItem());
        }
        drainPool();
        return labels;
    }

    FTimer* labelled(const char* label, double interval) {
        FTimer* timer = new FTimer(nullptr, interval);
        timer->setUserInfo(FString::stringWithCString(label));
        return timer;
    }

    FTimerQueue* queue = nullptr; // the host's
};

} // namespace

TEST_F(TimerTest, ConstructionLeavesTheTimerIdle) {
    Probe* target = new Probe("t", &trace);
    FTimer* timer = new FTimer(target, 2.5);
    EXPECT_EQ(target, timer->target());
    EXPECT_EQ(2.5, timer->interval());
    EXPECT_EQ(2.5, timer->repeatInterval());
    EXPECT_FALSE(timer->repeats());
    EXPECT_EQ(nullptr, timer->userInfo());
    EXPECT_FALSE(timer->isScheduled());
    EXPECT_EQ(nullptr, queue->firstTimer());
    EXPECT_STREQ("FTimer", timer->className()->cString());
    EXPECT_STREQ("FTimerQueue", queue->className()->cString());
    timer->stop(); // stopping an idle timer does nothing
    EXPECT_FALSE(timer->isScheduled());
    timer->release();
    target->release();
}

// A due time is taken on the steady clock, not the time of day: a time service stepping the clock
// (or an operator setting it) neither fires the line's enquiry early nor holds it back for hours.
TEST_F(TimerTest, ADueTimeIsOnTheSteadyClockNotTheTimeOfDay) {
    FTimer* timer = labelled("enquiry", 20);
    double before = steadyTime();
    timer->start();
    double after = steadyTime();
    EXPECT_GE(timer->fireTime(), before + 20);
    EXPECT_LE(timer->fireTime(), after + 20);
    timer->release();
}

TEST_F(TimerTest, QueueOrderIsFireTimeThenInsertionOrder) {
    FTimer* a = labelled("a", 1);
    FTimer* b = labelled("b", 1);
    FTimer* c = labelled("c", 1);
    FTimer* d = labelled("d", 1);
    double base = steadyTime() - 100; // all due
    queue->insertTimer(a, base + 2);
    queue->insertTimer(b, base + 2); // equal: after a
    queue->insertTimer(c, base + 1); // earlier: first
    queue->insertTimer(d, base + 3);
    EXPECT_EQ(c, queue->firstTimer());
    EXPECT_EQ(0, queue->fireDueTimers()); // all fired: the queue is empty
    EXPECT_EQ((std::vector<std::string>{"c", "a", "b", "d"}), firedLabels());
    for (FTimer* t : {a, b, c, d}) {
        EXPECT_FALSE(t->isScheduled());
        EXPECT_EQ(0, t->fireTime());
        t->release();
    }
}

TEST_F(TimerTest, TimersStartedInTurnFireInThatOrderInOneWait) {
    FTimer* first = labelled("first", 0);
    FTimer* second = labelled("second", 0);
    first->start();
    second->start();
    loop->pollDescriptors(POLL_NO_WAIT); // both due in the same wait
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), firedLabels());
    first->release();
    second->release();
}

TEST_F(TimerTest, FireDueTimersReturnsTheTimeToTheFirstRemainingTimer) {
    FTimer* later = labelled("later", 50);
    later->start();
    double before = steadyTime();
    double remaining = queue->fireDueTimers();
    EXPECT_GT(remaining, 0);
    EXPECT_LE(remaining, later->fireTime() - before);
    EXPECT_EQ(0u, loop->queuedEventCount());
    later->release();
}

TEST_F(TimerTest, StartingTwiceSchedulesOnceForTheLaterStart) {
    FTimer* timer = labelled("t", 100);
    timer->start();
    double firstFire = timer->fireTime();
    timer->start();
    EXPECT_GE(timer->fireTime(), firstFire);
    EXPECT_TRUE(timer->isScheduled());
    queue->insertTimer(timer, steadyTime() - 1); // due now, still one entry
    queue->fireDueTimers();
    EXPECT_EQ((std::vector<std::string>{"t"}), firedLabels());
    EXPECT_EQ(nullptr, queue->firstTimer());
    timer->release();
}

TEST_F(TimerTest, StopAfterFiringDropsTheQueuedEvent) {
    Probe* target = new Probe("t", &trace);
    FTimer* timer = new FTimer(target, 0);
    FTimer* bystander = new FTimer(target, 0);
    timer->start();
    bystander->start();
    loop->pollDescriptors(POLL_NO_WAIT);
    EXPECT_EQ(2u, loop->queuedEventCount());
    timer->stop();
    EXPECT_EQ(1u, loop->queuedEventCount()); // only the other timer's event is left
    turn();
    EXPECT_EQ((Trace{"will:0", "t:event:0", "did:0"}), trace);
    EXPECT_EQ(bystander, target->lastUserData);
    timer->release();
    bystander->release();
    target->release();
}

TEST_F(TimerTest, DispatchHandsTheEventToTheTargetAndRecordsTheFireTime) {
    Probe* target = new Probe("t", &trace);
    FTimer* timer = new FTimer(target, 0);
    timer->start();
    loop->pollDescriptors(POLL_NO_WAIT);
    FEvent* event = loop->nextEvent();
    ASSERT_NE(nullptr, event);
    double stamp = event->timeStamp();
    loop->processEvent(event);
    EXPECT_EQ(TIMER_EVENT, target->lastEvent);
    EXPECT_EQ(timer, target->lastUserData);
    EXPECT_EQ(stamp, timer->lastFireTime());
    EXPECT_FALSE(timer->isScheduled()); // one-shot
    drainPool();
    timer->release();
    target->release();
}

TEST_F(TimerTest, ALateRepeatingTimerFiresOnceAndContinuesFromThatFiring) {
    FTimer* timer = labelled("r", 30);
    timer->setRepeats(true);
    timer->setRepeatInterval(5);
    queue->insertTimer(timer, steadyTime() - 60); // many intervals overdue
    double before = steadyTime();
    queue->fireDueTimers();
    double after = steadyTime();
    EXPECT_EQ((std::vector<std::string>{"r"}), firedLabels()); // no catching up
    EXPECT_TRUE(timer->isScheduled());
    EXPECT_GE(timer->fireTime(), before + 5);
    EXPECT_LE(timer->fireTime(), after + 5);
    timer->release();
}

// A repeating timer with a tiny interval is due again at once after it fired; it still fires
// only once per call, so the loop gets on with its other work.
TEST_F(TimerTest, EachTimerFiresAtMostOncePerCall) {
    FTimer* eager = labelled("eager", 0);
    eager->setRepeats(true);
    eager->setRepeatInterval(0);
    FTimer* also = labelled("also", 0);
    also->setRepeats(true);
    also->setRepeatInterval(0);
    FTimer* distant = labelled("distant", 100);
    distant->start();
    eager->start();
    also->start();
    queue->fireDueTimers();
    EXPECT_EQ((std::vector<std::string>{"eager", "also"}), firedLabels());
    EXPECT_TRUE(eager->isScheduled());
    EXPECT_TRUE(also->isScheduled());
    EXPECT_EQ(eager, queue->firstTimer()); // re-armed in firing order
    queue->fireDueTimers();
    EXPECT_EQ((std::vector<std::string>{"eager", "also"}), firedLabels());
    for (FTimer* t : {eager, also, distant}) t->release();
}

TEST_F(TimerTest, RemovingATimerThatIsNotQueuedDoesNothing) {
    FTimer* queued = labelled("q", 10);
    FTimer* idle = labelled("i", 10);
    queued->start();
    queue->removeTimer(idle);
    EXPECT_TRUE(queue->containsTimer(queued));
    EXPECT_FALSE(queue->containsTimer(idle));
    queued->release(); // destruction takes it out of the queue
    EXPECT_EQ(nullptr, queue->firstTimer());
    idle->release();
}

TEST_F(TimerTest, IsEqualToTimerComparesTargetAndInterval) {
    Probe* target = new Probe("t", &trace);
    Probe* otherTarget = new Probe("o", &trace);
    FTimer* timer = new FTimer(target, 3);
    timer->setUserInfo(FString::stringWithCString("mine"));
    struct Case {
        const char* what;  // the other timer
        FObject* target;   // its target
        double interval;   // its interval
        const char* info;  // its user information, or null
        bool equal;        // expected result
    };
    const Case cases[] = {
        {"same target and interval, other user information", target, 3, "theirs", true},
        {"same target and interval, no user information", target, 3, nullptr, true},
        {"other interval", target, 4, "mine", false},
        {"other target", otherTarget, 3, "mine", false},
        {"no target", nullptr, 3, "mine", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FTimer* other = new FTimer(c.target, c.interval);
        if (c.info) other->setUserInfo(FString::stringWithCString(c.info));
        EXPECT_EQ(c.equal, timer->isEqualToTimer(other));
        EXPECT_EQ(c.equal, timer->isEqual(other));
        other->release();
    }
    EXPECT_FALSE(timer->isEqualToTimer(nullptr));
    EXPECT_TRUE(timer->isEqualToTimer(timer));
    EXPECT_TRUE(timer->isEqual(timer));
    EXPECT_FALSE(timer->isEqual(target)); // not a timer
    EXPECT_FALSE(timer->isEqual(nullptr));
    timer->release();
    target->release();
    otherTarget->release();
}

TEST_F(TimerTest, UserInfoIsRetainedAndReleased) {
    FTimer* timer = new FTimer(nullptr, 1);
    FMutableDictionary* first = new FMutableDictionary();
    FMutableDictionary* second = new FMutableDictionary();
    timer->setUserInfo(first);
    EXPECT_EQ(2, first->retainCount());
    timer->setUserInfo(second);
    EXPECT_EQ(1, first->retainCount());
    EXPECT_EQ(second, timer->userInfo());
    timer->release();
    EXPECT_EQ(1, second->retainCount());
    first->release();
    second->release();
}

// A timer kept alive only by its queued fire event goes when the host (and with it the loop and
// its queue) goes.
TEST_F(TimerTest, HostEndsWithAFireEventStillQueued) {
    FTimer* timer = new FTimer(nullptr, 0);
    timer->setRepeats(true);
    timer->start();
    loop->pollDescriptors(POLL_NO_WAIT);
    drainPool();
    EXPECT_EQ(1u, loop->queuedEventCount());
    timer->release(); // the event holds the last reference
    releaseHost();
    EXPECT_EQ(nullptr, FLoopHost::current());
}
