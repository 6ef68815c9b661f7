// What the loop, its timers and its descriptors need from the program around them. The
// application frame implements it and installs itself; a test can install a small one of its own.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FEvent;
class FEventLoop;
class FTimerQueue;

// Counts and times the work of one object (a file handle's writes); the host decides what is kept.
class FStatistics : public FObject {
public:
    virtual void countMessage() = 0;                // one message handled
    virtual void enterSection(uint32_t index) = 0;  // a timed section starts
    virtual void leaveSection(uint32_t index) = 0;  // and ends
    virtual void writeReport() = 0;                 // the figures so far, once the object goes
};

// The program that runs the loop: where events go, when timers are due, what frames a turn and an
// event, and what the exit event does.
class FLoopHost {
public:
    virtual FEventLoop* eventLoop() const = 0;   // borrowed: sockets, handles and timers post here
    virtual FTimerQueue* timerQueue() const = 0; // borrowed, or null: the wait ends with its first timer
    virtual FObject* exitEventProcessor() = 0;   // borrowed: the processor recorded in the exit event
    virtual void requestShutdown() = 0;          // the work of the exit event
    virtual void willProcessEvent(FEvent* event) = 0; // before each dispatched event but the exit event
    virtual void didProcessEvent(FEvent* event) = 0;  // after it
    virtual void beginTurn() = 0;                // at the start of every turn, before the next event is taken
    // New statistics for an object of that name with that many timed sections; the caller owns
    // the result (release it), which may be null when the host keeps none.
    virtual FStatistics* newStatistics(const char* name, uint32_t sectionCount) = 0;

    static FLoopHost* current();               // the installed host, or null
    static void install(FLoopHost* host);      // replaces any host installed before
    static void uninstall(FLoopHost* host);    // only when it is the one installed
    static FEventLoop* currentLoop();          // the installed host's loop, or null
    static FTimerQueue* currentTimerQueue();   // the installed host's timer queue, or null

protected:
    ~FLoopHost() = default; // a host is owned as what it is, never through this interface
};
