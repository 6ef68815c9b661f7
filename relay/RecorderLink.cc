/*
 * Copies each passing message to the record file as a line of hex before the peer gets it.
 */
#include "relay/RecorderLink.h"

#include "foundation/FData.h"
#include "foundation/FString.h"

RecorderLink::RecorderLink(FILE* file, const char* prefix) : _peer(nullptr), _file(file), _prefix(prefix) {}

bool RecorderLink::attach(LinkInterface* peer) {
    _peer = peer;
    return true;
}

int RecorderLink::sendMessage(FData* message) {
    fprintf(_file, "%s%s\n", _prefix, message->hexString()->cString());
    fflush(_file); // a recording survives a crash of the daemon line by line
    return forwardToPeer(message);
}

int RecorderLink::forwardToPeer(FData* message) {
    // Until attach supplies a peer, messages are still recorded, but the sender gets 0.
    return _peer ? _peer->sendMessage(message) : 0;
}
