/*
 * Delivers named notifications to registered observers, either at once through a centre or later
 * through a queue that hands them to its centre one per call. A registration ties an observer and
 * a selector to an optional name and object, which narrow down what it receives. The default queue
 * posts to the default centre, and both are made on first use. Posting runs the observers
 * synchronously, in the order of their registration, and they may register, leave or enqueue while
 * it does.
 */
#include "runloop/FNotification.h"

#include "foundation/FArray.h"
#include "foundation/FList.h"
#include "foundation/FString.h"

namespace {
FNotificationCenter* defaultCenterInstance = nullptr; // class-level default centre
FNotificationQueue* defaultQueueInstance = nullptr;   // class-level default queue

// Two null names are equal, but null never equals a real name, so this compares registrations and
// does not treat null as a wildcard.
bool sameName(FString* a, FString* b) {
    if (!a || !b) return a == b;
    return a->isEqualToString(b);
}
}

// The name becomes a string object of its own, while object and user info are shared and retained
// until the notification goes.
FNotification::FNotification(FString* name, FObject* object, FObject* userInfo)
    : _name(name ? new FString(name) : nullptr), _object(FRetain(object)), _userInfo(FRetain(userInfo)) {}

FNotification::~FNotification() {
    FClear(_userInfo);
    FClear(_object);
    FClear(_name);
}

FNotification* FNotification::notificationWithName(FString* name, FObject* object, FObject* userInfo) {
    FNotification* n = new FNotification(name, object, userInfo);
    n->autorelease();
    return n;
}

FString* FNotification::className() {
    return FString::stringWithCString("FNotification");
}

FString* FNotification::description() {
    return FString::stringWithFormat("0x%lx name=%s, object=%s, userInfo=%s\n", (unsigned long)this,
                                     FString::cString(_name),
                                     FString::cString(_object ? _object->description() : nullptr),
                                     FString::cString(_userInfo ? _userInfo->description() : nullptr));
}

// Observer and object are plain pointers that are not retained, so being registered does not keep
// an observer alive: it has to be removed before it goes.
FObserverNotificationNameObject::FObserverNotificationNameObject(FObject* observer, FString* selector, FString* name,
                                                                 FObject* object)
    : _observer(observer), _selector(FRetain(selector)), _name(FRetain(name)), _object(object) {}

FObserverNotificationNameObject::~FObserverNotificationNameObject() {
    FClear(_selector);
    FClear(_name);
}

// Null is taken literally here: removing (observer, null, null) leaves a registration of the same
// observer for the name "A" in place.
bool FObserverNotificationNameObject::matches(FObject* observer, FString* name, FObject* object) {
    return _observer == observer && _object == object && sameName(_name, name);
}

FNotificationCenter::FNotificationCenter() : _observers(new FList()) {}

FNotificationCenter::~FNotificationCenter() {
    FClear(_observers);
}

FNotificationCenter* FNotificationCenter::defaultCenter() {
    if (!defaultCenterInstance) defaultCenterInstance = new FNotificationCenter();
    return defaultCenterInstance;
}

FNotificationCenter* FNotificationCenter::defaultCenterIfAny() {
    return defaultCenterInstance;
}

void FNotificationCenter::releaseDefaultCenter() {
    // A default queue that was made holds a reference of its own, so the centre lives on at least
    // until that queue is released too.
    FClear(defaultCenterInstance);
}

FString* FNotificationCenter::className() {
    return FString::stringWithCString("FNotificationCenter");
}

// Observer, name and object together identify a registration, so adding the same three with
// another selector changes the selector and does not add a second call.
void FNotificationCenter::addObserver(FObject* observer, FString* selector, FString* name, FObject* object) {
    if (!observer || !selector) return;
    removeObserver(observer, name, object); // replaced, and the new one goes to the end
    FObserverNotificationNameObject* registration =
        new FObserverNotificationNameObject(observer, selector, name, object);
    // Gives up the creation reference later, when the pool drains; the list holds its own.
    registration->autorelease();
    _observers->append(registration);
}

void FNotificationCenter::addObserver(FObject* observer, const char* selector, const char* name, FObject* object) {
    addObserver(observer, FString::stringWithCString(selector), name ? FString::stringWithCString(name) : nullptr,
                object);
}

void FNotificationCenter::removeObserver(FObject* observer) {
    FListItem* cursor = _observers->firstItem();
    while (cursor) {
        FListItem* item = cursor;
        // The cursor moves on before the item may be removed, so the walk never continues from a
        // removed item.
        auto* registration = static_cast<FObserverNotificationNameObject*>(_observers->nextObject(&cursor));
        if (registration->observer() == observer) _observers->removeItem(item);
    }
}

