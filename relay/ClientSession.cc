/*
 * Accounts for one client session at a time by difference: begin keeps a snapshot of the link's
 * counters, and end subtracts it from the current ones to get this session's share. Between the
 * two, gone notes why the client left. Outside an open session, gone and end change nothing, so a
 * second end returns 0.
 */
#include "relay/ClientSession.h"

#include <cstdio>

#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FString.h"
#include "runloop/FLogStorm.h"

ClientSession::ClientSession()
    : _open(false), _client(nullptr), _startedAt(0), _start(), _reason(""),
      _storm(new FLogStorm("CSTA client connects and disconnects")) {}

ClientSession::~ClientSession() {
    FClear(_client);
    FClear(_storm);
}

FString* ClientSession::className() {
    return FString::stringWithCString("ClientSession");
}

void ClientSession::begin(FString* client, const SessionFigures& now) {
    FAssign(_client, client);
    _open = true;
    _startedAt = currentTime();
    _start = now;
    _reason[0] = '\0';
    if (_storm->admit()) logTo(sysLog, "Quorvel: CSTA client %s connected\n", FString::cString(_client));
}

void ClientSession::gone(const char* reason) {
    // A reason longer than 127 characters is cut to fit.
    if (_open && !hasGone()) snprintf(_reason, sizeof(_reason), "%s", reason);
}

uint64_t ClientSession::end(const SessionFigures& now, uint32_t unsentToClient, uint32_t forPbx, uint32_t inFlight) {
    if (!_open) return 0;
    _open = false;
    uint64_t handed = now.toClient - _start.toClient;
    // With 10 handed over and 3 still waiting, 7 count as delivered; the comparison keeps the
    // unsigned subtraction from wrapping.
    uint64_t delivered = handed > unsentToClient ? handed - unsentToClient : 0;
    uint64_t forClient = now.lostForClient - _start.lostForClient + unsentToClient;
    if (_storm->admit()) {
        logTo(sysLog,
              "Quorvel: CSTA client %s disconnected: %s; connected for %.1f s, %llu messages from it, %llu to it; "
              "messages dropped: %u for the PBX (%u in flight), %llu for the client\n",
              FString::cString(_client), hasGone() ? _reason : "PBX line restarted", currentTime() - _startedAt,
              (unsigned long long)(now.fromClient - _start.fromClient), (unsigned long long)delivered, forPbx,
              inFlight, (unsigned long long)forClient);
    }
    FClear(_client);
    // The total is returned even when the storm guard held the log line back.
    return forPbx + forClient;
}
