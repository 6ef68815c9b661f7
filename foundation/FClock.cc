#include "foundation/FClock.h"

#include <sys/time.h>

double currentTime() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)now.tv_sec + (double)now.tv_usec / 1000000.0 - kReferenceDateOffset;
}

double currentUnixTime() {
    return currentTime() + kReferenceDateOffset;
}
