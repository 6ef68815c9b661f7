// The clocks of the system, seconds as doubles: the time of day for time stamps, a steady clock for
// deadlines.
#pragma once

// Seconds between 1970-01-01 and 2001-01-01 00:00:00 UTC.
const double kReferenceDateOffset = 978307200.0;

double currentTime();     // seconds since 2001-01-01 00:00:00 UTC
double currentUnixTime(); // seconds since 1970-01-01 00:00:00 UTC
// Seconds on the system's monotonic clock, from an arbitrary start: what deadlines and waits are
// measured on, since setting the time of day (by hand, or a time service stepping it) moves it not.
double steadyTime();
