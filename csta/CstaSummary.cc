/*
 * Builds the one-line text of a summary by appending to a single string, with the kind choosing
 * which fields are read. Empty fields leave no trace, not even a space, so callers append without
 * testing first. A last pass covers the whole line.
 */
#include "csta/CstaSummary.h"

namespace csta {

namespace {

// " key=value", or nothing for an empty value.
void appendField(std::string& text, const char* key, const std::string& value) {
    if (value.empty()) return;
    text += ' ';
    text += key;
    text += '=';
    text += value;
}

// " word", or nothing for an empty word.
void appendWord(std::string& text, const std::string& word) {
    if (word.empty()) return;
    text += ' ';
    text += word;
}

std::string undecodedText(const CstaSummary& summary) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "undecoded " + std::to_string(summary.size) + " bytes";
    for (size_t i = 0; i < summary.head.size(); i++) {
        text += i ? " " : ": ";
        text += digits[summary.head[i] >> 4];
        text += digits[summary.head[i] & 0x0F];
    }
    // The size counts the whole payload while head holds only its start, so 20 octets with 16 kept
    // end in " ...".
    if (summary.size > summary.head.size()) text += " ...";
    return text;
}

} // namespace

std::string CstaSummary::text(const std::string& givenName) const {
    // Indexed by kind, so the order must follow the Kind values; the first entry keeps the others
    // aligned.
    static const char* const kWords[] = {"undecoded", "invoke", "returnResult", "returnError", "reject"};
    std::string text;
    if (kind == UNDECODED) {
        text = undecodedText(*this);
    } else {
        text = kWords[kind];
        text += " id=";
        text += hasInvokeId ? std::to_string(invokeId) : "none";
        if (kind == INVOKE || kind == RETURN_RESULT) {
            // A name decoded from the message wins over givenName, which only fills in for a
            // returnResult without an operation.
            appendWord(text, hasOperation ? operationName : (kind == RETURN_RESULT ? givenName : ""));
            appendWord(text, event);
            appendField(text, "crossRef", crossRef);
            appendField(text, "device", device);
            appendField(text, "calling", calling);
            appendField(text, "called", called);
        } else if (kind == RETURN_ERROR) {
            appendWord(text, givenName);
            appendWord(text, error);
            appendWord(text, errorValue);
        } else {
            appendWord(text, problemGroup);
            appendWord(text, problemValue);
        }
    }
    // Whatever a caller passed or a table held: the line stays printable.
    for (char& c : text) {
        // Replaces one char by one, so a newline in givenName becomes '?' and cannot split the
        // line.
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E) c = '?';
    }
    return text;
}

} // namespace csta
