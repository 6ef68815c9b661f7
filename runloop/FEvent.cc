/*
 * Builds and tears down the loop's events, which retain their processor and user data so that both
 * last while the event is queued.
 */
#include "runloop/FEvent.h"

#include "foundation/FClock.h"
#include "foundation/FString.h"

FEvent::FEvent() : FEvent(currentTime()) {}

// Type 0 equals TIMER_EVENT, so an event of another kind needs setType before it is posted.
FEvent::FEvent(double timeStamp) : _processor(nullptr), _timeStamp(timeStamp), _type(0), _userData(nullptr) {}

FEvent::~FEvent() {
    FClear(_userData);
    FClear(_processor);
}

FString* FEvent::className() {
    return FString::stringWithCString("FEvent");
}

FString* FEvent::description() {
    return FString::stringWithFormat("<FEvent: type=%d, _userData=0x%lx, timeStamp=%f>", _type,
                                     (unsigned long)_userData, _timeStamp);
}

void FEvent::setProcessor(FObject* processor) {
    FAssign(_processor, processor);
}

void FEvent::setUserData(FObject* userData) {
    FAssign(_userData, userData);
}
