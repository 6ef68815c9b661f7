// The notification centre and queue: matching, registration changes, delivery through the loop.
#include <gtest/gtest.h>

#include <functional>

#include "foundation/FDictionary.h"
#include "tests/support/LoopFixture.h"

using namespace testsupport;

namespace {

// Passes null through, so a table row can stand for a missing name.
FString* text(const char* value) {
    return value ? FString::stringWithCString(value) : nullptr;
}

// An observer that may act on the centre from inside a delivery.
class ActingObserver : public Probe {
public:
    ActingObserver(const std::string& label, Trace* trace) : Probe(label, trace) {}
    // Records first and acts second, so the trace already contains the current delivery when the
    // action looks at it.
    void performSelector(FString* selector, FObject* argument) override {
        Probe::performSelector(selector, argument);
        if (action) action();
    }
    std::function<void()> action; // run after recording each delivery
};

// Each case works on the default centre, which is shared, so registrations must be gone when a
// case ends; releasing a probe removes its own.
class NotificationTest : public LoopFixture {
protected:
    FNotificationCenter* center() { return FNotificationCenter::defaultCenter(); }
};

} // namespace

TEST_F(NotificationTest, RegistrationsMatchByNameAndObject) {
    FString* x = new FString("X");
    FString* y = new FString("Y");
    struct Case {
        const char* what;         // the registration and the posting
        const char* observedName; // registration name, null for every name
        FObject* observedObject;  // registration object, null for any
        const char* postedName;   // notification name
        FObject* postedObject;    // notification object
        bool delivered;           // expected
    };
    // A null in the registration is a wildcard for that part. A posting about no object also
    // reaches an observer registered for one, but a posting about a different object does not.
    // Names are compared with case, and an empty name is not delivered even to an observer of
    // every name.
    const Case cases[] = {
        {"name, object X; about X", "N", x, "N", x, true},
        {"name, object X; about no object", "N", x, "N", nullptr, true},
        {"name, object X; about Y", "N", x, "N", y, false},
        {"name, any object; about Y", "N", nullptr, "N", y, true},
        {"name; other name", "N", nullptr, "M", nullptr, false},
        {"name; name differing in case", "N", nullptr, "n", nullptr, false},
        {"every name; any name", nullptr, nullptr, "M", y, true},
        {"every name, object X; about Y", nullptr, x, "M", y, false},
        {"every name; empty name", nullptr, nullptr, "", nullptr, false},
    };
    // Registrations that exist before the table runs are counted, so the check after each row
    // compares with this number and not with zero.
    const uint32_t frameRegistrations = center()->observerCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trace seen;
        Probe* observer = new Probe("o", &seen);
        center()->addObserver(observer, text("sel"), text(c.observedName), c.observedObject);
        center()->postNotificationName(text(c.postedName), c.postedObject);
        // A trace entry is label, selector and notification name joined by colons. The first row,
        // for example, must give o:sel:N, and an undelivered row an empty trace.
        EXPECT_EQ(c.delivered ? Trace{std::string("o:sel:") + c.postedName} : Trace{}, seen);
        observer->release(); // its destructor removes the registration
        EXPECT_EQ(frameRegistrations, center()->observerCount());
    }
    x->release();
    y->release();
}

TEST_F(NotificationTest, NotificationWithoutANameReachesNobody) {
    Trace seen;
    Probe* observer = new Probe("o", &seen);
    // The widest registration there is, for any name and any object: if one of the three postings
    // were delivered at all, it would show here.
    center()->addObserver(observer, "sel", nullptr, nullptr);
    center()->postNotification(nullptr);
    center()->postNotificationName(nullptr, nullptr);
    center()->postNotificationName(text(""), nullptr);
    EXPECT_TRUE(seen.empty());
    observer->release();
}

TEST_F(NotificationTest, ReRegistrationReplacesTheOldOneAndMovesToTheEnd) {
    Trace seen;
    Probe* first = new Probe("first", &seen);
    Probe* second = new Probe("second", &seen);
    center()->addObserver(first, "old", "N", nullptr);
    center()->addObserver(second, "sel", "N", nullptr);
    uint32_t before = center()->observerCount();
    // The count stays the same because the old entry is replaced. The new one goes to the end, so
    // second is called before first, and the selector "old" is not used any more.
    center()->addObserver(first, "new", "N", nullptr); // same observer, name and object
    EXPECT_EQ(before, center()->observerCount());
    center()->postNotificationName(text("N"), nullptr);
    EXPECT_EQ((Trace{"second:sel:N", "first:new:N"}), seen);

    // Another object or name is another registration.
    center()->addObserver(first, "other", "N", second);
    center()->addObserver(first, "every", nullptr, nullptr);
    EXPECT_EQ(before + 2, center()->observerCount());
    first->release();
    second->release();
}