void FNotificationCenter::removeObserver(FObject* observer, FString* name, FObject* object) {
    FListItem* cursor = _observers->firstItem();
    while (cursor) {
        FListItem* item = cursor;
        auto* registration = static_cast<FObserverNotificationNameObject*>(_observers->nextObject(&cursor));
        if (registration->matches(observer, name, object)) {
            _observers->removeItem(item);
            // There is at most one match, because addObserver removes the old registration before
            // it appends the new one.
            return;
        }
    }
}

// A notification without a name, or with an empty one, reaches nobody, not even observers
// registered for every name.
void FNotificationCenter::postNotification(FNotification* notification) {
    if (!notification || !notification->name() || notification->name()->length() == 0) return;
    // Collect first: observers that register or leave while handling this notification do not
    // change who receives it.
    FMutableArray* receivers = FMutableArray::mutableArray();
    FListItem* cursor = _observers->firstItem();
    while (cursor) {
        auto* registration = static_cast<FObserverNotificationNameObject*>(_observers->nextObject(&cursor));
        if (registration->name() && !registration->name()->isEqualToString(notification->name())) continue;
        // The object filters only when both sides give one: a registration for object X gets a
        // notification posted for X or for null, but not one posted for Y.
        if (registration->object() && notification->object() && registration->object() != notification->object())
            continue;
        // The array keeps the registration usable for the delivery loop even if an observer called
        // earlier removes it from the list.
        receivers->addObject(registration);
    }
    // Each receiver is held for the delivery: an observer that an earlier observer of the same
    // notification lets go of is still called, and must still be alive when it is. One that is
    // already being destroyed (no owner left, posting from its destructor) is called as it is:
    // holding it would end in destroying it a second time.
    FMutableArray* held = new FMutableArray();
    // This is a separate pass before the first call, since that call may already let go of any
    // later observer.
    for (uint32_t i = 0; i < receivers->count(); i++) {
        FObject* observer = static_cast<FObserverNotificationNameObject*>(receivers->objectAtIndex(i))->observer();
        if (observer->retainCount() > 0) held->addObject(observer);
    }
    // Keeps the notification alive through all the calls, even if an observer gives up another
    // reference to it.
    notification->retain();
    for (uint32_t i = 0; i < receivers->count(); i++) {
        auto* registration = static_cast<FObserverNotificationNameObject*>(receivers->objectAtIndex(i));
        registration->observer()->performSelector(registration->selector(), notification);
    }
    notification->release();
    held->release(); // the observers nobody else holds go now
}

void FNotificationCenter::postNotificationName(FString* name, FObject* object, FObject* userInfo) {
    FNotification* notification = new FNotification(name, object, userInfo);
    postNotification(notification);
    // Delivery is complete when postNotification returns, so the creation reference can go at
    // once.
    notification->release();
}

uint32_t FNotificationCenter::observerCount() const {
    return (uint32_t)_observers->count();
}

FNotificationQueue::FNotificationQueue(FNotificationCenter* center)
    : _center(FRetain(center)), _notifications(new FList()) {}

FNotificationQueue::~FNotificationQueue() {
    // Notifications still waiting are dropped with the list and not posted.
    FClear(_notifications);
    FClear(_center);
}

FNotificationQueue* FNotificationQueue::defaultQueue() {
    if (!defaultQueueInstance) defaultQueueInstance = new FNotificationQueue(FNotificationCenter::defaultCenter());
    return defaultQueueInstance;
}

void FNotificationQueue::releaseDefaultQueue() {
    FClear(defaultQueueInstance);
}

FString* FNotificationQueue::className() {
    return FString::stringWithCString("FNotificationQueue");
}

void FNotificationQueue::enqueueNotification(FNotification* notification) {
    _notifications->append(notification);
}

void FNotificationQueue::enqueueNotificationName(const char* name, FObject* object, FObject* userInfo) {
    // The notification is autoreleased, so after the pool drains it is the list's reference that
    // keeps it until its turn.
    enqueueNotification(FNotification::notificationWithName(FString::stringWithCString(name), object, userInfo));
}

uint32_t FNotificationQueue::count() const {
    return (uint32_t)_notifications->count();
}

// Answers whether a notification was taken from the queue, not whether an observer received it;
// false means the queue was empty.
bool FNotificationQueue::postFirstNotification() {
    FListItem* first = _notifications->firstItem();
    if (!first) return false;
    FNotification* notification = static_cast<FNotification*>(first->object());
    first->retain(); // stays ours to remove, whatever the observers enqueue meanwhile
    // Without a centre the notification is still removed below, so the queue shrinks with each
    // call.
    if (_center) _center->postNotification(notification);
    // Removal comes after delivery, so the list's reference lasts through it and count() still
    // includes this one: with two queued, the observers see 2, and what they enqueue goes behind
    // both.
    _notifications->removeItem(first);
    first->release();
    return true;
}
