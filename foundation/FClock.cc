/*
 * Time of day comes from gettimeofday() shifted to the 2001 epoch, so currentUnixTime() adds the
 * offset back; steadyTime() needs no shift.
 */
#include "foundation/FClock.h"

#include <sys/time.h>
#include <time.h>

double currentTime() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)now.tv_sec + (double)now.tv_usec / 1000000.0 - kReferenceDateOffset;
}

double steadyTime() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

double currentUnixTime() {
    return currentTime() + kReferenceDateOffset;
}
