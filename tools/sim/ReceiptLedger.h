// The receiving end's book of one direction's numbered messages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/sim/NumberedMessages.h"

namespace quorvelsim {

// Checks every message a receiver gets against the one it must be and keeps which numbers came:
// each must come once, intact, and after every lower number that comes at all.
class ReceiptLedger {
public:
    // What one received payload was.
    enum Verdict {
        FRESH,     // an intact message not had before, above every number had so far
        REORDERED, // intact and new, but below a number already had
        DUPLICATE, // intact, and had before
        CORRUPTED, // not exactly any message of this direction
    };
    // Number ranges, first and last included.
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

    explicit ReceiptLedger(const NumberedMessages& messages);

    // Takes one received payload (without the layer-5 header); `number` is what it claims (0 none).
    Verdict take(const Bytes& payload, uint64_t& number);

    uint64_t delivered() const { return _delivered; }   // distinct intact messages
    uint64_t duplicated() const { return _duplicated; } // intact repeats
    uint64_t reordered() const { return _reordered; }   // intact but late
    uint64_t corrupted() const { return _corrupted; }   // anything else
    uint64_t highest() const { return _highest; }       // highest number had; 0 none
    bool has(uint64_t number) const { return number < _seen.size() && _seen[number]; }
    const NumberedMessages& messages() const { return _messages; }

    // The numbers had, as "1-532,540-1100" ("-" for none), and back.
    std::string rangesText() const;
    static bool parseRanges(const std::string& text, Ranges& ranges);

private:
    NumberedMessages _messages; // what each number must hold
    std::vector<bool> _seen;    // by number: had
    uint64_t _delivered = 0;    // distinct intact messages
    uint64_t _duplicated = 0;   // intact messages had before
    uint64_t _reordered = 0;    // intact new messages below the highest had
    uint64_t _corrupted = 0;    // payloads that are no message of this direction
    uint64_t _highest = 0;      // highest number had
};

} // namespace quorvelsim