TEST_F(NotificationTest, RemoveObserverForNameAndObjectRemovesTheFirstMatchOnly) {
    Trace seen;
    Probe* observer = new Probe("o", &seen);
    FString* x = new FString("X");
    center()->addObserver(observer, "named", "N", nullptr);
    center()->addObserver(observer, "aboutX", "N", x);
    center()->addObserver(observer, "every", nullptr, nullptr);
    uint32_t all = center()->observerCount();

    center()->removeObserver(observer, text("M"), nullptr); // no match
    EXPECT_EQ(all, center()->observerCount());
    // Two registrations of this observer carry the name N, but one call takes away one of them,
    // the earlier "named". The posting about x then shows that "aboutX" and "every" are left.
    center()->removeObserver(observer, text("N"), nullptr);
    EXPECT_EQ(all - 1, center()->observerCount());
    center()->postNotificationName(text("N"), x);
    EXPECT_EQ((Trace{"o:aboutX:N", "o:every:N"}), seen);

    // Without name and object the call removes all that the observer has left, here two at once:
    // the count goes from all - 1 to all - 3.
    center()->removeObserver(observer);
    EXPECT_EQ(all - 3, center()->observerCount());
    seen.clear();
    center()->postNotificationName(text("N"), x);
    EXPECT_TRUE(seen.empty());
    observer->release();
    x->release();
}

// Receivers are collected before the first call: changes made while handling a notification
// decide the next delivery, not this one.
TEST_F(NotificationTest, ChangesDuringDeliveryTakeEffectFromTheNextPosting) {
    Trace seen;
    ActingObserver* first = new ActingObserver("first", &seen);
    Probe* second = new Probe("second", &seen);
    Probe* late = new Probe("late", &seen);
    center()->addObserver(first, "sel", "N", nullptr);
    center()->addObserver(second, "sel", "N", nullptr);
    // Runs inside the first delivery. The second observer is still called although it has just
    // been removed, and the late one is not called although it is registered by then.
    first->action = [&] {
        center()->removeObserver(first);
        center()->removeObserver(second);
        center()->addObserver(late, "sel", "N", nullptr);
    };
    center()->postNotificationName(text("N"), nullptr);
    EXPECT_EQ((Trace{"first:sel:N", "second:sel:N"}), seen);
    seen.clear();
    // The first observer is no longer registered, so its action does not run again and the late
    // one stays registered once.
    center()->postNotificationName(text("N"), nullptr);
    EXPECT_EQ((Trace{"late:sel:N"}), seen);
    first->release();
    second->release();
    late->release();
}

// An observer whose last owner lets go of it during the delivery is still alive when its own
// turn in that delivery comes.
TEST_F(NotificationTest, AnObserverReleasedByAnEarlierOneIsStillCalled) {
    Trace seen;
    ActingObserver* owner = new ActingObserver("owner", &seen);
    Probe* owned = new Probe("owned", &seen);
    center()->addObserver(owner, "sel", "N", nullptr);
    center()->addObserver(owned, "sel", "N", nullptr);
    // Drops the single reference the test holds and nulls the pointer. The observer survives until
    // its turn because the centre holds the receivers for as long as the delivery lasts.
    owner->action = [&] { FClear(owned); };
    center()->postNotificationName(text("N"), nullptr);
    EXPECT_EQ((Trace{"owner:sel:N", "owned:sel:N"}), seen);
    EXPECT_EQ(nullptr, owned);
    // Once the centre let go, the observer was destroyed and its destructor withdrew its
    // registration, which leaves one.
    EXPECT_EQ(1u, center()->observerCount()); // the owner's registration
    owner->release();
}

TEST_F(NotificationTest, NotificationHoldsACopyOfItsNameAndRetainsTheRest) {
    FMutableString* name = new FMutableString("Name");
    FString* object = new FString("obj");
    FMutableDictionary* info = new FMutableDictionary();
    FNotification* notification = FNotification::notificationWithName(name, object, info);
    // Changes the caller's string after the notification was made; the name must not follow.
    name->appendCString("Changed");
    EXPECT_STREQ("Name", notification->name()->cString());
    EXPECT_EQ(object, notification->object());
    EXPECT_EQ(info, notification->userInfo());
    // One reference from new and one held by the notification.
    EXPECT_EQ(2, object->retainCount());
    EXPECT_EQ(2, info->retainCount());
    EXPECT_STREQ("FNotification", notification->className()->cString());
    drainPool(); // the factory's notification goes, and with it its references
    EXPECT_EQ(1, object->retainCount());
    EXPECT_EQ(1, info->retainCount());
    name->release();
    object->release();
    info->release();
}

