/*
 * Gives both ends of the relay their common behaviour: events are sorted by type to hooks that a
 * concrete link overrides, and received messages go to the attached peer. For input, readSocket()
 * classifies one read and takeTokens() feeds the bytes to the link's own takeToken(). The _stopped
 * flag gates events and notifications alike. A peer must be attached before messages are
 * forwarded, or they are logged and dropped.
 */
#include "relay/Link.h"

#include <cstdio>
#include <cstdlib>

#include "client/SccLink.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "relay/StreamTokenizer.h"
#include "runloop/FEvent.h"
#include "runloop/FNotification.h"
#include "runloop/FSocket.h"

LinkInterface::~LinkInterface() {}
LinkOwner::~LinkOwner() {}

// Empty rather than pure, so an owner that observes nothing need not define it.
void LinkOwner::messageRelayed(bool, FData*) {}

Link::Link() : _stopped(false), _peer(nullptr) {}

// Without this the notification center could still call a destroyed link.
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

// Sets one direction only; the peer needs its own attach() call to send back.
bool Link::attach(LinkInterface* peer) {
    _peer = peer;
    return true;
}

int Link::forwardToPeer(FData* message) {
    if (!_peer) {
        // Only the PBX link of the playback arrangement has no peer; what it receives goes nowhere.
        logTo(errorLog, "(ASSERTION FAILED) Link::forwardToPeer: no peer, message dropped %s\n",
              message->spacedDescription()->cString());
        // Zero tells the caller the message was not taken, as sendMessage() would.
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

// Selectors other than this one are ignored. The cast is unchecked, so the argument must be an
// FNotification.
void Link::performSelector(FString* selector, FObject* argument) {
    if (!_stopped && selector && selector->isEqualToCString("performNotification")) {
        performNotification(static_cast<FNotification*>(argument));
    }
}

void Link::stop() {
    _stopped = true;
}

Link::ReadResult Link::readSocket(FSocket* socket, FSocket* own, FMutableData* buffer, int max) {
    buffer->setLength(0);
    // Reads before checking the owner, so a foreign socket's bytes are consumed and the caller
    // must ignore the buffer on READ_FOREIGN. Zero means the end here, and a negative count only
    // means no data yet.
    int n = socket->read(buffer, max);
    if (socket != own) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent:Got SOCKET_NOTIFY for unknown fd %s\n",
              socket->description()->cString());
        return READ_FOREIGN;
    }
    if (n < 0) return READ_NOTHING;
    return n == 0 ? READ_END : READ_BYTES;
}

bool Link::takeTokens(StreamTokenizer* tokenizer, FData* bytes, FLog* trace, const char* traceLine) {
    tokenizer->appendData(bytes);
    // Nothing here tests for the end of input: the loop runs until takesTokens() refuses or
    // takeToken() answers something other than TOKEN_NEXT. Only TOKENS_FAILED gives false.
    while (takesTokens()) {
        int32_t token = tokenizer->getNextToken();
        if (logEnabled(trace)) logTo(trace, traceLine, tokenizer->tokenName(token)->cString());
        TokenStep step = takeToken(token);
        if (step != TOKEN_NEXT) return step == TOKENS_DONE;
    }
    return true;
}

bool Link::takesTokens() {
    return true;
}

// With this default, takeTokens() takes a single token and succeeds.
Link::TokenStep Link::takeToken(int32_t) {
    return TOKENS_DONE;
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
