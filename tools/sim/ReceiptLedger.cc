/*
 * Sorts each received payload into one of four verdicts and keeps a bitmap of the numbers seen,
 * which can be written out as text ranges. Only an intact payload reaches the bitmap, so a damaged
 * one never marks its number as had.
 */
#include "tools/sim/ReceiptLedger.h"

#include <cstdlib>

namespace quorvelsim {

ReceiptLedger::ReceiptLedger(const NumberedMessages& messages) : _messages(messages) {}

ReceiptLedger::Verdict ReceiptLedger::take(const Bytes& payload, uint64_t& number) {
    if (!_messages.intact(payload, number)) {
        _corrupted++;
        return CORRUPTED;
    }
    if (has(number)) {
        _duplicated++;
        return DUPLICATE;
    }
    // Grows by half as much again plus 1024, so that resizing stays rare: number 1 makes 1025
    // entries, number 1025 makes 2561.
    if (_seen.size() <= number) _seen.resize(number + number / 2 + 1024, false);
    _seen[number] = true;
    _delivered++;
    if (number < _highest) {
        _reordered++;
        return REORDERED;
    }
    _highest = number;
    return FRESH;
}

std::string ReceiptLedger::rangesText() const {
    std::string text;
    for (uint64_t n = 1; n <= _highest; n++) {
        if (!has(n)) continue;
        uint64_t last = n;
        while (last + 1 <= _highest && has(last + 1)) last++;
        if (!text.empty()) text += ",";
        text += std::to_string(n) + "-" + std::to_string(last);
        // The loop's own step then passes the gap: 1, 2, 3 and 5 give "1-3,5-5".
        n = last;
    }
    return text.empty() ? "-" : text;
}

// On false, ranges may hold those parsed before the error.
bool ReceiptLedger::parseRanges(const std::string& text, Ranges& ranges) {
    ranges.clear();
    if (text == "-") return true;
    const char* at = text.c_str();
    while (*at) {
        char* end = nullptr;
        uint64_t first = strtoull(at, &end, 10);
        if (end == at || *end != '-') return false;
        at = end + 1;
        uint64_t last = strtoull(at, &end, 10);
        if (end == at || last < first) return false;
        ranges.emplace_back(first, last);
        at = end;
        if (*at == ',') at++;
        else if (*at) return false;
    }
    return true;
}

} // namespace quorvelsim
