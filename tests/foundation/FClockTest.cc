// The clock: seconds since 2001-01-01 UTC and since 1970-01-01 UTC.
#include <gtest/gtest.h>

#include <ctime>
#include <sys/time.h>

#include "foundation/FClock.h"

namespace {

double unixNow() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)now.tv_sec + (double)now.tv_usec / 1000000.0;
}

TEST(FClockTest, ReferenceDateIsTheStartOf2001) {
    struct tm start = {};
    start.tm_year = 2001 - 1900;
    start.tm_mon = 0;
    start.tm_mday = 1;
    EXPECT_EQ((double)timegm(&start), kReferenceDateOffset);
    EXPECT_EQ(kReferenceDateOffset, 978307200.0);
}

TEST(FClockTest, BothClocksReadTheTimeOfDay) {
    // Bracketed by readings of the system clock: the values are offsets of it, not estimates.
    double before = unixNow();
    double sinceReference = currentTime();
    double sinceEpoch = currentUnixTime();
    double after = unixNow();
    EXPECT_GE(sinceReference, before - 978307200.0);
    EXPECT_LE(sinceReference, after - 978307200.0);
    EXPECT_GE(sinceEpoch, before);
    EXPECT_LE(sinceEpoch, after);
    EXPECT_GE(sinceEpoch - sinceReference, 978307200.0);
}

TEST(FClockTest, SuccessiveReadingsDoNotGoBackwards) {
    double last = currentTime();
    for (int i = 0; i < 1000; i++) {
        double now = currentTime();
        EXPECT_GE(now, last);
        last = now;
    }
}

} // namespace
