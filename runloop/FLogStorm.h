// A guard that keeps one kind of log line from flooding its log in a storm.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FTimer;

// Lets at most ten lines of one kind through in any second. The first line beyond that starts a
// storm: from then on every line of the kind is counted instead of written, until fewer than ten
// came in the last second; one summary line in sysLog then says how many were not written, and
// one a minute says so while a long storm lasts. The owner asks before writing each line:
//
//   if (_refusals->admit()) logTo(sysLog, "(WRN0041)...", ...);
class FLogStorm : public FObject {
public:
    // what: the kind of line, in the plural, as the summary names it ("refused CSTA clients").
    // reportInterval: seconds between two summaries while a storm lasts.
    explicit FLogStorm(const char* what, double reportInterval = kReportInterval);
    ~FLogStorm() override; // a storm still on is summed up at once

    FString* className() override;
    void processEvent(FEvent* event) override; // its timer: is the storm over, or a summary due?

    bool admit();                          // true: write the line now; false: it was counted
    bool inStorm() const { return _inStorm; }
    uint64_t heldBack() const { return _heldBack; } // lines counted since the last summary

    static constexpr uint32_t kLinesPerSecond = 10; // lines written in any second before a storm starts
    static constexpr int kReportInterval = 60;      // seconds between summaries of a long storm

private:
    void summarise(double now);

    FString* _what;                  // the kind of line, for the summary; owned
    double _reportInterval;          // seconds between summaries while a storm lasts
    FTimer* _timer;                  // looks at the storm every second while it lasts; owned, made on first use
    double _recent[kLinesPerSecond]; // currentTime of the last ten admit calls, a ring; 0 when unused
    uint32_t _next;                  // the ring's oldest slot, the one the next call overwrites
    bool _inStorm;                   // lines are counted, not written
    uint64_t _heldBack;              // lines counted since the storm began or the last summary
    double _heldSince;               // currentTime when the storm began or the last summary was written
};
