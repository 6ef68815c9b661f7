// The one clock of the system: seconds as a double, from the time of day.
#pragma once

// Seconds between 1970-01-01 and 2001-01-01 00:00:00 UTC.
const double kReferenceDateOffset = 978307200.0;

double currentTime();     // seconds since 2001-01-01 00:00:00 UTC
double currentUnixTime(); // seconds since 1970-01-01 00:00:00 UTC
