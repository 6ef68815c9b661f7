// A relay chain element that answers each client request from a recording instead of a PBX.
#pragma once

#include <cstdio>

#include "relay/Link.h"

// Answers every message with the "U " lines of the record file up to the next "D " line.
class PlaybackLink : public LinkInterface {
public:
    explicit PlaybackLink(FILE* file);
    ~PlaybackLink() override;

    int sendMessage(FData* message) override; // the message itself goes nowhere
    bool attach(LinkInterface* peer) override; // also consumes the recording's first line
    int forwardToPeer(FData* message) override;

private:
    bool readLine();

    LinkInterface* _peer; // the client link; not owned
    FILE* _file;          // the record file; not owned
    char* _line;          // the line last read, without its newline; owned, grows as needed
    size_t _capacity;     // bytes allocated for _line
};
