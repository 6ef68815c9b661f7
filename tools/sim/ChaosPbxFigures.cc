/*
 * Turns the progress and the figures into single lines of text and reads them back. Each line is a
 * tag followed by key=value words, and the tag decides which struct accepts it, so a reader can
 * offer one line to both parsers in turn. The line() and parse() of a struct must use the same
 * keys: a numeric key that is absent reads as zero and raises no error. Words are split at white
 * space, so no value may contain any.
 */
#include "tools/sim/ChaosPbxFigures.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace quorvelsim {

namespace {
const char kProgressTag[] = "chaos-progress";
const char kFiguresTag[] = "chaos-figures";

// The key=value words of a line that starts with the tag; false for any other line.
bool words(const std::string& line, const char* tag, std::map<std::string, std::string>& values) {
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != tag) return false;
    while (in >> word) {
        // Only the first '=' splits the word, so a value may hold further ones. A word without '='
        // is skipped, and a key that comes twice keeps its last value.
        size_t equals = word.find('=');
        if (equals != std::string::npos) values[word.substr(0, equals)] = word.substr(equals + 1);
    }
    return true;
}

// An absent key gives 0, and so does a value that does not start with a number, so a caller cannot
// tell either from a real zero.
uint64_t number(const std::map<std::string, std::string>& values, const char* key) {
    auto found = values.find(key);
    return found == values.end() ? 0 : strtoull(found->second.c_str(), nullptr, 10);
}

// Joins number:acknowledged:pieces:inFlight groups with commas: message 12 with 1 of its 3 pieces
// acknowledged and another in flight gives "12:1:3:1". An empty list becomes "-", so the key still
// has a visible value.
std::string abandonedText(const std::vector<AbandonedMessage>& abandoned) {
    std::string text;
    for (const AbandonedMessage& message : abandoned) {
        if (!text.empty()) text += ",";
        text += std::to_string(message.number) + ":" + std::to_string(message.acknowledged) + ":" +
                std::to_string(message.pieces) + ":" + (message.inFlight ? "1" : "0");
    }
    return text.empty() ? "-" : text;
}

// Reverses abandonedText. Both "-" and empty text, which is what an absent key yields, mean that
// nothing was abandoned. It stops at the first item without four numbers, and the list then holds
// the items before it.
bool parseAbandoned(const std::string& text, std::vector<AbandonedMessage>& abandoned) {
    abandoned.clear();
    if (text == "-" || text.empty()) return true;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        AbandonedMessage message;
        unsigned long long number = 0;
        unsigned acknowledged = 0, pieces = 0, inFlight = 0;
        // The numbers are read into plain unsigned types because the conversions need exactly
        // those, while uint64_t may be another type on some platforms.
        if (sscanf(item.c_str(), "%llu:%u:%u:%u", &number, &acknowledged, &pieces, &inFlight) != 4) return false;
        message.number = number;
        message.acknowledged = acknowledged;
        message.pieces = pieces;
        message.inFlight = inFlight != 0;
        abandoned.push_back(message);
    }
    return true;
}
}

std::string ChaosPbxProgress::line() const {
    return std::string(kProgressTag) + " to-pbx-highest=" + std::to_string(toPbxHighest) +
           " to-pbx-delivered=" + std::to_string(toPbxDelivered) + " to-client-sent=" + std::to_string(toClientSent) +
           " to-client-done=" + (toClientDone ? "1" : "0") + " sessions=" + std::to_string(sessions);
}

bool ChaosPbxProgress::parse(const std::string& line) {
    std::map<std::string, std::string> values;
    // A line with another tag leaves every field as it was, so one object can be kept across reads
    // and still hold the latest progress.
    if (!words(line, kProgressTag, values)) return false;
    toPbxHighest = number(values, "to-pbx-highest");
    toPbxDelivered = number(values, "to-pbx-delivered");
    toClientSent = number(values, "to-client-sent");
    toClientDone = number(values, "to-client-done") != 0;
    sessions = number(values, "sessions");
    return true;
}

std::string ChaosPbxFigures::line() const {
    std::string text = std::string(kFiguresTag) + " seed=" + std::to_string(seed) + " sessions=" + std::to_string(sessions) +
                       " to-client-sent=" + std::to_string(toClientSent) +
                       " to-client-confirmed=" + std::to_string(toClientConfirmed) +
                       " to-client-abandoned=" + abandonedText(abandoned) +
                       " to-pbx-delivered=" + std::to_string(toPbxDelivered) + " to-pbx-ranges=" + toPbxRanges +
                       " to-pbx-corrupted=" + std::to_string(toPbxCorrupted) +
                       " to-pbx-duplicated=" + std::to_string(toPbxDuplicated) +
                       " to-pbx-reordered=" + std::to_string(toPbxReordered) +
                       " to-pbx-partials=" + std::to_string(toPbxPartials) + " faults=" + faults.text(false) +
                       " anomalies=";
    // Each count is written beside its name, so that parse can match by name and does not depend
    // on the order.
    for (int a = 0; a < kChaosAnomalies; a++) {
        text += (a ? "," : "") + std::string(kChaosAnomalyNames[a]) + ":" + std::to_string(anomalies[a]);
    }
    return text;
}

bool ChaosPbxFigures::parse(const std::string& line) {
    std::map<std::string, std::string> values;
    if (!words(line, kFiguresTag, values)) return false;
    seed = number(values, "seed");
    sessions = number(values, "sessions");
    toClientSent = number(values, "to-client-sent");
    toClientConfirmed = number(values, "to-client-confirmed");
    // Fields are filled as the line is read, so after a false return from here the ones above are
    // already overwritten.
    if (!parseAbandoned(values["to-client-abandoned"], abandoned)) return false;
    toPbxDelivered = number(values, "to-pbx-delivered");
    toPbxRanges = values.count("to-pbx-ranges") ? values["to-pbx-ranges"] : "-";
    toPbxCorrupted = number(values, "to-pbx-corrupted");
    toPbxDuplicated = number(values, "to-pbx-duplicated");
    toPbxReordered = number(values, "to-pbx-reordered");
    toPbxPartials = number(values, "to-pbx-partials");
    // Starts from fresh counts, so that nothing from an earlier parse carries over.
    faults = ChaosFaultCounts();
    if (!faults.parse(values["faults"])) return false;
    std::istringstream in(values["anomalies"]);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t colon = item.find(':');
        for (int a = 0; a < kChaosAnomalies && colon != std::string::npos; a++) {
            // The whole text before the colon must equal the name, not just begin like it; an
            // unknown name matches nothing and is passed over. The count starts one character
            // after the colon.
            if (item.compare(0, colon, kChaosAnomalyNames[a]) == 0) anomalies[a] = strtoull(item.c_str() + colon + 1, nullptr, 10);
        }
    }
    return true;
}

uint64_t ChaosPbxFigures::anomalyTotal() const {
    uint64_t total = 0;
    for (int a = 0; a < kChaosAnomalies; a++) total += anomalies[a];
    return total;
}

} // namespace quorvelsim
