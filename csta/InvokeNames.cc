/*
 * Pairs answers with invokes by id: invoked() queues an operation name and answered() takes it
 * out, so a second answer to the same id gets an empty string. Entries stay in arrival order,
 * which makes the front the oldest.
 */
#include "csta/InvokeNames.h"

#include <algorithm>

#include "csta/CstaCodes.h"

namespace csta {

void InvokeNames::invoked(const CstaSummary& summary) {
    if (summary.kind != CstaSummary::INVOKE || !summary.hasOperation) return;
    const CstaOperation* operation = CstaCodes::operation(summary.operation);
    if (operation && operation->alwaysRespondsFalse) return;
    auto same = [&](const std::pair<int64_t, std::string>& entry) { return entry.first == summary.invokeId; };
    // Dropping the old entry before the size check lets a reused id in a full list make its own
    // room and push nothing else out.
    _pending.erase(std::remove_if(_pending.begin(), _pending.end(), same), _pending.end());
    if (_pending.size() >= kMaxPending) _pending.pop_front();
    _pending.emplace_back(summary.invokeId, summary.operationName);
}

std::string InvokeNames::answered(const CstaSummary& summary) {
    bool answer = summary.kind == CstaSummary::RETURN_RESULT || summary.kind == CstaSummary::RETURN_ERROR ||
                  summary.kind == CstaSummary::REJECT;
    if (!answer || !summary.hasInvokeId) return "";
    for (auto entry = _pending.begin(); entry != _pending.end(); ++entry) {
        if (entry->first != summary.invokeId) continue;
        std::string name = entry->second;
        _pending.erase(entry);
        return name;
    }
    return "";
}

} // namespace csta
