// Message counts per interval and section timings, appended to "Performance.log".
#pragma once

#include <cstdint>

#include "foundation/FObject.h"
#include "runloop/FLoopHost.h"

// Timing of one measured section of work.
struct FPerformanceSection {
    double start;       // time the section was last entered, Unix seconds
    double end;         // time the section was last left, Unix seconds
    double minDuration; // shortest pass, seconds; 300000.0 until measured
    double maxDuration; // longest pass, seconds
    double average;     // sum / passes, set by the report
    double sum;         // sum of all passes, seconds
    int32_t passes;     // number of measured passes
};

// Counts messages per interval of "performance" seconds; does nothing while that is 0.
class FPerformance : public FStatistics {
public:
    FPerformance(FObject* name, uint32_t sectionCount);
    ~FPerformance() override;

    FString* className() override;

    void countMessage() override;
    void enterSection(uint32_t index) override;
    void leaveSection(uint32_t index) override;
    void writeReport() override;

    int32_t count() const { return _count; }
    int32_t maxCount() const { return _maxCount; }
    int32_t minCount() const { return _minCount; }
    int32_t total() const { return _total; }
    int32_t intervals() const { return _intervals; }
    const FPerformanceSection* section(uint32_t index) const;

private:
    FObject* _name;                  // printed at the start of each report line; retained
    int32_t _count;                  // messages in the current interval
    double _intervalStart;           // start of the current interval, Unix seconds; 0 before the first message
    int32_t _maxCount;               // largest count of a finished interval
    int32_t _minCount;               // smallest count of a finished interval; 300000 before any
    int32_t _total;                  // sum of the counts of finished intervals
    int32_t _intervals;              // number of finished intervals
    FPerformanceSection* _sections;  // one record per measured section; owned
    uint32_t _sectionCount;          // number of section records
};

// Measuring interval in seconds from the setting "performance"; 0 switches statistics off.
extern int performanceInterval;

// One message of an object that lives as long as the daemon (a link), counted as a pass of the
// section for its direction. Such an object never goes, so its figures are written per interval:
// the first message after the interval closes it, the report goes to Performance.log, and the
// statistics start afresh from the host (named `name`, two sections). `statistics` is owned and
// may be null; `intervalStart` is 0 until the first message of the current statistics.
void countIntervalMessage(FStatistics*& statistics, const char* name, uint32_t section, double& intervalStart);
