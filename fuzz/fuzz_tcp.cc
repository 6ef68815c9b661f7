// Fuzzes the client stream tokenizer.
//
// Input: byte 0 picks the mode (bit 1: a stream of valid LAN and raw frames built from a recipe;
// otherwise the rest is fed as it is); byte 1 seeds the piece sizes.
//  - Any stream, in any pieces: no crash, every call ends, every message has the shape of its frame.
//  - A stream of valid frames gives exactly the frames' messages, fed at once and fed in pieces.
#include "client/TCPTokenizer.h"
#include "fuzz/FuzzSupport.h"

using fuzz::Bytes;

namespace {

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

void anyStream(uint32_t seed, const Bytes& stream) {
    for (const Bytes& m : feedPieces(stream, seed)) {
        // A LAN frame is handed on whole, its length from byte 2; a raw frame's content is at most 255 bytes.
        bool lan = m.size() >= 3 && m[0] == 0x26 && m.size() == 3u + m[2];
        FUZZ_CHECK(lan || m.size() <= 255);
    }
}

void validStream(uint32_t seed, fuzz::Reader& recipe) {
    Bytes stream;
    std::vector<Bytes> expected;
    for (int frames = 0; frames < 64 && !recipe.empty(); frames++) {
        uint8_t kind = recipe.byte();
        if (kind & 1) {
            // A LAN frame: byte 1 is whatever the client put there; only byte 2 gives the length.
            Bytes frame{0x26, recipe.byte()};
            size_t length = recipe.byte();
            frame.push_back((uint8_t)length);
            Bytes payload = recipe.bytes(length);
            frame.insert(frame.end(), payload.begin(), payload.end());
            stream.insert(stream.end(), frame.begin(), frame.end());
            expected.push_back(frame);
        } else {
            size_t length = recipe.byte();
            Bytes payload = recipe.bytes(length);
            stream.push_back(0x00);
            stream.push_back((uint8_t)length);
            stream.insert(stream.end(), payload.begin(), payload.end());
            expected.push_back(payload);
        }
    }

    TCPTokenizer* whole = new TCPTokenizer();
    std::vector<Bytes> atOnce;
    whole->appendData(fuzz::dataOf(stream));
    drainMessages(whole, stream.size(), &atOnce);
    whole->release();
    FUZZ_CHECK(atOnce == expected);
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
