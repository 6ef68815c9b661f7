// One CSTA client's session as operators see it in Sys.log.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FLogStorm;

// What a session has seen of the client link's counters, and what it lost.
struct SessionFigures {
    uint64_t fromClient; // messages taken from the client's stream
    uint64_t toClient;   // messages handed to the client's connection
    uint64_t lostForClient; // PBX messages taken and never to be delivered whole (partials, no client)
};

// The connect line when a client is taken, and at the session's end (after its restart, or after
// the drain that follows its own disconnect) the disconnect line: the reason, the time, the
// message counts and what was dropped each way. The lines go through a storm guard.
class ClientSession : public FObject {
public:
    ClientSession();
    ~ClientSession() override;

    FString* className() override;

    // The client ("address:port") was taken; the link's counters now.
    void begin(FString* client, const SessionFigures& now);
    // The client has gone; the first reason given is the one logged.
    void gone(const char* reason);
    // Ends the session with the link's counters now, the messages still waiting for the client, and
    // the client messages for the PBX that the reset drops (inFlight of them had their last piece
    // in flight). Returns the messages the session dropped, both ways.
    uint64_t end(const SessionFigures& now, uint32_t unsentToClient, uint32_t forPbx, uint32_t inFlight);

    bool isOpen() const { return _open; }
    bool hasGone() const { return _reason[0] != '\0'; }

private:
    bool _open;            // a client was taken and its session has not ended
    FString* _client;      // "address:port" of the client; retained, or null
    double _startedAt;     // currentTime when the client was taken
    SessionFigures _start; // the link's counters when the client was taken
    char _reason[128];     // why the client went; empty while it is there
    FLogStorm* _storm;     // keeps a storm of connects quiet; owned
};
