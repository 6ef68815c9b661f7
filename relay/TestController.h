// Pairs the two links for normal relaying, for recording into "record.txt", or for playback from it.
#pragma once

#include <cstdio>

class Link;
class PlaybackLink;
class RecorderLink;

// The record and playback arrangement chosen by the setting "moduleTestCfg".
class TestController {
public:
    enum Mode {
        MODE_NORMAL = 0,   // PBX link and client link paired directly
        MODE_RECORD = 1,   // both directions pass a recorder writing "record.txt"
        MODE_PLAYBACK = 2, // the client is answered from "record.txt"; the PBX link has no peer
    };

    explicit TestController(const char* mode); // "record", "playback", anything else normal
    ~TestController();
    TestController(const TestController&) = delete;
    TestController& operator=(const TestController&) = delete;

    bool connectLinks(Link* pbxLink, Link* clientLink); // false: the pairing failed
    Mode mode() const { return _mode; }

    static const char* const kRecordFile; // "record.txt" in the working directory

private:
    bool recordFileFailed(const char* mode); // the ERR0028 line naming the file; false
    FILE* _recordFile;            // open in record and playback mode; owned
    Mode _mode;                   // from the constructor's text
    RecorderLink* _downRecorder;  // record mode: "D " lines, client to PBX; owned
    RecorderLink* _upRecorder;    // record mode: "U " lines, PBX to client; owned
    PlaybackLink* _player;        // playback mode; owned
};
