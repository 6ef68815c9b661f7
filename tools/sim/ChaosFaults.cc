/*
 * Turns one table of fault kinds into everything that is looked up, parsed or printed by fault. A
 * ChaosFault value is the index into the table, the rates and the counts alike, so the rows must
 * stand in the order of the enum. Rates start as copies of the table's defaults and are then
 * overridden one assignment at a time. Counts are written as text and read back through the same
 * name lookup, so renaming a kind changes both the options and the machine-readable lines.
 */
#include "tools/sim/ChaosFaults.h"

#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace quorvelsim {

// The costly faults are rare: a lost or late acknowledgement holds its direction for an enquiry
// interval, a hang-up or a disconnect ends a session and drops what it had queued.
const ChaosFaultKind kChaosFaultKinds[kChaosFaults] = {
    {"noise", "noise bursts", "frames of the PBX", 0.01, false},
    {"corrupt", "frames with a wrong checksum", "frames of the PBX", 0.01, false},
    {"lost-ack", "acknowledgements lost", "daemon frames", 0.0002, false},
    {"duplicated-ack", "acknowledgements duplicated", "daemon frames", 0.01, false},
    {"late-ack", "acknowledgements late", "daemon frames", 0.0002, false},
    {"refused-frame", "daemon frames refused with NAK", "daemon frames", 0.005, false},
    {"ignored-ack", "daemon acknowledgements ignored", "frames of the PBX", 0.003, false},
    {"split", "writes split", "writes of the PBX", 0.05, false},
    {"hangup", "hang-ups", "data frames either way", 0.0001, false},
    {"client-split", "writes split", "client messages", 0.2, true},
    {"client-disconnect", "disconnects", "client messages", 0.0002, true},
    {"client-pause", "read pauses", "messages to the client", 0.002, true},
};

// The order must follow ChaosAnomaly. An enumerator added without a name here still compiles and
// leaves a null pointer at the end.
const char* const kChaosAnomalyNames[kChaosAnomalies] = {
    "unexpected-ack", "wrong-ack", "unexpected-nak", "missing-nak", "bad-frame",
    "enquiry", "resent", "shadow", "not-reading",
};

ChaosFault chaosFaultNamed(const std::string& name) {
    for (int f = 0; f < kChaosFaults; f++) {
        if (name == kChaosFaultKinds[f].name) return (ChaosFault)f;
    }
    // One past the last valid index: callers must test for it before indexing an array with the
    // result.
    return kChaosFaults;
}

ChaosRates::ChaosRates() {
    for (int f = 0; f < kChaosFaults; f++) of[f] = kChaosFaultKinds[f].rate;
}

bool ChaosRates::set(const std::string& assignment, std::string& error) {
    size_t equals = assignment.find('=');
    // Without '=' the whole text is looked up, so a bare "noise" finds its kind; the npos test
    // below still refuses it.
    ChaosFault fault = chaosFaultNamed(assignment.substr(0, equals));
    if (equals == std::string::npos || fault == kChaosFaults) {
        error = "unknown fault in \"" + assignment + "\"";
        return false;
    }
    const char* value = assignment.c_str() + equals + 1;
    char* end = nullptr;
    double rate = strtod(value, &end);
    // Refuses an empty value ("noise="), trailing text ("noise=0.5x") and, as the range test is
    // negated, NaN, which fails every comparison. The old rate stays.
    if (end == value || *end || !(rate >= 0 && rate <= 1)) {
        error = "a share from 0 to 1 is wanted in \"" + assignment + "\"";
        return false;
    }
    of[fault] = rate;
    return true;
}

std::string ChaosRates::changed(bool client) const {
    std::string text;
    for (int f = 0; f < kChaosFaults; f++) {
        // Exact comparison works because untouched rates are plain copies of the table's values.
        if (kChaosFaultKinds[f].client != client || of[f] == kChaosFaultKinds[f].rate) continue;
        char value[64];
        snprintf(value, sizeof(value), "%.9g", of[f]);
        text += (text.empty() ? "" : " ") + std::string(kChaosFaultKinds[f].name) + "=" + value;
    }
    return text;
}

std::string ChaosFaultCounts::text(bool client) const {
    std::string text;
    for (int f = 0; f < kChaosFaults; f++) {
        if (kChaosFaultKinds[f].client != client) continue;
        text += (text.empty() ? "" : ",") + std::string(kChaosFaultKinds[f].name) + ":" + std::to_string(of[f]);
    }
    return text;
}

// For "noise:12,corrupt:3" the first comma is at 8, so the next item starts at 9. Counts are
// overwritten, not added; items read before a malformed one stay stored.
bool ChaosFaultCounts::parse(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t comma = text.find(',', at);
        std::string item = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        ChaosFault fault = chaosFaultNamed(item.substr(0, colon));
        if (fault != kChaosFaults) of[fault] = strtoull(item.c_str() + colon + 1, nullptr, 10);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

std::string chaosRateTable(bool withClient, int indent, int nameWidth) {
    std::string table;
    for (int f = 0; f < kChaosFaults; f++) {
        const ChaosFaultKind& kind = kChaosFaultKinds[f];
        if (kind.client && !withClient) continue;
        char line[160];
        // The empty string padded to the indent makes the margin.
        snprintf(line, sizeof(line), "%*s%-*s %-7g %s: %s\n", indent, "", nameWidth, kind.name, kind.rate, kind.per,
                 kind.text);
        table += line;
    }
    return table;
}

} // namespace quorvelsim
