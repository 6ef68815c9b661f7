// Fuzzes the CSTA layer-5 coder.
//
// Input: byte 0 picks the mode.
//  - Mode 0, operations: the rest is a list of (operation, length, argument) with arbitrary
//    arguments; results must match the coder's states and a refusal must change nothing.
//  - Mode 1, round trip: bytes 1-2 give a payload length up to 33,000, the rest its content. Every
//    outV24 piece fed to a fresh coder's inV24 rebuilds it; outLan fed to inLan gives it back and the
//    same V.24 pieces; a payload whose length the header cannot hold is refused.
#include "client/CSTA3Layer5Coder.h"
#include "fuzz/FuzzSupport.h"

using fuzz::Bytes;

namespace {

const uint32_t kPiece = CSTA3Layer5Coder::kFragmentSize;

// A LAN message read out must load into a fresh coder and give the same payload.
void checkLan(FData* lan, const Bytes& payload) {
    Bytes bytes = fuzz::bytesOf(lan);
    FUZZ_CHECK(bytes.size() == payload.size() + 3);
    FUZZ_CHECK(bytes[0] == 0x26 && (bytes[1] & 0x80));
    FUZZ_CHECK((((uint32_t)(bytes[1] & 0x7F) << 8) | bytes[2]) == payload.size());
    CSTA3Layer5Coder back;
    FUZZ_CHECK(back.inLan(lan) == bytes.size());
    FUZZ_CHECK(fuzz::bytesOf(back.outRaw()) == payload);
}

void operations(fuzz::Reader& input) {
    CSTA3Layer5Coder coder;
    for (int steps = 0; steps < 256 && !input.empty(); steps++) {
        uint8_t op = input.byte();
        uint8_t length = input.byte();
        bool wasLoaded = coder.isInitialised();
        Bytes before = wasLoaded ? fuzz::bytesOf(coder.outRaw()) : Bytes();
        switch (op % 7) {
        case 0:
        case 1: {
            // V.24 pieces most often, with a proper header half of the time so that fragment series form.
            Bytes message = input.bytes(length);
            if ((op & 0x10) && message.size() >= 3) {
                message[0] = 0x26;
                message[2] = (uint8_t)(message.size() - 3);
            }
            uint32_t size = (uint32_t)message.size();
            uint32_t r = coder.inV24(fuzz::dataOf(message));
            FUZZ_CHECK(r == 0 || r == size || r == size + 1);
            if (r == size && size) FUZZ_CHECK(coder.isInitialised());
            // A fragment taken or dropped: nothing whole is held; one that more follow is a full piece.
            if (r == size + 1) FUZZ_CHECK(!coder.isInitialised() && (!coder.isAssembling() || size == kPiece + 3));
            if (r == 0) FUZZ_CHECK(coder.isInitialised() == wasLoaded);
            break;
        }
        case 2: {
            Bytes message = input.bytes(length);
            uint32_t r = coder.inLan(fuzz::dataOf(message));
            FUZZ_CHECK(r == 0 || r == message.size());
            if (r) FUZZ_CHECK(fuzz::bytesOf(coder.outRaw()) == Bytes(message.begin() + 3, message.end()));
            else FUZZ_CHECK(coder.isInitialised() == wasLoaded);
            break;
        }
        case 3: {
            Bytes payload = input.bytes(length);
            uint32_t r = coder.inRaw(fuzz::dataOf(payload));
            FUZZ_CHECK(r == 0 || r == payload.size());
            break;
        }
        case 4: {
            FMutableData* piece = coder.outV24(length);
            FUZZ_CHECK(!piece || wasLoaded);
            if (piece) {
                Bytes bytes = fuzz::bytesOf(piece);
                FUZZ_CHECK(bytes.size() >= 3 && bytes.size() <= kPiece + 3);
                FUZZ_CHECK(bytes[0] == 0x26 && bytes[2] == bytes.size() - 3);
                FUZZ_CHECK(Bytes(bytes.begin() + 3, bytes.end()) ==
                           Bytes(before.begin() + (size_t)length * kPiece,
                                 before.begin() + (size_t)length * kPiece + (bytes.size() - 3)));
            }
            break;
        }
        case 5: {
            FMutableData* lan = coder.outLan();
            FUZZ_CHECK(!lan == !wasLoaded);
            if (lan) checkLan(lan, before);
            break;
        }
        default: {
            uint32_t pieces = coder.howManyV24Fragments();
            FUZZ_CHECK(pieces == (wasLoaded ? (before.size() + kPiece - 1) / kPiece : 0));
            break;
        }
        }
        // Loading never unloads, and a loaded payload never changes.
        if (wasLoaded) {
            FUZZ_CHECK(coder.isInitialised());
            FUZZ_CHECK(fuzz::bytesOf(coder.outRaw()) == before);
        }
    }
}

void roundTrip(fuzz::Reader& input) {
    size_t length = (((size_t)input.byte() << 8) | input.byte()) % 33001;
    Bytes content = input.rest();
    Bytes payload(length);
    for (size_t i = 0; i < length; i++) payload[i] = content.empty() ? (uint8_t)(i * 13) : content[i % content.size()];

    CSTA3Layer5Coder sender;
    FUZZ_CHECK(sender.inRaw(fuzz::dataOf(payload)) == length);
    uint32_t pieces = sender.howManyV24Fragments();
    FUZZ_CHECK(pieces == (length + kPiece - 1) / kPiece);
    if (pieces > CSTA3Layer5Coder::kMaxFragments) {
        FUZZ_CHECK(sender.outV24(0) == nullptr);
    } else if (pieces > 0) {
        CSTA3Layer5Coder receiver;
        for (uint32_t i = 0; i < pieces; i++) {
            FMutableData* piece = sender.outV24(i);
            FUZZ_CHECK(piece != nullptr);
            // 0x26, the fragments still to follow (0x80 for a whole message), the length, the slice.
            Bytes bytes = fuzz::bytesOf(piece);
            size_t offset = (size_t)i * kPiece;
            size_t count = length - offset < kPiece ? length - offset : kPiece;
            FUZZ_CHECK(bytes.size() == count + 3 && bytes[0] == 0x26 && bytes[2] == count);
            FUZZ_CHECK(bytes[1] == (pieces == 1 ? 0x80 : pieces - 1 - i));
            FUZZ_CHECK(Bytes(bytes.begin() + 3, bytes.end()) ==
                       Bytes(payload.begin() + offset, payload.begin() + offset + count));
            bool last = i + 1 == pieces;
            FUZZ_CHECK(receiver.inV24(piece) == piece->length() + (last ? 0 : 1));
            FUZZ_CHECK(receiver.isInitialised() == last);
        }
        FUZZ_CHECK(sender.outV24(pieces) == nullptr);
        FUZZ_CHECK(fuzz::bytesOf(receiver.outRaw()) == payload);
    }
    FMutableData* lan = sender.outLan();
    if (length > CSTA3Layer5Coder::kMaxLanPayload) {
        FUZZ_CHECK(lan == nullptr);
        return;
    }
    checkLan(lan, payload);
    // A client's LAN message goes to the PBX as the V.24 pieces of its payload: loaded from the LAN
    // form, the coder gives the same pieces as from the payload itself.
    CSTA3Layer5Coder fromLan;
    FUZZ_CHECK(fromLan.inLan(lan) == lan->length());
    FUZZ_CHECK(fromLan.howManyV24Fragments() == pieces);
    for (uint32_t i = 0; i < pieces && pieces <= CSTA3Layer5Coder::kMaxFragments; i++) {
        FUZZ_CHECK(fuzz::bytesOf(fromLan.outV24(i)) == fuzz::bytesOf(sender.outV24(i)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::silenceErrorLog();
    if (size < 1) return 0;
    fuzz::Reader reader(data + 1, size - 1);
    if (data[0] & 1) roundTrip(reader);
    else operations(reader);
    fuzz::endOfInput();
    return 0;
}
