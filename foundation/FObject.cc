#include "foundation/FObject.h"

// The pool-less autorelease below must abort in every build type.
#undef NDEBUG
#include <assert.h>
#include <cstdio>
#include <cstdlib>

#include "foundation/FString.h"

FAutoreleasePool* currentPool = nullptr;

namespace {
// Compilation units that have set up the pool and not yet torn it down. Zero-initialised
// before any dynamic initialiser runs, so the first unit to count creates the pool.
int poolInitCount = 0;
}

FAutoreleasePoolInit::FAutoreleasePoolInit() {
    if (poolInitCount++ == 0) new FAutoreleasePool(); // becomes currentPool
}

FAutoreleasePoolInit::~FAutoreleasePoolInit() {
    if (--poolInitCount == 0 && currentPool) {
        FAutoreleasePool* pool = currentPool;
        pool->release(); // drains, then clears currentPool
        currentPool = nullptr;
    }
}

FObject::FObject() : _retainCount(1), _autoreleaseCount(0), _magic(kValidMagic) {}

FObject::~FObject() {
    // A volatile store: the compiler may not drop it as a write to a dying object.
    *const_cast<volatile uint32_t*>(&_magic) = kDeadMagic;
}

bool FObject::isValid() const {
    return *const_cast<const volatile uint32_t*>(&_magic) == kValidMagic;
}

FString* FObject::className() {
    if (!isValid()) {
        invalidObjectHook();
        return FString::stringWithCString("invalid FObject");
    }
    return FString::stringWithCString("FObject");
}

FString* FObject::description() {
    if (!isValid()) {
        invalidObjectHook();
        return FString::stringWithFormat("{classDescription=invalidObject;this=0x%lx}", (unsigned long)this);
    }
    return FString::stringWithFormat("{classDescription=%s;this=0x%lx}", className()->cString(),
                                     (unsigned long)this);
}

bool FObject::isEqual(FObject* other) {
    if (!isValid()) {
        invalidObjectHook();
        return false;
    }
    if (!other) return false;
    if (other == this) return true;
    if (!other->className()->isEqualToString(className())) return false;
    return description()->compare(other->description()) == 0;
}

void FObject::processEvent(FEvent*) {}

void FObject::performSelector(FString*, FObject*) {}

FObject* FObject::retain() {
    if (!isValid()) {
        invalidObjectHook();
        return this;
    }
    _retainCount++;
    return this;
}

void FObject::release() {
    if (!isValid()) {
        invalidObjectHook();
        return;
    }
    if (_retainCount > 0) _retainCount--;
    if (_retainCount == 0) delete this;
}

FObject* FObject::autorelease() {
    if (!isValid()) {
        invalidObjectHook();
        return this;
    }
    if (!currentPool) {
        // Autoreleasing before the pool exists or after it was torn down is a programming error.
        __assert_fail("false", "FObject.cc", __LINE__, "FObject* FObject::autorelease()");
    }
    currentPool->addObject(this);
    return this;
}

void FObject::invalidObjectHook() {
    fputs("FATAL ERROR : FObject::invalidObjectHook() called\n", stderr);
}

void FObject::arpFailureHook() {
    fputs("FATAL ERROR : FObject::arpFailureHook() called\n", stderr);
}

FAutoreleasePool::FAutoreleasePool() : _head(nullptr), _tail(nullptr) {
    currentPool = this;
}

FAutoreleasePool::~FAutoreleasePool() {
    drain();
    currentPool = nullptr;
}

FString* FAutoreleasePool::className() {
    return FString::stringWithCString("FAutoreleasePool");
}

void FAutoreleasePool::addObject(FObject* object) {
    if (!object->isValid()) {
        object->invalidObjectHook();
        return;
    }
    object->_autoreleaseCount++;
    if (object->_autoreleaseCount > object->_retainCount) {
        // Never pending more often than owned, so a drain cannot release below zero owners.
        object->_autoreleaseCount--;
        object->arpFailureHook();
        return;
    }
    FPoolEntry* entry = static_cast<FPoolEntry*>(malloc(sizeof(FPoolEntry)));
    entry->object = object;
    entry->next = nullptr;
    if (_tail) _tail->next = entry;
    else _head = entry;
    _tail = entry;
}

void FAutoreleasePool::drain() {
    // Objects autoreleased by destructors during the drain join the same list and are
    // released by this same drain.
    while (_head) {
        FPoolEntry* entry = _head;
        FObject* object = entry->object;
        if (object->isValid()) {
            object->_autoreleaseCount--;
            object->release();
        } else {
            object->invalidObjectHook();
        }
        _head = entry->next; // read after the release, which may have appended
        if (!_head) _tail = nullptr;
        free(entry);
    }
    _head = nullptr;
    _tail = nullptr;
}

uint32_t FAutoreleasePool::entryCount() const {
    uint32_t n = 0;
    for (FPoolEntry* e = _head; e; e = e->next) n++;
    return n;
}

FVoid::FVoid(void* pointer) : _pointer(pointer) {}

FVoid::~FVoid() {
    _pointer = nullptr;
}

FVoid* FVoid::voidWithPointer(void* pointer) {
    FVoid* box = new FVoid(pointer);
    box->autorelease();
    return box;
}

FString* FVoid::className() {
    return FString::stringWithCString("FVoid");
}

FString* FVoid::description() {
    return FString::stringWithFormat("%lx", (unsigned long)_pointer);
}

bool FVoid::isEqual(FObject* other) {
    if (!other) return false;
    if (!other->className()->isEqualToString(className())) return false;
    return static_cast<FVoid*>(other)->_pointer == _pointer;
}