TEST_F(NotificationTest, DescriptionShowsNullForMissingParts) {
    FNotification* bare = new FNotification(text("Bare"), nullptr, nullptr);
    char address[32];
    // The description begins with the object's own address, so the expected text has to be built
    // at run time.
    snprintf(address, sizeof(address), "0x%lx", (unsigned long)bare);
    EXPECT_EQ(std::string(address) + " name=Bare, object=<null>, userInfo=<null>\n", bare->description()->cString());

    FString* object = new FString("obj");
    FNotification* full = new FNotification(text("Full"), object, nullptr);
    snprintf(address, sizeof(address), "0x%lx", (unsigned long)full);
    EXPECT_EQ(std::string(address) + " name=Full, object=" + object->description()->cString() +
                  ", userInfo=<null>\n",
              full->description()->cString());

    FNotification* nameless = new FNotification(nullptr, nullptr, nullptr);
    EXPECT_NE(std::string::npos, std::string(nameless->description()->cString()).find(" name=<null>, "));
    // The casts give the list one element type, which the different classes would not yield by
    // themselves.
    for (FObject* o : {(FObject*)bare, (FObject*)full, (FObject*)nameless, (FObject*)object}) o->release();
}

TEST_F(NotificationTest, TheDefaultQueueDeliversThroughTheDefaultCentreInOrderOnePerTurn) {
    FNotificationQueue* queue = FNotificationQueue::defaultQueue();
    EXPECT_STREQ("FNotificationQueue", queue->className()->cString());
    EXPECT_STREQ("FNotificationCenter", center()->className()->cString());
    Trace seen;
    Probe* observer = new Probe("o", &seen);
    // Registered for any name and any object, so the trace shows whatever the queue delivers, in
    // order.
    center()->addObserver(observer, "performNotification", nullptr, nullptr);
    FNotification* a = new FNotification(text("A"), nullptr, nullptr);
    queue->enqueueNotification(a);
    EXPECT_EQ(2, a->retainCount()); // the queue holds it
    queue->enqueueNotificationName("B", nullptr, nullptr);
    EXPECT_TRUE(seen.empty()); // nothing before the loop delivers

    // One turn delivers one notification: A goes out and B stays queued, so the count falls from 2
    // to 1.
    turn();
    EXPECT_EQ((Trace{"o:performNotification:A"}), seen);
    EXPECT_EQ(1u, queue->count());
    EXPECT_EQ(1, a->retainCount()); // removed after its delivery
    turn();
    EXPECT_EQ((Trace{"o:performNotification:A", "o:performNotification:B"}), seen);
    EXPECT_EQ(0u, queue->count());
    a->release();
    observer->release();
}

TEST_F(NotificationTest, NotificationsQueuedDuringADeliveryWaitForLaterTurns) {
    Trace seen;
    ActingObserver* observer = new ActingObserver("o", &seen);
    center()->addObserver(observer, "sel", "First", nullptr);
    center()->addObserver(observer, "sel", "Second", nullptr);
    observer->action = [&] {
        // The action runs after each delivery, so the size check is needed: the trace has one
        // entry after First and two after Second. Without it, Second would queue itself again and
        // the queue would not run empty.
        if (seen.size() == 1) FNotificationQueue::defaultQueue()->enqueueNotificationName("Second", nullptr, nullptr);
    };
    FNotificationQueue::defaultQueue()->enqueueNotificationName("First", nullptr, nullptr);
    turn();
    EXPECT_EQ((Trace{"o:sel:First"}), seen);
    // The notification queued during the delivery is waiting, not delivered within the same turn.
    EXPECT_EQ(1u, FNotificationQueue::defaultQueue()->count());
    turn();
    EXPECT_EQ((Trace{"o:sel:First", "o:sel:Second"}), seen);
    observer->release();
}

namespace {

// Says goodbye from its destructor, before it removes its registrations.
class LeavingObserver : public Probe {
public:
    LeavingObserver(Trace* trace) : Probe("leaving", trace) {}
    // This body runs before the destructor of Probe, which removes the registration. The observer
    // is therefore still registered when it posts, and the centre finds it among the receivers of
    // its own message.
    ~LeavingObserver() override {
        FNotificationCenter::defaultCenter()->postNotificationName(FString::stringWithCString("Bye"), nullptr);
    }
};

} // namespace

// The centre holds each receiver for the delivery; one that is already being destroyed must
// not be taken hold of, or letting go of it again would destroy it a second time.
TEST_F(NotificationTest, AnObserverPostingFromItsDestructorIsNotDestroyedTwice) {
    Trace seen;
    LeavingObserver* observer = new LeavingObserver(&seen);
    center()->addObserver(observer, "sel", "Bye", nullptr);
    // Drops the last reference, so the whole delivery takes place inside the destructor. If the
    // centre retained and released the observer there, the count would reach zero again and start
    // a second destruction.
    observer->release();
    // A single entry shows that the message was delivered, and that the destructor posted it once.
    EXPECT_EQ((Trace{"leaving:sel:Bye"}), seen);
    drainPool();
}
