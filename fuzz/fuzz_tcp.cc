// Fuzzes the client stream tokenizer.
//
// Input: byte 0 picks the mode (bit 1: a stream of LAN and raw frames built from a recipe;
// otherwise the rest is fed as it is); byte 1 seeds the piece sizes.
//  - Any stream, in any pieces: no crash, every call ends, every message has the shape of its frame,
//    and the messages are those of the stream fed in one read.
//  - A stream of frames gives exactly the frames' messages, fed at once and fed in pieces; a LAN frame
//    longer than 31,616 payload bytes gives none and the frames behind it come through.
#include "client/TCPTokenizer.h"
#include "fuzz/FuzzSupport.h"

using fuzz::Bytes;

namespace {

size_t lanLength(uint8_t byte1, uint8_t byte2) {
    return (byte1 & 0x80) ? ((size_t)(byte1 & 0x7F) << 8 | byte2) : byte2;
}

// Pulls messages until TT_PENDING; each TT_MESSAGE consumes at least two bytes.
void drainMessages(TCPTokenizer* t, size_t buffered, std::vector<Bytes>* got) {
    for (size_t calls = 0;; calls++) {
        FUZZ_CHECK(calls <= buffered + 1);
        int32_t token = t->getNextToken();
        if (token == TCPTokenizer::TT_PENDING) return;
        FUZZ_CHECK(token == TCPTokenizer::TT_MESSAGE);
        FUZZ_CHECK(t->message() != nullptr);
        got->push_back(fuzz::bytesOf(t->message()));
    }
}

std::vector<Bytes> feedPieces(const Bytes& stream, uint32_t seed) {
    TCPTokenizer* t = new TCPTokenizer();
    std::vector<Bytes> got;
    fuzz::Splitter splitter(seed);
    size_t total = 0;
    splitter.split(stream, [&](const uint8_t* bytes, size_t count) {
        t->appendData(fuzz::dataOf(bytes, count));
        total += count;
        drainMessages(t, total, &got);
    });
    t->description();
    t->release();
    return got;
}

std::vector<Bytes> feedAtOnce(const Bytes& stream) {
    TCPTokenizer* t = new TCPTokenizer();
    std::vector<Bytes> got;
    t->appendData(fuzz::dataOf(stream));
    drainMessages(t, stream.size(), &got);
    t->release();
    return got;
}

void anyStream(uint32_t seed, const Bytes& stream) {
    std::vector<Bytes> got = feedPieces(stream, seed);
    FUZZ_CHECK(got == feedAtOnce(stream)); // where the reads begin and end decides nothing
    for (const Bytes& m : got) {
        // A LAN frame is handed on whole, its length 15 bits with the LAN flag in byte 1 and byte 2
        // alone without it; a raw frame's content is at most 255 bytes.
        bool lan = m.size() >= 3 && m[0] == 0x26 && m.size() == 3u + lanLength(m[1], m[2]) &&
                   m.size() <= 3u + TCPTokenizer::kMaxPayload;
        FUZZ_CHECK(lan || m.size() <= 255);
    }
}

void validStream(uint32_t seed, fuzz::Reader& recipe) {
    Bytes stream;
    std::vector<Bytes> expected;
    int longFrames = 0; // frames of more than 2047 payload bytes so far
    for (int frames = 0; frames < 64 && !recipe.empty(); frames++) {
        uint8_t kind = recipe.byte();
        if (kind & 1) {
            // A LAN frame: with the LAN flag in byte 1 its length has 15 bits (now and then more than
            // the tokenizer takes), without it byte 2 alone counts.
            Bytes frame{0x26, recipe.byte(), recipe.byte()};
            if (lanLength(frame[1], frame[2]) > 2047 && longFrames++ >= 1) {
                frame[1] &= 0x87; // one long frame an input at most, so that an input holds many
            }
            size_t length = lanLength(frame[1], frame[2]);
            bool overlong = length > TCPTokenizer::kMaxPayload;
            Bytes payload = recipe.bytes(length);
            frame.insert(frame.end(), payload.begin(), payload.end());
            stream.insert(stream.end(), frame.begin(), frame.end());
            if (!overlong) expected.push_back(frame);
        } else {
            size_t length = recipe.byte();
            Bytes payload = recipe.bytes(length);
            stream.push_back(0x00);
            stream.push_back((uint8_t)length);
            stream.insert(stream.end(), payload.begin(), payload.end());
            expected.push_back(payload);
        }
    }

    FUZZ_CHECK(feedAtOnce(stream) == expected);
    FUZZ_CHECK(feedPieces(stream, seed) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceErrorLog();
    if (size < 2) return 0;
    bool valid = data[0] & 2;
    uint32_t seed = data[1];
    fuzz::Reader reader(data + 2, size - 2);
    if (valid) validStream(seed, reader);
    else anyStream(seed, reader.rest());
    fuzz::endOfInput();
    return 0;
}
