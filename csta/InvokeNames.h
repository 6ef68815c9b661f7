// The operations of one side's outstanding invokes, to name the other side's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "csta/CstaSummary.h"

namespace csta {

// Remembers the operation of each invoke one side sent, by invoke id, so that the returnError (or
// returnResult without data) that answers it, which names no operation, can be shown with it:
// CstaSummary::text(names.answered(summary)). Invokes of operations that are never answered
// (ALWAYS RESPONDS FALSE) are not kept; beyond kMaxPending the oldest is forgotten.
class InvokeNames {
public:
    static constexpr size_t kMaxPending = 256; // invokes remembered at most

    // Keeps an invoke's operation under its id (a later invoke with the same id replaces it).
    void invoked(const CstaSummary& summary);
    // For an answer (returnResult, returnError, reject) with an invoke id: the operation of that
    // invoke, which the answer ends, so it is forgotten; "" when none is known or for anything else.
    std::string answered(const CstaSummary& summary);
    void clear() { _pending.clear(); }
    size_t size() const { return _pending.size(); }

private:
    std::deque<std::pair<int64_t, std::string>> _pending; // invoke id and operation name, oldest first
};

} // namespace csta
