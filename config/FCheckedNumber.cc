#include "config/FCheckedNumber.h"

namespace {
// The digits of text from its first character to its end, as an unsigned value; false when a
// character is no digit, there is none, or the value passes limit.
bool digitsOnly(const char* text, uint64_t limit, uint64_t* value) {
    if (*text == '\0') return false;
    uint64_t result = 0;
    for (; *text; text++) {
        if (*text < '0' || *text > '9') return false;
        uint64_t digit = (uint64_t)(*text - '0');
        if (digit > limit || result > (limit - digit) / 10) return false; // the next step would pass the limit
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}
}

bool parseCheckedUnsigned(const char* text, uint64_t min, uint64_t max, uint64_t* value) {
    uint64_t parsed = 0;
    if (!text || !digitsOnly(text, max, &parsed) || parsed < min) return false;
    *value = parsed;
    return true;
}

bool parseCheckedNumber(const char* text, int64_t min, int64_t max, int64_t* value) {
    if (!text || min > max) return false;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') text++;
    // The magnitude may reach one past INT64_MAX only for INT64_MIN itself.
    uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
    uint64_t magnitude = 0;
    if (!digitsOnly(text, limit, &magnitude)) return false;
    int64_t parsed = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    if (parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}
