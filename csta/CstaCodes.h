// The CSTA names a message summary needs: operations, events, errors and reject problems by code.
#pragma once

#include <cstdint>
#include <vector>

namespace csta {

// One CSTA operation: its local code, its ASN.1 identifier, and whether it is never answered with a
// returnResult (ALWAYS RESPONDS FALSE: event reports, routeing requests, register aborts...).
struct CstaOperation {
    int32_t code;             // the local operation code an invoke carries
    const char* name;         // "monitorStart"
    bool alwaysRespondsFalse; // true: no returnResult ever answers it
};

// Lookups in the code tables; every name is the ASN.1 identifier, and an unknown code gives null.
class CstaCodes {
public:
    // Every operation, ordered by code (174 of them).
    static const std::vector<CstaOperation>& operations();
    static const CstaOperation* operation(int64_t code);

    // cSTAEventReport: the EventSpecificInfo alternative ("callControlEvents") and the event in it
    // ("delivered"), both by their context tag numbers.
    static const char* eventGroup(int64_t group);
    static const char* event(int64_t group, int64_t event);

    // universalFailure: the UniversalFailure alternative ("operation") and its enumerated value
    // ("invalidDeviceID"); the unspecified alternative carries no value.
    static const char* errorGroup(int64_t group);
    static const char* errorValue(int64_t group, int64_t value);

    // ROSE reject: the problem alternative ("general") and its value ("mistypedPDU").
    static const char* rejectGroup(int64_t group);
    static const char* rejectValue(int64_t group, int64_t value);

    static constexpr int32_t kEventReport = 21;      // cSTAEventReport
    static constexpr int32_t kMakeCall = 10;         // makeCall
    static constexpr int32_t kMonitorStart = 71;     // monitorStart
    static constexpr int32_t kMonitorStop = 73;      // monitorStop
    static constexpr int32_t kUniversalFailure = 1;  // the error code of universalFailure
    static constexpr int32_t kUnspecifiedError = 7;  // the UniversalFailure alternative without a value
};

} // namespace csta
