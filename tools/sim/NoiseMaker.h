// Noise bursts for the serial line that the link procedure must survive without a trace.
#pragma once

#include <cstdint>

#include "tools/sim/Bytes.h"
#include "tools/sim/PbxLine.h"

namespace quorvelsim {

class ChaosRandom;

// Makes line noise that the daemon must drop without acting on it. A burst begins with a byte that
// starts no frame (the daemon hunts for the next frame start from there), is rich in DLE and STX
// and in the bytes of acknowledgements, and ends with a frame of its own whose checksum is wrong,
// so that the line is back at a frame boundary behind it. Each burst is proved with the daemon's own
// codec, fed exactly these bytes from a boundary: it yields no data frame, acknowledgement, enquiry
// or NAK, and ends idle. The frames with a wrong checksum in it are counted: the daemon answers
// each with one NAK.
class NoiseMaker {
public:
    explicit NoiseMaker(PbxLine::Variant variant);

    // A burst drawn from the source, and in `badFrames` the NAKs it will draw; empty when no draw
    // passed the proof (then nothing is to be sent).
    Bytes burst(ChaosRandom& random, uint32_t& badFrames) const;
    // True when the bytes, fed to the daemon's codec at a boundary, yield only frames with a wrong
    // checksum (counted in `badFrames`) and leave it idle.
    bool harmless(const Bytes& bytes, uint32_t& badFrames) const;

private:
    Bytes candidate(ChaosRandom& random) const;
    Bytes closingFrame(ChaosRandom& random) const; // a short frame with a wrong checksum

    PbxLine::Variant _variant; // frame format of the line
};

} // namespace quorvelsim
