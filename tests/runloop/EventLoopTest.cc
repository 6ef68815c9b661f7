// The event queue and the turn logic: dispatch order, notification cadence, exit sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "runloop/FTimer.h"
#include "tests/support/ApplicationFixture.h"

using namespace testsupport;

namespace {

std::string hex(const void* pointer) {
    char text[32];
    snprintf(text, sizeof(text), "0x%lx", (unsigned long)pointer);
    return text;
}

} // namespace

TEST(FEventTest, ConstructionAccessorsAndDescription) {
    double before = currentTime();
    FEvent* now = new FEvent();
    double after = currentTime();
    EXPECT_EQ(0, now->type());
    EXPECT_EQ(nullptr, now->processor());
    EXPECT_EQ(nullptr, now->userData());
    EXPECT_GE(now->timeStamp(), before);
    EXPECT_LE(now->timeStamp(), after);
    EXPECT_STREQ("FEvent", now->className()->cString());

    FEvent* event = new FEvent(12.5);
    event->setType(1400);
    EXPECT_EQ(12.5, event->timeStamp());
    EXPECT_STREQ("<FEvent: type=1400, _userData=0x0, timeStamp=12.500000>", event->description()->cString());

    FString* user = new FString("about");
    event->setUserData(user);
    EXPECT_EQ(("<FEvent: type=1400, _userData=" + hex(user) + ", timeStamp=12.500000>"),
              event->description()->cString());

    // Setters retain the new object and let go of the old one; destruction releases both.
    FString* first = new FString("first");
    FString* second = new FString("second");
    event->setProcessor(first);
    EXPECT_EQ(2, first->retainCount());
    event->setProcessor(second);
    EXPECT_EQ(1, first->retainCount());
    EXPECT_EQ(2, second->retainCount());
    event->setProcessor(second); // the same object again keeps exactly one ownership
    EXPECT_EQ(2, second->retainCount());
    EXPECT_EQ(2, user->retainCount());
    event->release();
    EXPECT_EQ(1, second->retainCount());
    EXPECT_EQ(1, user->retainCount());

    for (FObject* object : {(FObject*)now, (FObject*)first, (FObject*)second, (FObject*)user}) object->release();
    drainPool();
}

class EventLoopTest : public LoopFixture {};

TEST_F(EventLoopTest, EventsAreDispatchedInPostingOrderOnePerTurn) {
    Probe* probe = new Probe("p", &trace);
    loop->postEvent(makeEvent(probe, SOCKET_NOTIFY));
    loop->postEvent(makeEvent(probe, ACCEPT_NOTIFY));
    EXPECT_EQ(2u, loop->queuedEventCount());

    EXPECT_EQ(SOCKET_NOTIFY, turn());
    EXPECT_EQ(1u, loop->queuedEventCount()); // the second waits for its own turn
    EXPECT_EQ((Trace{"will:1400", "p:event:1400", "did:1400"}), trace);

    EXPECT_EQ(ACCEPT_NOTIFY, turn());
    EXPECT_EQ((Trace{"will:1400", "p:event:1400", "did:1400", "will:1401", "p:event:1401", "did:1401"}), trace);
    EXPECT_STREQ("FdEventLoop", loop->className()->cString());
    probe->release();
}

TEST_F(EventLoopTest, TakenEventOutlivesTheQueueUntilTheDrain) {
    Probe* probe = new Probe("p", &trace);
    loop->postEvent(makeEvent(probe, SOCKET_NOTIFY));
    drainPool(); // only the queue holds the event now
    FEvent* event = loop->nextEvent();
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(0u, loop->queuedEventCount());
    EXPECT_TRUE(event->isValid());
    EXPECT_EQ(probe, event->processor());
    drainPool();
    probe->release();
}

namespace {
// Posts an event to the probe each time its descriptor is reported ready.
void postOnReadiness(int, FObject* object, bool, bool) {
    FLoopHost::currentLoop()->postEvent(makeEvent(object, SOCKET_NOTIFY));
}
} // namespace

