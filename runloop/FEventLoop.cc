#include "runloop/FEventLoop.h"

#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FList.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FLoopHost.h"
#include "runloop/FNotification.h"

namespace {
volatile sig_atomic_t exitRequestedFlag = 0; // set by requestExit, possibly from a signal handler
bool exitEventPostedFlag = false;            // the exit event was queued; once per process
bool modulesStoppedFlag = false;             // the module host has stopped every module
uint32_t eventsSinceNotification = 0;        // events handed out since the last queued notification
}

FEventLoop::FEventLoop() : _events(new FList()) {}

FEventLoop::~FEventLoop() {
    FClear(_events);
}

FString* FEventLoop::className() {
    return FString::stringWithCString("FEventLoop");
}

void FEventLoop::requestExit() {
    exitRequestedFlag = 1;
}

bool FEventLoop::exitRequested() {
    return exitRequestedFlag != 0;
}

bool FEventLoop::exitEventPosted() {
    return exitEventPostedFlag;
}

bool FEventLoop::modulesStopped() {
    return modulesStoppedFlag;
}

void FEventLoop::setModulesStopped(bool stopped) {
    modulesStoppedFlag = stopped;
}

void FEventLoop::resetExitState() {
    exitRequestedFlag = 0;
    exitEventPostedFlag = false;
    modulesStoppedFlag = false;
    eventsSinceNotification = 0;
}

void FEventLoop::drainPool() {
    if (currentPool) currentPool->drain();
}

void FEventLoop::run() {
    for (;;) {
        // The host's work between turns (the lines and actions of signals the last wait
        // reported) runs here, where allocating and writing files is safe.
        if (FLoopHost* host = FLoopHost::current()) host->beginTurn();
        FEvent* event = nextEvent();
        if (!event) {
            drainPool();
            continue;
        }
        if (exitRequested() && modulesStopped()) {
            drainPool();
            return;
        }
        processEvent(event);
        drainPool();
        if (exitRequested() && modulesStopped()) return;
    }
}

void FEventLoop::removeAllFileHandles() {}

void FEventLoop::waitForEvents() {}

void FEventLoop::pollDescriptors(int) {}

void FEventLoop::postEvent(FEvent* event) {
    _events->append(event);
}

void FEventLoop::postEvent(int32_t type, FObject* processor, FObject* userData) {
    postEvent(type, processor, userData, currentTime());
}

void FEventLoop::postEvent(int32_t type, FObject* processor, FObject* userData, double timeStamp) {
    FEvent* event = new FEvent(timeStamp);
    event->setType(type);
    event->setProcessor(processor);
    event->setUserData(userData);
    postEvent(event);
    event->release(); // the queue holds it
}

void FEventLoop::removeMatchingEvents(FEvent* pattern) {
    if (pattern) removeMatchingEvents(pattern->processor(), pattern->type(), pattern->userData());
}

void FEventLoop::removeMatchingEvents(FObject* processor, int32_t type, FObject* userData) {
    // While the loop is destroyed its queue is already gone: a timer that only its queued fire
    // event kept alive stops itself from its destructor and finds nothing left to remove.
    if (!_events) return;
    FListItem* cursor = _events->firstItem();
    while (cursor) {
        FListItem* item = cursor;
        FEvent* event = static_cast<FEvent*>(_events->nextObject(&cursor));
        if (event->processor() == processor && event->type() == type && event->userData() == userData) {
            _events->removeItem(item);
        }
    }
}

uint32_t FEventLoop::queuedEventCount() const {
    return (uint32_t)_events->count();
}

FEvent* FEventLoop::nextEvent() {
    FNotificationQueue* queue = FNotificationQueue::defaultQueue();
    if (_events->count() == 0 && queue->count() == 0 && !exitRequested()) waitForEvents();

    FEvent* event = nullptr;
    if (_events->count() > 0) {
        event = static_cast<FEvent*>(_events->firstObject());
        event->retain();
        event->autorelease();
        _events->removeItem(_events->firstItem());
        eventsSinceNotification++;
    }

    if (queue->count() > 0 && (!event || eventsSinceNotification > 1 || queue->count() > 3)) {
        queue->postFirstNotification(); // reaches its observers before this turn's event
        eventsSinceNotification = 0;
    }

    if (exitRequested() && !exitEventPostedFlag) {
        exitEventPostedFlag = true;
        FLoopHost* host = FLoopHost::current();
        postEvent(EXIT_EVENT, host ? host->exitEventProcessor() : nullptr, nullptr);
    }

    // A turn without an event lets ready descriptors and due timers post theirs, waiting at most
    // 10 ms. A turn that took an event does not look before dispatching it: the wait that posted
    // it reported every descriptor ready at that moment, and what becomes ready later is
    // reported by the next wait, which comes as soon as the queue is empty.
    if (!event && _events->count() == 0) pollDescriptors(POLL_SHORT);
    return event;
}

void FEventLoop::processEvent(FEvent* event) {
    FLoopHost* host = FLoopHost::current();
    if (event->type() == EXIT_EVENT) {
        if (host) host->requestShutdown();
        return;
    }
    if (host) host->willProcessEvent(event);
    if (event->processor()) {
        event->processor()->processEvent(event);
    } else {
        logTo(errorLog, "(ASSERTION FAILED)FEventLoop::processEvent: Event has no processor (0x%lx)\n",
              (unsigned long)event);
    }
    if (host) host->didProcessEvent(event);
}
