#include "tools/sim/NoiseMaker.h"

#include "foundation/FData.h"
#include "pbx/BSCTokenizer.h"
#include "tools/sim/ChaosRandom.h"

namespace quorvelsim {

namespace {
// Draws before giving up on a burst; nearly every first draw passes.
const int kAttempts = 32;
// Bytes that start no frame, for the first byte of a burst: the look of a frame's inside.
const uint8_t kOpeners[] = {0x02, 0x03, 0x05, 0x30, 0x31, 0x41, 0x43, 0x11, 0x13, 0x26, 0x80, 0x00, 0xff};
// The bytes of control frames and escapes, for the body of a burst.
const uint8_t kControl[] = {0x10, 0x02, 0x03, 0x05, 0x15, 0x30, 0x31, 0x11, 0x13, 0x41, 0x43};

// How a burst's body is filled.
enum NoiseStyle { DLE_RICH, STX_RICH, PLAIN, kNoiseStyles };

BSCTokenizer* newTokenizer(PbxLine::Variant variant) {
    return variant == PbxLine::ONE_BYTE_SUM ? new BSCTokenizer() : new A6BSCTokenizer();
}

uint8_t anyButDle(ChaosRandom& random) {
    uint8_t byte = (uint8_t)random.next();
    return byte == BSCTokenizer::DLE ? 0x20 : byte;
}
}

NoiseMaker::NoiseMaker(PbxLine::Variant variant) : _variant(variant) {}

Bytes NoiseMaker::burst(ChaosRandom& random, uint32_t& badFrames) const {
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        Bytes bytes = candidate(random);
        if (harmless(bytes, badFrames)) return bytes;
    }
    badFrames = 0;
    return Bytes();
}

Bytes NoiseMaker::candidate(ChaosRandom& random) const {
    Bytes bytes(1, (char)kOpeners[random.below(sizeof(kOpeners))]);
    NoiseStyle style = (NoiseStyle)random.below(kNoiseStyles);
    size_t length = random.below(64);
    for (size_t i = 0; i < length; i++) {
        uint64_t draw = random.below(100);
        switch (style) {
        case DLE_RICH:
            bytes += draw < 50 ? '\x10' : (char)kControl[random.below(sizeof(kControl))];
            break;
        case STX_RICH:
            if (draw < 25) bytes += "\x10\x02";
            else if (draw < 55) bytes += '\x02';
            else if (draw < 70) bytes += '\x03';
            else bytes += (char)kControl[random.below(sizeof(kControl))];
            break;
        default: bytes += (char)random.next(); break;
        }
        if (random.chance(0.03)) bytes += closingFrame(random); // a bad frame in the middle
    }
    // Two bytes that are no DLE: whatever the body left open (a DLE, a checksum to come), the DLE
    // STX behind them starts the closing frame.
    bytes += (char)anyButDle(random);
    bytes += (char)anyButDle(random);
    return bytes + closingFrame(random);
}

Bytes NoiseMaker::closingFrame(ChaosRandom& random) const {
    Bytes payload;
    size_t length = random.between(1, 12);
    for (size_t i = 0; i < length; i++) payload += (char)anyButDle(random);
    BSCTokenizer* codec = newTokenizer(_variant);
    FData* framed = codec->frameMessage(FData::dataWithBytes(payload.data(), (uint32_t)payload.size()));
    Bytes frame(reinterpret_cast<const char*>(framed->bytes()), framed->length());
    codec->release();
    // One-byte sum: the last byte; two-byte sum: its low byte, always even when right.
    size_t at = _variant == PbxLine::ONE_BYTE_SUM ? frame.size() - 1 : frame.size() - 2;
    frame[at] = (char)(frame[at] ^ 0x01);
    return frame;
}

bool NoiseMaker::harmless(const Bytes& bytes, uint32_t& badFrames) const {
    badFrames = 0;
    BSCTokenizer* codec = newTokenizer(_variant);
    codec->appendData(FData::dataWithBytes(bytes.data(), (uint32_t)bytes.size()));
    bool acted = false;
    for (int32_t token; (token = codec->getNextToken()) != BSCTokenizer::TT_PENDING;) {
        if (token == BSCTokenizer::TT_NAKMESSAGE) badFrames++;
        else acted = true; // a frame, an acknowledgement, an enquiry or a NAK the daemon would act on
    }
    bool clean = !acted && codec->idle();
    codec->release();
    return clean;
}

} // namespace quorvelsim
