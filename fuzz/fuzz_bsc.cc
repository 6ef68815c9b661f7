// Fuzzes both serial frame codecs.
//
// Input: byte 0 picks the variant (bit 0: two-byte checksum) and the mode (bit 1: a stream of valid
// frames built from a recipe; otherwise the rest is fed as it is, behind DLE STX when bit 2 is set,
// so that it opens a frame); byte 1 seeds the piece sizes.
//  - Any stream, in any pieces: no crash, every call ends, only known tokens, the bytes kept between
//    reads never exceed the frame limit, each decoded payload frames and decodes back to itself.
//  - Any stream gives the same tokens and payloads in pieces as in one read; behind the last piece
//    after which the tokenizer was idle, a fresh tokenizer reads the rest to the same tokens.
//  - A stream of valid data and control frames gives exactly the frames' tokens and payloads, fed
//    at once and fed in pieces, and leaves the tokenizer idle; every data frame has the bytes a
//    plain reference encoder gives.
#include "fuzz/FuzzSupport.h"
#include "pbx/BSCTokenizer.h"

using fuzz::Bytes;

namespace {

struct Got {
    int32_t token;
    Bytes message; // payload of a TT_MESSAGE
    bool operator==(const Got& o) const { return token == o.token && message == o.message; }
};

BSCTokenizer* makeTokenizer(bool a6) {
    return a6 ? new A6BSCTokenizer() : new BSCTokenizer();
}

// The data frame for a payload, written out step by step as the line format describes it.
Bytes referenceFrame(bool a6, const Bytes& payload) {
    Bytes body;
    Bytes raw = payload;
    if (a6) raw.insert(raw.begin(), (uint8_t)(payload.size() % 256));
    for (uint8_t b : raw) {
        if (b == 0x10) {
            body.push_back(0x10);
            body.push_back(0x10);
        } else if (a6 && b == 0x11) {
            body.push_back(0x10);
            body.push_back(0x41);
        } else if (a6 && b == 0x13) {
            body.push_back(0x10);
            body.push_back(0x43);
        } else {
            body.push_back(b);
        }
    }
    body.push_back(0x10);
    body.push_back(0x03);
    Bytes frame{0x10, 0x02};
    frame.insert(frame.end(), body.begin(), body.end());
    if (!a6) {
        unsigned sum = 0;
        for (uint8_t b : body) sum += b;
        frame.push_back((uint8_t)sum);
        return frame;
    }
    unsigned r = 0;
    for (uint8_t b : body) r = ((r ^ b) << 1) & 0xFFFF;
    for (uint8_t b : {(uint8_t)(r & 0xFF), (uint8_t)(r >> 8)}) frame.push_back(b == 0x11 ? 0x41 : b == 0x13 ? 0x43 : b);
    return frame;
}

bool knownToken(int32_t token) {
    return token >= BSCTokenizer::TT_ACK1 && token <= BSCTokenizer::TT_PENDING;
}

// Pulls tokens until TT_PENDING; each token other than TT_PENDING consumes at least one byte.
void drainTokens(BSCTokenizer* t, size_t buffered, std::vector<Got>* got) {
    for (size_t calls = 0;; calls++) {
        FUZZ_CHECK(calls <= buffered + 1);
        int32_t token = t->getNextToken();
        FUZZ_CHECK(knownToken(token));
        if (token == BSCTokenizer::TT_PENDING) {
            FUZZ_CHECK(t->bufferedLength() <= BSCTokenizer::kFrameLimit);
            return;
        }
        Got g{token, {}};
        if (token == BSCTokenizer::TT_MESSAGE) {
            FUZZ_CHECK(t->message() != nullptr);
            g.message = fuzz::bytesOf(t->message());
        }
        if (got) got->push_back(g);
    }
}

// Where the tokenizer was last idle between two pieces: the bytes and the tokens before that point.
struct Boundary {
    size_t offset = 0; // 0: never, or only before the first piece
    size_t tokens = 0;
};

void feedPieces(BSCTokenizer* t, const Bytes& stream, uint32_t seed, std::vector<Got>* got, Boundary* idle = nullptr) {
    fuzz::Splitter splitter(seed);
    size_t total = 0;
    splitter.split(stream, [&](const uint8_t* bytes, size_t count) {
        t->appendData(fuzz::dataOf(bytes, count));
        total += count;
        drainTokens(t, total, got);
        if (idle && t->idle() && total < stream.size()) *idle = Boundary{total, got->size()};
    });
}

std::vector<Got> feedAtOnce(bool a6, const Bytes& stream) {
    BSCTokenizer* t = makeTokenizer(a6);
    std::vector<Got> got;
    t->appendData(fuzz::dataOf(stream));
    drainTokens(t, stream.size(), &got);
    t->release();
    return got;
}

void anyStream(bool a6, uint32_t seed, const Bytes& stream) {
    BSCTokenizer* t = makeTokenizer(a6);
    std::vector<Got> got;
    Boundary idle;
    feedPieces(t, stream, seed, &got, &idle);
    t->description();
    t->release();

    // Where the reads begin and end decides nothing; at an idle point nothing of the past is left.
    FUZZ_CHECK(got == feedAtOnce(a6, stream));
    if (idle.offset > 0) {
        std::vector<Got> rest(got.begin() + idle.tokens, got.end());
        FUZZ_CHECK(feedAtOnce(a6, Bytes(stream.begin() + idle.offset, stream.end())) == rest);
    }

    // Whatever was decoded is a payload like any other: framed again it reads back unchanged, unless
    // its escapes make the frame longer than the limit.
    BSCTokenizer* again = makeTokenizer(a6);
    for (const Got& g : got) {
        if (g.token != BSCTokenizer::TT_MESSAGE) continue;
        FData* frame = again->frameMessage(fuzz::dataOf(g.message));
        if (frame->length() > BSCTokenizer::kFrameLimit) continue;
        again->appendData(frame);
        FUZZ_CHECK(again->getNextToken() == BSCTokenizer::TT_MESSAGE);
        FUZZ_CHECK(fuzz::bytesOf(again->message()) == g.message);
        FUZZ_CHECK(again->getNextToken() == BSCTokenizer::TT_PENDING);
    }
    again->release();
}

void validStream(bool a6, uint32_t seed, fuzz::Reader& recipe) {
    BSCTokenizer* framer = makeTokenizer(a6);
    Bytes stream;
    std::vector<Got> expected;
    for (int frames = 0; frames < 64 && !recipe.empty(); frames++) {
        uint8_t kind = recipe.byte();
        Bytes frame;
        Got g{BSCTokenizer::TT_MESSAGE, {}};
        switch (kind % 8) {
        case 0:
        case 1:
        case 2:
        case 3: {
            // Payloads up to 511 bytes: beyond the 250 reserved and past the 8-bit length byte.
            size_t length = recipe.byte() + ((kind & 0x08) ? 256 : 0);
            g.message = recipe.bytes(length);
            frame = fuzz::bytesOf(framer->frameMessage(fuzz::dataOf(g.message)));
            FUZZ_CHECK(frame == referenceFrame(a6, g.message));
            if (frame.size() > BSCTokenizer::kFrameLimit) continue; // refused by design; not a valid frame
            break;
        }
        case 4:
            frame = fuzz::bytesOf(framer->ack0());
            g.token = BSCTokenizer::TT_ACK0;
            break;
        case 5:
            frame = fuzz::bytesOf(framer->ack1());
            g.token = BSCTokenizer::TT_ACK1;
            break;
        case 6:
            frame = fuzz::bytesOf(framer->enq());
            g.token = BSCTokenizer::TT_ENQ;
            break;
        default:
            if (kind & 0x08) {
                frame = fuzz::bytesOf(framer->setupFrame()); // an empty message
            } else {
                frame = fuzz::bytesOf(framer->nak());
                g.token = BSCTokenizer::TT_NAK;
            }
            break;
        }
        stream.insert(stream.end(), frame.begin(), frame.end());
        expected.push_back(g);
    }
    framer->release();

    FUZZ_CHECK(feedAtOnce(a6, stream) == expected);

    BSCTokenizer* pieces = makeTokenizer(a6);
    std::vector<Got> inPieces;
    feedPieces(pieces, stream, seed, &inPieces);
    FUZZ_CHECK(pieces->idle());
    pieces->release();
    FUZZ_CHECK(inPieces == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceErrorLog();
    if (size < 2) return 0;
    bool a6 = data[0] & 1;
    bool valid = data[0] & 2;
    bool opened = data[0] & 4;
    uint32_t seed = data[1];
    fuzz::Reader reader(data + 2, size - 2);
    if (valid) {
        validStream(a6, seed, reader);
    } else {
        Bytes stream = reader.rest();
        if (opened) stream.insert(stream.begin(), {0x10, 0x02});
        anyStream(a6, seed, stream);
    }
    fuzz::endOfInput();
    return 0;
}
