// Named notifications, delivered at once by the centre or later, one per turn, by the queue.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FList;

// A notification: a name, the object it is about, and optional user information.
class FNotification : public FObject {
public:
    FNotification(FString* name, FObject* object, FObject* userInfo);
    ~FNotification() override;

    static FNotification* notificationWithName(FString* name, FObject* object, FObject* userInfo); // autoreleased

    FString* className() override;
    FString* description() override;

    FString* name() const { return _name; }         // borrowed
    FObject* object() const { return _object; }     // borrowed
    FObject* userInfo() const { return _userInfo; } // borrowed

private:
    FString* _name;     // a copy of the name given; owned
    FObject* _object;   // what the notification is about; retained, or null
    FObject* _userInfo; // additional information; retained, or null
};

// One observer registration.
class FObserverNotificationNameObject : public FObject {
public:
    FObserverNotificationNameObject(FObject* observer, FString* selector, FString* name, FObject* object);
    ~FObserverNotificationNameObject() override;

    FObject* observer() const { return _observer; }
    FString* selector() const { return _selector; }
    FString* name() const { return _name; }
    FObject* object() const { return _object; }
    bool matches(FObject* observer, FString* name, FObject* object); // same observer, object and name

private:
    FObject* _observer; // the object to call; not retained
    FString* _selector; // text handed to performSelector; retained
    FString* _name;     // the name observed, or null for every name; retained
    FObject* _object;   // compared by identity; null observes any object; not retained
};

// Delivers notifications to the observers registered for them.
class FNotificationCenter : public FObject {
public:
    FNotificationCenter();
    ~FNotificationCenter() override;

    static FNotificationCenter* defaultCenter(); // created on first call
    static FNotificationCenter* defaultCenterIfAny(); // null when there is none (yet, or any more)
    static void releaseDefaultCenter();          // the application frame ends it

    FString* className() override;

    void addObserver(FObject* observer, FString* selector, FString* name, FObject* object);
    void addObserver(FObject* observer, const char* selector, const char* name, FObject* object);
    void removeObserver(FObject* observer);
    void removeObserver(FObject* observer, FString* name, FObject* object);
    void postNotification(FNotification* notification);
    void postNotificationName(FString* name, FObject* object, FObject* userInfo = nullptr);
    uint32_t observerCount() const;

private:
    FList* _observers; // registrations in registration order; owned
};

// Notifications waiting to be delivered by the loop, first in first out.
class FNotificationQueue : public FObject {
public:
    explicit FNotificationQueue(FNotificationCenter* center);
    ~FNotificationQueue() override;

    static FNotificationQueue* defaultQueue(); // created on first call, with the default centre
    static void releaseDefaultQueue();         // the application frame ends it

    FString* className() override;

    void enqueueNotification(FNotification* notification); // retains
    void enqueueNotificationName(const char* name, FObject* object, FObject* userInfo);
    uint32_t count() const;
    // Delivers the first queued notification through the centre, then removes it.
    bool postFirstNotification();

private:
    FNotificationCenter* _center; // where queued notifications are delivered; retained
    FList* _notifications;        // FNotification objects, oldest first; owned
};
