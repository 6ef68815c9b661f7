#include "relay/PlaybackLink.h"

#include <cstdlib>
#include <cstring>

#include "foundation/FData.h"
#include "foundation/FString.h"

PlaybackLink::PlaybackLink(FILE* file) : _peer(nullptr), _file(file), _line(nullptr), _capacity(0) {}

PlaybackLink::~PlaybackLink() {
    free(_line);
}

// Reads one whole line, however long: a recorded message of any size is replayed intact.
bool PlaybackLink::readLine() {
    ssize_t n = getline(&_line, &_capacity, _file);
    if (n < 0) return false;
    if (n > 0 && _line[n - 1] == '\n') _line[n - 1] = 0;
    return true;
}

bool PlaybackLink::attach(LinkInterface* peer) {
    _peer = peer;
    readLine(); // the opening line of the recording
    return true;
}

int PlaybackLink::sendMessage(FData*) {
    int answered = 0;
    while (readLine()) {
        if (strncmp(_line, "D ", 2) == 0) break; // the next request: this answer is complete
        if (strncmp(_line, "U ", 2) != 0) continue;
        forwardToPeer(FData::stringToData(FString::stringWithCString(_line + 2)));
        answered++;
    }
    return answered;
}

int PlaybackLink::forwardToPeer(FData* message) {
    return _peer ? _peer->sendMessage(message) : 0;
}
