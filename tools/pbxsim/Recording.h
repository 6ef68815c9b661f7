// A recording of relayed traffic in the daemon's record file format, read as request and answers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/sim/Bytes.h"

namespace quorvelsim {

// One client request of a recording and the PBX messages that followed it.
struct Exchange {
    Bytes request;              // the message of the "D " line
    std::vector<Bytes> answers; // the messages of the "U " lines up to the next "D " line, in order
    size_t line;                // number of the "D " line in the file, from 1
};

// The exchanges of a record file. Lines are "D " or "U " followed by lower- or upper-case
// hexadecimal digits (an odd count reads as if a "0" stood in front, as the daemon's playback
// reads it); any other line is skipped. Lines of any length are read.
class Recording {
public:
    // Reads the file. False, with a reason naming the file and the line, when it cannot be read or
    // a "D "/"U " line holds anything but hexadecimal digits.
    bool load(const std::string& path, std::string& error);

    const std::vector<Exchange>& exchanges() const { return _exchanges; }
    const std::string& path() const { return _path; }
    size_t answersBeforeFirstRequest() const { return _orphanAnswers; } // "U " lines no request owns
    size_t skippedLines() const { return _skippedLines; }               // neither "D " nor "U "

private:
    std::string _path;                // the file read
    std::vector<Exchange> _exchanges; // in file order
    size_t _orphanAnswers = 0;        // "U " lines before the first "D " line
    size_t _skippedLines = 0;         // other lines
};

// The V.24 messages that carry one recorded PBX message on the line. A whole message in LAN form
// whose payload exceeds one V.24 fragment (247 bytes) is split into fragments by the daemon's own
// layer-5 coder; anything else (a V.24 message or fragment as the daemon records them, or bytes
// that are no layer-5 message at all) goes out unchanged as one frame.
std::vector<Bytes> v24Pieces(const Bytes& message);

} // namespace quorvelsim
