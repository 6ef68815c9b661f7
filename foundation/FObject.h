// The object model: reference counting, the process-wide autorelease pool and boxed pointers.
#pragma once

#include <cstdint>

class FString;
class FEvent;

// Root of every framework class: counted lifetime, validity marker, printable form.
class FObject {
public:
    FObject();
    virtual ~FObject();

    // Class name as the log lines print it; every subclass answers its own.
    virtual FString* className();
    // Printed form; "{classDescription=...;this=0x...}" unless a class overrides it.
    virtual FString* description();
    // Same class name and equal descriptions; subclasses compare their values.
    virtual bool isEqual(FObject* other);
    // Receives the events the loop dispatches to this object; nothing by default.
    virtual void processEvent(FEvent* event);
    // Receives notifications under a selector text; nothing by default.
    virtual void performSelector(FString* selector, FObject* argument);

    FObject* retain();        // one more owner; returns the object itself
    void release();           // one owner fewer; destroys the object at zero
    FObject* autorelease();   // hands one ownership to the pool, released at the next drain
    void invalidObjectHook(); // reports use of a destroyed object on stderr
    void arpFailureHook();    // reports an autorelease beyond the owned count on stderr

    bool isValid() const;
    int32_t retainCount() const { return _retainCount; }
    int32_t autoreleaseCount() const { return _autoreleaseCount; }

    static const uint32_t kValidMagic = 0x31415926; // marker of a live object
    static const uint32_t kDeadMagic = 0xdeadbeef;  // marker once destruction has begun

private:
    friend class FAutoreleasePool;

    int32_t _retainCount;      // number of owners; 1 right after construction
    int32_t _autoreleaseCount; // pool entries waiting for this object
    uint32_t _magic;           // kValidMagic while alive, kDeadMagic once destroyed
};

// Takes an ownership of an optional object; null stays null.
template <class T>
inline T* FRetain(T* object) {
    if (object) object->retain();
    return object;
}

// Gives up an ownership of an optional object.
inline void FRelease(FObject* object) {
    if (object) object->release();
}

// Object-valued setter: retains the new value before it releases the old one.
template <class T, class U>
inline void FAssign(T*& field, U* value) {
    if (value) value->retain();
    T* old = field;
    field = value;
    if (old) old->release();
}

// Releases an owned field and clears it.
template <class T>
inline void FClear(T*& field) {
    T* old = field;
    field = nullptr;
    if (old) old->release();
}

// One pool entry: stands for one existing ownership of its object.
struct FPoolEntry {
    FObject* object;   // not retained by the entry
    FPoolEntry* next;  // the entry autoreleased after this one
};

// The single process-wide pool of deferred releases, drained between events.
class FAutoreleasePool : public FObject {
public:
    FAutoreleasePool();
    ~FAutoreleasePool() override;

    FString* className() override;
    void addObject(FObject* object);
    void drain();
    uint32_t entryCount() const; // entries waiting; for diagnostics and tests

private:
    FPoolEntry* _head; // first entry, or null
    FPoolEntry* _tail; // last entry, or null
};

extern FAutoreleasePool* currentPool; // the pool autorelease uses; null before and after its life

// Keeps the pool alive from the first compilation unit's static set-up to the last one's exit.
struct FAutoreleasePoolInit {
    FAutoreleasePoolInit();
    ~FAutoreleasePoolInit();
};
static FAutoreleasePoolInit fAutoreleasePoolInit; // one per compilation unit

// Boxes a raw pointer so that it can travel in collections and notifications.
class FVoid : public FObject {
public:
    explicit FVoid(void* pointer);
    ~FVoid() override;
    static FVoid* voidWithPointer(void* pointer); // autoreleased

    void* pointer() const { return _pointer; } // borrowed
    FString* className() override;
    FString* description() override;
    bool isEqual(FObject* other) override;

private:
    void* _pointer; // not owned, never touched
};