// A turn that took an event makes no call to the system before dispatching it: one wait reports
// every descriptor that is ready, their events are then taken one per turn, and the next wait
// comes when the queue is empty. The 10 ms wait is kept for turns without an event.
TEST_F(EventLoopTest, ATurnThatTookAnEventDoesNotWait) {
    Probe* probe = new Probe("p", &trace);
    loop->postEvent(makeEvent(probe, SOCKET_NOTIFY));
    EXPECT_EQ(SOCKET_NOTIFY, turn());
    EXPECT_EQ(0, loop->waits);

    // Two ready descriptors: the blocking wait reports both, in registration order; the second
    // event is taken by the next turn without another wait.
    int first[2], second[2];
    ASSERT_EQ(0, pipe(first));
    ASSERT_EQ(0, pipe(second));
    ASSERT_EQ(1, write(first[1], "x", 1));
    ASSERT_EQ(1, write(second[1], "x", 1));
    Probe* other = new Probe("o", &trace);
    loop->addDescriptor(first[0], postOnReadiness, probe, 0, false);
    loop->addDescriptor(second[0], postOnReadiness, other, 0, false);
    trace.clear();
    EXPECT_EQ(SOCKET_NOTIFY, turn());
    EXPECT_EQ(1, loop->waits);
    EXPECT_EQ(POLL_BLOCK, loop->lastPollMode);
    EXPECT_EQ(SOCKET_NOTIFY, turn());
    EXPECT_EQ(1, loop->waits);
    EXPECT_EQ((Trace{"will:1400", "p:event:1400", "did:1400", "will:1400", "o:event:1400", "did:1400"}), trace);
    for (int* ends : {first, second}) {
        loop->removeDescriptor(ends[0]);
        close(ends[0]);
        close(ends[1]);
    }

    // A turn that only delivers a notification waits, at most 10 ms.
    FNotificationQueue::defaultQueue()->enqueueNotificationName("N", nullptr, nullptr);
    EXPECT_EQ(-1, turn());
    EXPECT_EQ(POLL_SHORT, loop->lastPollMode);
    EXPECT_EQ(1, loop->shortWaits);
    probe->release();
    other->release();
}

TEST_F(EventLoopTest, EventWithoutProcessorIsReportedAndTheHooksStillRun) {
    FEvent* event = makeEvent(nullptr, SOCKET_NOTIFY);
    loop->postEvent(event);
    StderrCapture capture;
    FEvent* taken = loop->nextEvent();
    ASSERT_EQ(event, taken);
    loop->processEvent(taken);
    EXPECT_EQ("(ASSERTION FAILED)FEventLoop::processEvent: Event has no processor (" + hex(event) + ")\n",
              stripTimeStamps(capture.text()));
    EXPECT_EQ((Trace{"will:1400", "did:1400"}), trace);
}

