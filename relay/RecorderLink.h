// A relay chain element that writes every message it passes on to the record file.
#pragma once

#include <cstdio>

#include "relay/Link.h"

// Writes "<prefix><hex>\n" for each message, flushed at once, then hands the message on.
class RecorderLink : public LinkInterface {
public:
    RecorderLink(FILE* file, const char* prefix);

    int sendMessage(FData* message) override;
    bool attach(LinkInterface* peer) override;
    int forwardToPeer(FData* message) override;

private:
    LinkInterface* _peer; // where messages go on; not owned
    FILE* _file;          // the record file; not owned
    const char* _prefix;  // "U " or "D "; a constant, not owned
};
