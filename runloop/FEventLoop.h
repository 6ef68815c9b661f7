// The main loop: a first-in first-out queue of events, one dispatched per turn.
#pragma once

#include <csignal>
#include <cstdint>

#include "foundation/FObject.h"

class FEvent;
class FList;

// Wait modes of pollDescriptors.
enum FPollMode {
    POLL_BLOCK = -1,   // until a descriptor is ready or the first timer is due
    POLL_SHORT = 0,    // at most 10 ms
    POLL_NO_WAIT = 1,  // only look: ready descriptors and due timers post their events
};

// Takes one event per turn and hands it to its processor; the only place where work happens.
class FEventLoop : public FObject {
public:
    FEventLoop();
    ~FEventLoop() override;

    FString* className() override;
    void processEvent(FEvent* event) override; // dispatches one event

    virtual void run(); // returns when the process is to end
    virtual void removeAllFileHandles();
    virtual void waitForEvents();
    virtual void pollDescriptors(int mode);

    void postEvent(FEvent* event); // the queue retains it
    // Queues a new event of that type for the processor about the user data, stamped now or at
    // the time given.
    void postEvent(int32_t type, FObject* processor, FObject* userData);
    void postEvent(int32_t type, FObject* processor, FObject* userData, double timeStamp);
    // Drops every queued event with this processor, type and user data (by identity).
    void removeMatchingEvents(FEvent* pattern);
    void removeMatchingEvents(FObject* processor, int32_t type, FObject* userData);
    FEvent* nextEvent(); // autoreleased, or null
    uint32_t queuedEventCount() const;

    static void requestExit(); // one store: safe in a signal handler
    static bool exitRequested();
    static bool exitEventPosted();
    static bool modulesStopped();
    static void setModulesStopped(bool stopped);
    static void resetExitState(); // for tests that run several loops in one process

protected:
    FList* _events; // queued FEvent objects, oldest first; owned

private:
    static void drainPool();
};
