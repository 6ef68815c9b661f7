/*
 * Measures message rates and the time spent in numbered sections, and appends the figures to a log
 * file. Messages are counted into intervals that are closed by a later message, not by a timer,
 * and each closed interval updates the minimum, maximum and total. Sections are timed between an
 * enter and a leave call and summed up until the report is written. For long-lived objects,
 * countIntervalMessage drives all of this and replaces the statistics object after each report. An
 * interval setting of 0 turns the measuring calls and the report into no-ops.
 */
#include "app/FPerformance.h"

#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"

int performanceInterval = 0;

// A null name is replaced by a new string, so the object owns one reference in either case and the
// destructor can release it without a distinction.
FPerformance::FPerformance(FObject* name, uint32_t sectionCount)
    : _name(name ? FRetain(name) : new FString("<null>")),
      _count(0),
      _intervalStart(0),
      _maxCount(0),
      _minCount(300000),
      _total(0),
      _intervals(0),
      _sections(nullptr),
      _sectionCount(sectionCount) {
    if (sectionCount) {
        _sections = new FPerformanceSection[sectionCount];
        // The minimum starts high so that the first pass replaces it; starting at 0, it would
        // never be undercut.
        for (uint32_t i = 0; i < sectionCount; i++) _sections[i] = FPerformanceSection{0, 0, 300000.0, 0, 0, 0, 0};
    }
}

FPerformance::~FPerformance() {
    FClear(_name);
    delete[] _sections;
}

FString* FPerformance::className() {
    return FString::stringWithCString("FPerformance");
}

const FPerformanceSection* FPerformance::section(uint32_t index) const {
    return index < _sectionCount ? &_sections[index] : nullptr;
}

// With an interval of 10 and messages at 100, 103 and 109, the count reaches 3. A message at 125
// closes that interval with 3 and opens the next at 125 with itself as the first, so the count is
// 1 again.
void FPerformance::countMessage() {
    if (performanceInterval == 0) return;
    double now = currentUnixTime();
    if (_intervalStart == 0) {
        _count++;
        _intervalStart = now;
        return;
    }
    if (now - _intervalStart < performanceInterval) {
        _count++;
        return;
    }
    // The next message closes the interval, so a long pause extends it rather than adding empty ones.
    if (_count < _minCount) _minCount = _count;
    if (_count > _maxCount) _maxCount = _count;
    _total += _count;
    _intervals++;
    _count = 1;
    _intervalStart = now;
}

void countIntervalMessage(FStatistics*& statistics, const char* name, uint32_t section, double& intervalStart) {
    if (!statistics || performanceInterval == 0) return;
    // Read before the count, and the start after the first one: when this says the interval is
    // over, the statistics (which read the clock between the two) have closed it as well.
    double now = currentUnixTime();
    // Uses >= because countMessage keeps an interval open while the elapsed time is below the
    // setting; both must agree on the message that falls exactly on the limit.
    bool closes = intervalStart > 0 && now - intervalStart >= performanceInterval;
    statistics->countMessage();
    // Entering and leaving at once measures no work: it only adds one to the passes of the section
    // for this direction.
    statistics->enterSection(section);
    statistics->leaveSection(section);
    if (intervalStart == 0) intervalStart = currentUnixTime();
    if (!closes) return;
    statistics->writeReport();
    FClear(statistics);
    FLoopHost* host = FLoopHost::current();
    // Without a current host the pointer becomes null, and later calls return at the first test.
    // Setting the start back to 0 makes the next message the first of the new statistics.
    statistics = host ? host->newStatistics(name, 2) : nullptr;
    intervalStart = 0;
}

void FPerformance::enterSection(uint32_t index) {
    if (performanceInterval == 0 || index >= _sectionCount) return;
    // There is one start time per section, so entering it again before leaving discards the
    // earlier start.
    _sections[index].start = currentUnixTime();
}

void FPerformance::leaveSection(uint32_t index) {
    if (performanceInterval == 0 || index >= _sectionCount) return;
    FPerformanceSection& s = _sections[index];
    s.end = currentUnixTime();
    s.passes++;
    // Passes of 0.2 and 0.4 seconds give passes 2, sum 0.6, minimum 0.2 and maximum 0.4. The
    // average is left alone until writeReport divides the sum, giving 0.3.
    double duration = s.end - s.start;
    if (s.minDuration > duration) s.minDuration = duration;
    if (duration > s.maxDuration) s.maxDuration = duration;
    s.sum += duration;
}

void FPerformance::writeReport() {
    if (performanceInterval == 0) return;
    float average = 0;
    if (_intervals >= 1) {
        _total += _count;
        average = (float)_total / (float)_intervals;
    }
    const char* name = FString::cString(_name->description());
    FMutableString* text = FMutableString::mutableString();
    text->appendString(FString::stringWithFormat("%s msgs per %d sec(s): total %ld loops %ld avrg %.2f min %ld max %ld\n",
                                                 name, performanceInterval, (long)_total, (long)_intervals,
                                                 (double)average, (long)_minCount, (long)_maxCount));
    for (uint32_t i = 0; i < _sectionCount; i++) {
        FPerformanceSection& s = _sections[i];
        // The test avoids dividing by zero. A section that was never passed is still printed, with
        // average 0 and its starting minimum of 300000.
        if (s.passes > 0) s.average = s.sum / s.passes;
        text->appendString(FString::stringWithFormat("%s - %d: loops %ld avrg %f min %f max %f\n", name, (int)i,
                                                     (long)s.passes, s.average, s.minDuration, s.maxDuration));
    }
    // Without a "logDir" setting the file name is relative and so depends on the working directory
    // of the process.
    FObject* directory = configuration ? configuration->objectForCStringKey("logDir") : nullptr;
    FString* file = directory ? FString::stringWithFormat("%s/Performance.log", directory->description()->cString())
                              : FString::stringWithCString("Performance.log");
    appendToFile(file, "%s\n", text->cString());
}
