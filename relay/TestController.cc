#include "relay/TestController.h"

#include <cstring>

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
        if (!_recordFile) return false;
        _downRecorder = new RecorderLink(_recordFile, "D ");
        _upRecorder = new RecorderLink(_recordFile, "U ");
        return pbxLink->attach(_upRecorder) && _upRecorder->attach(clientLink) && clientLink->attach(_downRecorder) &&
               _downRecorder->attach(pbxLink);
    case MODE_PLAYBACK:
        _recordFile = fopen(kRecordFile, "r");
        if (!_recordFile) return false;
        _player = new PlaybackLink(_recordFile);
        return clientLink->attach(_player) && _player->attach(clientLink) && pbxLink->attach(nullptr);
    }
    return false;
}
