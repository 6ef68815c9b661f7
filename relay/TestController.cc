/*
 * Wires the PBX link and the client link together directly, through two recorders, or, for
 * playback, with the client facing a player that reads the recorded file. The constructor only
 * picks the mode; connectLinks opens the file and makes the helper links, which this object owns
 * until its destructor. Both recorders write to one file, so the two directions are told apart by
 * their prefix.
 */
#include "relay/TestController.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "config/FLog.h"
#include "relay/Link.h"
#include "relay/PlaybackLink.h"
#include "relay/RecorderLink.h"

const char* const TestController::kRecordFile = "record.txt";

TestController::TestController(const char* mode)
    : _recordFile(nullptr), _mode(MODE_NORMAL), _downRecorder(nullptr), _upRecorder(nullptr), _player(nullptr) {
    if (mode && strcmp(mode, "record") == 0) _mode = MODE_RECORD;
    else if (mode && strcmp(mode, "playback") == 0) _mode = MODE_PLAYBACK;
}

TestController::~TestController() {
    // The recorders and the player were given the file pointer, so they go before it is closed.
    delete _downRecorder;
    delete _upRecorder;
    delete _player;
    if (_recordFile) {
        fflush(_recordFile);
        fclose(_recordFile);
    }
}

bool TestController::connectLinks(Link* pbxLink, Link* clientLink) {
    switch (_mode) {
    case MODE_NORMAL:
        return pbxLink->attach(clientLink) && clientLink->attach(pbxLink);
    case MODE_RECORD:
        _recordFile = fopen(kRecordFile, "w");
        if (!_recordFile) return recordFileFailed("record");
        _downRecorder = new RecorderLink(_recordFile, "D ");
        _upRecorder = new RecorderLink(_recordFile, "U ");
        // PBX to client passes the up recorder, client to PBX the down recorder; the first attach
        // that fails skips the rest.
        return pbxLink->attach(_upRecorder) && _upRecorder->attach(clientLink) && clientLink->attach(_downRecorder) &&
               _downRecorder->attach(pbxLink);
    case MODE_PLAYBACK:
        _recordFile = fopen(kRecordFile, "r");
        if (!_recordFile) return recordFileFailed("playback");
        _player = new PlaybackLink(_recordFile);
        return clientLink->attach(_player) && _player->attach(clientLink) && pbxLink->attach(nullptr);
    }
    return false;
}

bool TestController::recordFileFailed(const char* mode) {
    // Saved first, because getcwd may overwrite errno.
    int error = errno;
    // The file is looked for in the working directory: the line names where that was.
    char directory[4096];
    if (!getcwd(directory, sizeof(directory))) strcpy(directory, ".");
    logTo(sysLog, "(ERR0028)Quorvel: Could not open %s/%s for %s: %d = %s\n", directory, kRecordFile, mode, error,
          strerror(error));
    return false;
}
