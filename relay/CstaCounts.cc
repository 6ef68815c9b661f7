/*
 * Tallies relayed CSTA messages by name and direction, and answer times by bucket. counted sorts
 * each summary into a family of names or a reject counter, answeredAfter files each time under a
 * single bound, and addTo writes it all out as text keys, summing the buckets only then.
 * Everything only grows; nothing here resets a count.
 */
#include "relay/CstaCounts.h"

#include <cstdio>

#include "csta/CstaSummary.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"

const double CstaCounts::kBounds[CstaCounts::kBuckets] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

void CstaCounts::bump(Names* names, const std::string& name) {
    auto found = names->find(name);
    // Names already present keep counting after the family is full; only new ones go to "other".
    if (found != names->end()) {
        found->second++;
    } else if (names->size() < kMaxNames) {
        (*names)[name] = 1;
    } else {
        (*names)["other"]++; // may take the family one past kMaxNames, once
    }
}

void CstaCounts::counted(bool toClient, const csta::CstaSummary& summary) {
    switch (summary.kind) {
    case csta::CstaSummary::INVOKE:
        // toClient serves as the index: false is 0, to the PBX, and true is 1. An invoke that
        // names an event is counted under its event as well.
        if (summary.hasOperation) bump(&_invokes[toClient], summary.operationName);
        if (!summary.event.empty()) bump(&_events, summary.event);
        return;
    case csta::CstaSummary::RETURN_ERROR:
        bump(&_errors, summary.error + "." + summary.errorValue);
        return;
    case csta::CstaSummary::REJECT:
        _rejects[toClient]++;
        return;
    default:
        return;
    }
}

void CstaCounts::answeredAfter(double seconds) {
    // A negative time counts as 0, so it cannot lower the sum.
    if (seconds < 0) seconds = 0;
    _answers++;
    _answerSeconds += seconds;
    for (size_t i = 0; i < kBuckets; i++) {
        // Only the first bound that fits is counted: 0.03 s goes to index 3, the 0.05 bound. This
        // relies on ascending bounds. Over 10 s no bucket matches, and the answer shows only in
        // _answers, hence under +Inf.
        if (seconds <= kBounds[i]) {
            _within[i]++;
            break;
        }
    }
}

uint64_t CstaCounts::invokes(bool toClient, const std::string& operation) const {
    auto found = _invokes[toClient].find(operation);
    return found == _invokes[toClient].end() ? 0 : found->second;
}

void CstaCounts::addTo(FMutableDictionary* status, size_t outstanding) const {
    auto put = [status](const std::string& key, FString* value) { status->setObjectForCStringKey(value, key.c_str()); };
    auto count = [&put](const std::string& key, uint64_t value) {
        put(key, FString::stringWithFormat("%llu", (unsigned long long)value));
    };
    const struct {
        const char* prefix; // key before the name
        const Names* names; // the family
    } families[] = {
        {"CstaInvokesToPbx.", &_invokes[0]},
        {"CstaInvokesToClient.", &_invokes[1]},
        {"CstaEvents.", &_events},
        {"CstaErrors.", &_errors},
    };
    for (const auto& family : families) {
        for (const auto& entry : *family.names) count(family.prefix + entry.first, entry.second);
    }
    count("CstaRejectsToPbx", _rejects[0]);
    count("CstaRejectsToClient", _rejects[1]);
    count("CstaInvokesOutstanding", outstanding);
    count("CstaInvokesUnanswered", _unanswered);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets; i++) {
        cumulative += _within[i];
        char key[48];
        // The key text comes from the bound itself, so changing a bound renames its key in the
        // status.
        snprintf(key, sizeof(key), "CstaResultSecondsBucket.%g", kBounds[i]); // "0.005", "1", "2.5"
        count(key, cumulative);
    }
    count("CstaResultSecondsBucket.+Inf", _answers);
    put("CstaResultSecondsSum", FString::stringWithFormat("%.6f", _answerSeconds));
    count("CstaResultSecondsCount", _answers);
}