TEST_F(EventLoopTest, RemoveMatchingEventsComparesProcessorTypeAndUserDataByIdentity) {
    Probe* processor = new Probe("p", &trace);
    Probe* other = new Probe("o", &trace);
    FString* data = new FString("data");
    FString* equalData = new FString("data"); // equal text, different object

    struct Case {
        const char* what;      // the pattern's difference
        FObject* processor;    // pattern processor
        int type;              // pattern type
        FObject* userData;     // pattern user data
        uint32_t left;         // events left of the three queued
    };
    const Case cases[] = {
        {"identical pattern removes both matches", processor, TIMER_EVENT, data, 1},
        {"other user data", processor, TIMER_EVENT, other, 3},
        {"equal but distinct user data", processor, TIMER_EVENT, equalData, 3},
        {"no user data", processor, TIMER_EVENT, nullptr, 3},
        {"other type", processor, ACCEPT_NOTIFY, data, 3},
        {"other processor", other, TIMER_EVENT, data, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FdEventLoop* queue = new FdEventLoop();
        queue->postEvent(makeEvent(processor, TIMER_EVENT, data));
        queue->postEvent(makeEvent(processor, SOCKET_NOTIFY, data)); // never matches: kept in place
        queue->postEvent(makeEvent(processor, TIMER_EVENT, data));
        FEvent* pattern = new FEvent();
        pattern->setProcessor(c.processor);
        pattern->setType(c.type);
        pattern->setUserData(c.userData);
        queue->removeMatchingEvents(pattern);
        EXPECT_EQ(c.left, queue->queuedEventCount());
        if (c.left == 1) {
            FEvent* remaining = queue->nextEvent();
            EXPECT_EQ(SOCKET_NOTIFY, remaining->type());
        }
        pattern->release();
        queue->release();
        drainPool();
    }
    for (FObject* object : {(FObject*)processor, (FObject*)other, (FObject*)data, (FObject*)equalData}) {
        object->release();
    }
}

// A queued notification is delivered when no event was taken, when more than one event went by
// since the last delivery, or when more than three are waiting.
TEST_F(EventLoopTest, QueuedNotificationCadence) {
    struct Case {
        const char* what;           // the situation
        int queued;                 // notifications enqueued before the first turn
        bool eventEveryTurn;        // an event is posted before every turn
        int turns;                  // turns taken
        std::vector<int> deliveries; // turns (from 1) that delivered a notification
    };
    const Case cases[] = {
        {"three queued, steady events: every second event", 3, true, 7, {2, 4, 6}},
        {"five queued, steady events: every turn while four or more wait", 5, true, 9, {1, 2, 4, 6, 8}},
        {"four queued, steady events", 4, true, 7, {1, 3, 5, 7}},
        {"three queued, no events: one per turn", 3, false, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FEventLoop::resetExitState();
        Trace seen;
        Probe* observer = new Probe("n", &seen);
        Probe* processor = new Probe("e", &seen);
        FNotificationCenter::defaultCenter()->addObserver(observer, "performNotification", nullptr, nullptr);
        for (int i = 1; i <= c.queued; i++) {
            FNotificationQueue::defaultQueue()->enqueueNotificationName(("N" + std::to_string(i)).c_str(), host,
                                                                         nullptr);
        }
        std::vector<int> deliveries;
        int delivered = 0;
        for (int t = 1; t <= c.turns; t++) {
            if (c.eventEveryTurn) loop->postEvent(makeEvent(processor, SOCKET_NOTIFY));
            seen.clear();
            turn();
            if (!seen.empty() && seen[0] != "e:event:1400") {
                delivered++;
                deliveries.push_back(t);
                // Queue order, and before the event taken in the same turn.
                EXPECT_EQ("n:performNotification:N" + std::to_string(delivered), seen[0]);
            }
            if (c.eventEveryTurn) {
                EXPECT_EQ("e:event:1400", seen.back());
            }
        }
        EXPECT_EQ(c.deliveries, deliveries);
        // Drain what is left, so that the next case starts with an empty queue.
        while (FNotificationQueue::defaultQueue()->count() > 0) turn();
        observer->release();
        processor->release();
    }
}

TEST_F(EventLoopTest, ExitRequestQueuesExactlyOneExitEventThatOnlyReachesRequestShutdown) {
    Probe* processor = new Probe("e", &trace);
    FEventLoop::requestExit();
    EXPECT_TRUE(FEventLoop::exitRequested());
    EXPECT_FALSE(FEventLoop::exitEventPosted());

    EXPECT_EQ(-1, turn()); // the exit event is queued by this turn, dispatched by the next
    EXPECT_TRUE(FEventLoop::exitEventPosted());
    ASSERT_EQ(1u, loop->queuedEventCount());
    EXPECT_EQ(host, static_cast<FEvent*>(loop->queuedEvents()->firstObject())->processor());
    EXPECT_EQ(EXIT_EVENT, turn());
    EXPECT_EQ((Trace{"requestShutdown"}), trace); // no willProcessEvent or didProcessEvent for it

    // Many more turns, with and without events: never a second exit event.
    for (int i = 0; i < 6; i++) {
        if (i % 2) loop->postEvent(makeEvent(processor, SOCKET_NOTIFY));
        turn();
    }
    int shutdowns = 0, exitDispatches = 0;
    for (const std::string& entry : trace) {
        if (entry == "requestShutdown") shutdowns++;
        if (entry.find("1700") != std::string::npos) exitDispatches++;
    }
    EXPECT_EQ(1, shutdowns);
    EXPECT_EQ(0, exitDispatches);
    processor->release();
}

// Ends the shutdown from inside the loop: marks the modules stopped when "ServerShutdown" arrives
// and starts a timer whose event is the next one the loop takes.
class ShutdownDriver : public FObject {
public:
    explicit ShutdownDriver(ProbedLoop* loop) : _loop(loop), timer(new FTimer(this, 0.02)) {}
    ~ShutdownDriver() override {
        FNotificationCenter::defaultCenter()->removeObserver(this);
        timer->release();
    }
    void performSelector(FString*, FObject*) override {
        FEventLoop::setModulesStopped(true);
        shortWaitsWhenStopped = _loop->shortWaits;
        timer->start();
    }
    void processEvent(FEvent*) override { timerDispatched = true; }

    ProbedLoop* _loop;             // borrowed
    FTimer* timer;                   // owned
    int shortWaitsWhenStopped = -1;  // turns without an event before both flags were set
    bool timerDispatched = false;    // the loop handed the timer's event on
};

TEST(EventLoopRunTest, RunEndsOnlyOnATurnThatTakesAnEvent) {
    FEventLoop::resetExitState();
    Trace trace;
    ProbedLoop* loop = new ProbedLoop();
    RecordingApplication* app = new RecordingApplication(loop, false, &trace);
    ShutdownDriver* driver = new ShutdownDriver(loop);
    FNotificationCenter::defaultCenter()->addObserver(driver, "performNotification", "ServerShutdown", nullptr);

    FEventLoop::requestExit();
    loop->run();

    // Both flags were set in a turn without an event; turns without an event followed (the
    // timer was not due yet) and did not end the loop; the turn that took the timer's event did,
    // without dispatching it.
    EXPECT_TRUE(FEventLoop::modulesStopped());
    EXPECT_GT(loop->shortWaits, driver->shortWaitsWhenStopped);
    EXPECT_FALSE(driver->timer->isScheduled());
    EXPECT_FALSE(driver->timerDispatched);
    EXPECT_EQ(0u, loop->queuedEventCount());
    EXPECT_EQ(1, std::count(trace.begin(), trace.end(), "requestShutdown"));

    driver->release();
    loop->release();
    app->release();
    FEventLoop::resetExitState();
    drainPool();
}

// Every turn begins with the host's turn hook; each event is framed by its two event hooks.
TEST(EventLoopRunTest, RunDispatchesUntilBothFlagsAreSetAfterAnEvent) {
    FEventLoop::resetExitState();
    Trace trace;
    FdEventLoop* loop = new FdEventLoop();
    RecordingHost* host = new RecordingHost(loop, &trace);
    host->recordTurns = true;
    loop->release();

    // Each dispatched event posts the next; the third sets both flags from inside its dispatch.
    struct Chain : public FObject {
        explicit Chain(FEventLoop* loop) : loop(loop) {}
        void processEvent(FEvent*) override {
            if (++count == 3) {
                FEventLoop::requestExit();
                FEventLoop::setModulesStopped(true);
            }
            loop->postEvent(makeEvent(this, SOCKET_NOTIFY));
        }
        FEventLoop* loop; // borrowed
        int count = 0;    // events received
    };
    Chain* chain = new Chain(loop);
    loop->postEvent(makeEvent(chain, SOCKET_NOTIFY));
    loop->run();
    EXPECT_EQ(3, chain->count);
    EXPECT_EQ((Trace{"beginTurn", "will:1400", "did:1400", "beginTurn", "will:1400", "did:1400", "beginTurn",
                     "will:1400", "did:1400"}),
              trace);
    EXPECT_FALSE(FEventLoop::exitEventPosted()); // run returned before a later turn could queue it

    host->release();
    chain->release();
    FEventLoop::resetExitState();
    drainPool();
}
