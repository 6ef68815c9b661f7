#include "relay/Link.h"

#include <cstdio>
#include <cstdlib>

#include "client/SccLink.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "runloop/FEvent.h"
#include "runloop/FNotification.h"

LinkInterface::~LinkInterface() {}
LinkOwner::~LinkOwner() {}

Link::Link() : _stopped(false), _peer(nullptr) {}

Link::~Link() {
    if (FNotificationCenter* center = FNotificationCenter::defaultCenterIfAny()) center->removeObserver(this);
}

Link* Link::create(LinkType type, LinkOwner* owner) {
    switch (type) {
    case LINK_CLIENT: return new SccLink(owner);
    case LINK_PBX: return new V24Link(owner);
    }
    fprintf(stderr, "Link::create: unknown link type %d\n", (int)type);
    abort(); // a programming error
}

bool Link::attach(LinkInterface* peer) {
    _peer = peer;
    return true;
}

int Link::forwardToPeer(FData* message) {
    if (!_peer) {
        // Only the PBX link of the playback arrangement has no peer; what it receives goes nowhere.
        logTo(errorLog, "(ASSERTION FAILED) Link::forwardToPeer: no peer, message dropped %s\n",
              message->spacedDescription()->cString());
        return 0;
    }
    return _peer->sendMessage(message);
}

void Link::setTraceLog(FLog*) {}

void Link::processEvent(FEvent* event) {
    if (_stopped) return;
    switch (event->type()) {
    case SOCKET_NOTIFY: processSocketNotify(event); break;
    case TIMER_EVENT: processTimerEvent(event); break;
    case ACCEPT_NOTIFY: processAcceptNotify(event); break;
    case OUTPUT_DONE_NOTIFY: processOutputDone(event); break;
    case PEER_CLOSED_NOTIFY: processPeerClosed(event); break;
    default: logTo(errorLog, "(ASSERTION FAILED) Link::processEvent:Got an unknown  event\n"); break;
    }
}

void Link::performSelector(FString* selector, FObject* argument) {
    if (!_stopped && selector && selector->isEqualToCString("performNotification")) {
        performNotification(static_cast<FNotification*>(argument));
    }
}

void Link::stop() {
    _stopped = true;
}

void Link::reinit() {}
void Link::clientConnected() {}
void Link::clientDisconnected() {}
void Link::processSocketNotify(FEvent*) {}
void Link::processTimerEvent(FEvent*) {}
void Link::processAcceptNotify(FEvent*) {}
void Link::processOutputDone(FEvent*) {}
void Link::processPeerClosed(FEvent*) {}
void Link::performNotification(FNotification*) {}
