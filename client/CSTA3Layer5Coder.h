// Conversion of one CSTA layer-5 message between its LAN, V.24 and raw forms.
#pragma once

#include <cstdint>

class FData;
class FMutableData;

// Holds one layer-5 message: loaded once (a V.24 message may come as a series of fragments), then read
// out in any form. A plain class: its owner creates it with new and deletes it.
class CSTA3Layer5Coder {
public:
    CSTA3Layer5Coder();
    ~CSTA3Layer5Coder();
    CSTA3Layer5Coder(const CSTA3Layer5Coder&) = delete;
    CSTA3Layer5Coder& operator=(const CSTA3Layer5Coder&) = delete;

    // Loading: the size of the input on success, 0 on refusal. inV24 answers size + 1 for a fragment
    // that leaves nothing whole to give: taken while a series is assembled, or discarded because
    // it fits no series. A series is only ever continued by its next fragment: whatever else comes
    // (a whole message, a new first fragment, a fragment out of sequence) discards what was
    // assembled, so that no message is ever made of pieces of two. A refused input (no layer-5
    // V.24 message at all) leaves the coder as it was.
    uint32_t inLan(FData* message);
    uint32_t inRaw(FData* payload);
    uint32_t inV24(FData* message);

    bool isInitialised() const; // a whole message is held
    bool isAssembling() const { return _data && _lastFragmentIndex != 0; }
    // Drops the series being assembled, without a line (the caller says why): its payload bytes
    // so far, or 0 when none was being assembled. The coder is Empty again.
    uint32_t discardPartial();
    // Incomplete messages dropped since the last call (a series assembled in part, a fragment that
    // fits no series); the count starts again from 0.
    uint32_t takeDiscarded();
    uint32_t howManyV24Fragments(); // V.24 pieces of the payload; 0 unless a whole message is held

    // Output: new autoreleased messages, or null when there is nothing whole to give.
    FMutableData* outV24(uint32_t index); // the piece sent index-th, from 0
    FMutableData* outLan();
    FMutableData* outRaw();

    // Layout of the layer-5 header.
    static const uint8_t kSystemApplication = 0x26; // byte 0 of every form with a header
    static const uint8_t kWholeMessage = 0x80;      // bit 7 of byte 1: LAN flag, or a whole V.24 message
    static const uint32_t kHeaderSize = 3;
    static const uint32_t kFragmentSize = 247;      // payload bytes in every V.24 piece but the last
    static const uint32_t kMaxFragments = 128;      // the fragment byte counts the rest in 7 bits
    static const uint32_t kMaxV24Payload = kFragmentSize * kMaxFragments; // 31,616 bytes
    static const uint32_t kMaxLanPayload = 0x7FFF;  // 15 length bits

private:
    static bool hasHeader(const char* operation, FData* message); // false with the refusal line
    uint32_t takeFragment(FData* message); // inV24 of a fragment (bit 7 of byte 1 clear)

    FMutableData* _data;        // the payload, or the part assembled so far; owned, null while Empty
    int32_t _lastFragmentIndex; // fragment byte of the last fragment taken while Assembling; else 0
    uint32_t _discarded;        // incomplete messages dropped since the last takeDiscarded
};
