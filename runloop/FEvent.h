// Events: the unit of work the loop dispatches to a processor.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

// Event types of the system.
enum FEventType {
    TIMER_EVENT = 0,       // a timer is due; user data is the timer
    SOCKET_NOTIFY = 1400,  // data to read, or a read completed
    ACCEPT_NOTIFY = 1401,  // a connection is waiting on a listening socket, or was accepted
    CONNECT_NOTIFY = 1402, // a connection attempt finished
    OUTPUT_DONE_NOTIFY = 1404, // a socket wrote the last of the output that had to wait; user data the socket
    PEER_CLOSED_NOTIFY = 1405, // the peer ended a connection that is not being read; user data the socket
    EXIT_EVENT = 1700,     // the process is to shut down
};

// One event: who handles it, when it was made, what kind, and what it is about.
class FEvent : public FObject {
public:
    FEvent();                          // time stamp = now
    explicit FEvent(double timeStamp); // time stamp given
    ~FEvent() override;

    FString* className() override;
    FString* description() override;

    void setType(int32_t type) { _type = type; }
    int32_t type() const { return _type; }
    void setProcessor(FObject* processor); // retains
    FObject* processor() const { return _processor; } // borrowed
    void setUserData(FObject* userData);   // retains
    FObject* userData() const { return _userData; }   // borrowed
    double timeStamp() const { return _timeStamp; }

private:
    FObject* _processor; // receives processEvent; retained, or null
    double _timeStamp;   // seconds since 2001-01-01 00:00:00 UTC
    int32_t _type;       // one of FEventType
    FObject* _userData;  // what the event is about; retained, or null
};
