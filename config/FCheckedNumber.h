// The one way the daemon and its tools read a whole number from a text: all of the text is the
// number, or it is no number at all ("12abc", "", " 12", "1e3" and an overflow are refused).
#pragma once

#include <cstdint>

// A decimal integer with an optional sign, from min to max inclusive; false (value untouched) otherwise.
bool parseCheckedNumber(const char* text, int64_t min, int64_t max, int64_t* value);
// The same without a sign, for counts and seeds that use the whole unsigned range.
bool parseCheckedUnsigned(const char* text, uint64_t min, uint64_t max, uint64_t* value);
