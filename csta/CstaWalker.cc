#include "csta/CstaWalker.h"

#include <algorithm>
#include <string>

#include "csta/BerReader.h"
#include "csta/CstaCodes.h"

namespace csta {

namespace {

// Identifier octets the walk looks for.
const uint8_t kInteger = 0x02;        // INTEGER: invoke id, operation and error codes
const uint8_t kNull = 0x05;           // NULL: a reject's unknown invoke id, the unspecified error
const uint8_t kEnumerated = 0x0A;     // ENUMERATED: the UniversalFailure values
const uint8_t kSequence = 0x30;       // SEQUENCE: arguments, results, DeviceID
const uint8_t kLinkedId = 0x80;       // invoke: linkedId present [0]
const uint8_t kNoLinkedId = 0x81;     // invoke: linkedId absent [1]
const uint8_t kCrossRef = 0x55;       // MonitorCrossRefID, [APPLICATION 21] IMPLICIT OCTET STRING
const uint8_t kCallingDevice = 0x61;  // CallingDeviceID, [APPLICATION 1]
const uint8_t kCalledDevice = 0x62;   // CalledDeviceID, [APPLICATION 2]
const uint8_t kSubjectDevice = 0x63;  // SubjectDeviceID, [APPLICATION 3]
const uint8_t kNotKnown = 0x87;       // device wrappers: notKnown [7] NULL
const uint8_t kRestricted = 0x88;     // device wrappers: restricted [8] NULL
const uint8_t kClassBits = 0xC0;      // identifier: the class
const uint8_t kContextClass = 0x80;   // identifier: context-specific class
const uint8_t kFormBits = 0xE0;       // identifier: class and constructed bit
const uint8_t kContextConstructed = 0xA0;
const uint8_t kContextPrimitive = 0x80;
const size_t kShownOctets = 32;       // octets shown of a device or cross reference; more end in "..."

std::string hexOf(const uint8_t* bytes, size_t count) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// "00000001": the octets in hex, at most kShownOctets of them; "" shown as two quotes.
std::string hexText(const BerElement& element) {
    if (element.length == 0) return "\"\"";
    size_t shown = std::min(element.length, kShownOctets);
    return hexOf(element.content, shown) + (element.length > shown ? "..." : "");
}

// Digits as they are ("201"); anything with a blank or an unprintable octet in hex ("0x3201ff").
std::string octetsText(const BerElement& element) {
    const uint8_t* begin = element.content;
    const uint8_t* end = begin + element.length;
    bool printable = std::all_of(begin, end, [](uint8_t c) { return c > 0x20 && c < 0x7F; });
    if (!printable) return "0x" + hexText(element);
    if (element.length == 0) return "\"\"";
    size_t shown = std::min(element.length, kShownOctets);
    return std::string(begin, begin + shown) + (element.length > shown ? "..." : "");
}

// The number of a DeviceID (SEQUENCE): its deviceIdentifier, the first element; "" when there is
// none to show.
std::string deviceIdText(const BerReader& holder, const BerElement& deviceId) {
    BerReader fields = holder.inside(deviceId);
    BerElement id;
    if (!fields.next(id)) return "";
    int64_t number = 0;
    switch (id.identifier) {
    case 0x80: // dialingNumber
    case 0x82: // implicitPublic
    case 0x84: // implicitPrivate
        return octetsText(id);
    case 0x81: // deviceNumber, an INTEGER
        return BerReader::integer(id, number) ? std::to_string(number) : "0x" + hexText(id);
    case 0x86: // other
        return "0x" + hexText(id);
    case 0xA3: // explicitPublic: the digits inside, under their type of number
    case 0xA5: { // explicitPrivate
        BerReader inner = fields.inside(id);
        BerElement digits;
        return inner.next(digits) && !digits.constructed() ? octetsText(digits) : "";
    }
    default:
        return "";
    }
}

// A CallingDeviceID, CalledDeviceID or SubjectDeviceID: the DeviceID inside, or the NULL that
// says why there is none.
std::string wrappedDeviceText(const BerReader& holder, const BerElement& wrapper) {
    BerReader inner = holder.inside(wrapper);
    BerElement choice;
    if (!inner.next(choice)) return "";
    if (choice.is(kSequence)) return deviceIdText(inner, choice);
    if (choice.is(kNotKnown)) return "notKnown";
    if (choice.is(kRestricted)) return "restricted";
    return "";
}

// The first element of a SEQUENCE with the identifier; false when it has none.
bool findFirst(BerReader reader, uint8_t identifier, BerElement& found) {
    while (reader.next(found)) {
        if (found.is(identifier)) return true;
    }
    return false;
}

bool isContext(const BerElement& element, uint8_t form) {
    return (element.identifier & kFormBits) == form;
}

void setOperation(CstaSummary& summary, int64_t code) {
    const CstaOperation* operation = CstaCodes::operation(code);
    summary.hasOperation = true;
    summary.operation = code;
    summary.operationName = operation ? operation->name : "operation-" + std::to_string(code);
}

// The walk of one APDU's fields; each read answers null, or what is missing or malformed.
class ApduWalk {
public:
    ApduWalk(CstaSummary& summary, BerReader fields) : _summary(summary), _fields(fields) {}

    const char* invoke();
    const char* returnResult();
    const char* returnError();
    const char* reject();

private:
    const char* invokeId(bool mayBeNull);
    void argument(const BerElement& argument);
    void eventReport(const BerReader& holder, const BerElement& argument);
    void eventDevices(const BerReader& holder, const BerElement& event);
    void universalFailure(const BerElement& parameter);

    CstaSummary& _summary; // filled as the fields are read
    BerReader _fields;     // the APDU's content
};

const char* ApduWalk::invokeId(bool mayBeNull) {
    BerElement id;
    if (!_fields.next(id)) return "invoke id missing";
    if (mayBeNull && id.is(kNull) && id.length == 0) return nullptr;
    if (!id.is(kInteger) || !BerReader::integer(id, _summary.invokeId)) return "invoke id unreadable";
    _summary.hasInvokeId = true;
    return nullptr;
}

const char* ApduWalk::invoke() {
    if (const char* problem = invokeId(false)) return problem;
    BerElement field;
    if (!_fields.next(field)) return "operation code missing";
    if (field.is(kLinkedId) || field.is(kNoLinkedId)) {
        if (!_fields.next(field)) return "operation code missing";
    }
    int64_t code = 0;
    if (!field.is(kInteger) || !BerReader::integer(field, code)) return "operation code unreadable";
    setOperation(_summary, code);
    if (_fields.next(field)) argument(field);
    return nullptr;
}

// The details of the few arguments worth a word in the summary.
void ApduWalk::argument(const BerElement& argument) {
    if (!argument.is(kSequence)) return;
    BerReader fields = _fields.inside(argument);
    BerElement field;
    switch (_summary.operation) {
    case CstaCodes::kEventReport:
        eventReport(_fields, argument);
        break;
    case CstaCodes::kMonitorStart: // monitorObject: a DeviceID, or a ConnectionID (not shown)
        if (fields.next(field) && field.is(kSequence)) _summary.device = deviceIdText(fields, field);
        break;
    case CstaCodes::kMonitorStop:
        if (findFirst(fields, kCrossRef, field)) _summary.crossRef = hexText(field);
        break;
    case CstaCodes::kMakeCall: // callingDevice, then calledDirectoryNumber: two DeviceIDs
        if (fields.next(field) && field.is(kSequence)) _summary.calling = deviceIdText(fields, field);
        if (fields.next(field) && field.is(kSequence)) _summary.called = deviceIdText(fields, field);
        break;
    default:
        break;
    }
}

// CSTAEventReportArgument: the cross reference, then the event inside its group.
void ApduWalk::eventReport(const BerReader& holder, const BerElement& argument) {
    BerReader fields = holder.inside(argument);
    BerElement field;
    if (!fields.next(field)) return;
    if (field.is(kCrossRef)) {
        _summary.crossRef = hexText(field);
        if (!fields.next(field)) return;
    }
    if (!isContext(field, kContextConstructed)) return;
    int64_t group = field.tag;
    const char* groupName = CstaCodes::eventGroup(group);
    _summary.eventGroup = groupName ? groupName : "eventGroup-" + std::to_string(group);
    BerReader inGroup = fields.inside(field);
    BerElement event;
    if (!groupName) {
        _summary.event = _summary.eventGroup;
    } else if (inGroup.next(event) && isContext(event, kContextConstructed)) {
        const char* eventName = CstaCodes::event(group, event.tag);
        _summary.event = eventName ? eventName : _summary.eventGroup + "-" + std::to_string(event.tag);
        eventDevices(inGroup, event);
    }
}

// The first subject, calling and called device among the event's fields (Delivered, Established,
// ConnectionCleared and most call events have them).
void ApduWalk::eventDevices(const BerReader& holder, const BerElement& event) {
    BerReader fields = holder.inside(event);
    BerElement field;
    while (fields.next(field)) {
        std::string* target = field.is(kSubjectDevice)   ? &_summary.device
                              : field.is(kCallingDevice) ? &_summary.calling
                              : field.is(kCalledDevice)  ? &_summary.called
                                                         : nullptr;
        if (target && target->empty()) *target = wrappedDeviceText(fields, field);
    }
}

const char* ApduWalk::returnResult() {
    if (const char* problem = invokeId(false)) return problem;
    BerElement result;
    if (!_fields.next(result)) return nullptr; // an answer without data
    if (!result.is(kSequence)) return "result not a SEQUENCE";
    BerReader fields = _fields.inside(result);
    BerElement field;
    int64_t code = 0;
    if (!fields.next(field) || !field.is(kInteger) || !BerReader::integer(field, code)) {
        return "result without its operation code";
    }
    setOperation(_summary, code);
    if (code == CstaCodes::kMonitorStart && fields.next(field) && field.is(kSequence)) {
        BerReader monitor = fields.inside(field);
        if (findFirst(monitor, kCrossRef, field)) _summary.crossRef = hexText(field);
    }
    return nullptr;
}

const char* ApduWalk::returnError() {
    if (const char* problem = invokeId(false)) return problem;
    BerElement field;
    int64_t code = 0;
    if (!_fields.next(field) || !field.is(kInteger) || !BerReader::integer(field, code)) {
        return "error code missing or unreadable";
    }
    if (code != CstaCodes::kUniversalFailure) {
        _summary.error = "error-" + std::to_string(code);
        return nullptr;
    }
    _summary.error = "universalFailure";
    if (_fields.next(field)) universalFailure(field);
    return nullptr;
}

// UniversalFailure: a context tag for the group, around the value (EXPLICIT, as the module reads)
// or on the value itself (IMPLICIT, as some encoders have it); both are taken.
void ApduWalk::universalFailure(const BerElement& parameter) {
    if ((parameter.identifier & kClassBits) != kContextClass) return;
    int64_t group = parameter.tag;
    const char* groupName = CstaCodes::errorGroup(group);
    std::string groupText = groupName ? groupName : "group-" + std::to_string(group);
    if (group == CstaCodes::kUnspecifiedError) {
        _summary.errorValue = groupText;
        return;
    }
    BerElement value = parameter;
    if (parameter.constructed()) {
        BerReader inner = _fields.inside(parameter);
        if (!inner.next(value) || !(value.is(kEnumerated) || value.is(kInteger))) value.length = 0;
    }
    int64_t number = 0;
    if (!BerReader::integer(value, number)) {
        _summary.errorValue = groupText;
        return;
    }
    const char* name = groupName ? CstaCodes::errorValue(group, number) : nullptr;
    // Every group has its "generic": that one is named with its group.
    if (name && std::string(name) != "generic") {
        _summary.errorValue = name;
    } else {
        _summary.errorValue = groupText + " " + (name ? name : std::to_string(number));
    }
}

const char* ApduWalk::reject() {
    if (const char* problem = invokeId(true)) return problem;
    BerElement problem;
    int64_t value = 0;
    if (!_fields.next(problem) || !isContext(problem, kContextPrimitive) || !BerReader::integer(problem, value)) {
        return "reject problem missing or unreadable";
    }
    int64_t group = problem.tag;
    const char* groupName = CstaCodes::rejectGroup(group);
    const char* valueName = CstaCodes::rejectValue(group, value);
    _summary.problemGroup = groupName ? groupName : "problem-" + std::to_string(group);
    _summary.problemValue = valueName ? valueName : std::to_string(value);
    return nullptr;
}

// A summary that says only that, and why, the payload was not understood.
CstaSummary undecoded(const CstaSummary& summary, const char* problem) {
    CstaSummary plain;
    plain.size = summary.size;
    plain.head = summary.head;
    plain.problem = problem;
    return plain;
}

} // namespace

CstaSummary CstaWalker::walk(const uint8_t* data, size_t size) {
    CstaSummary summary;
    summary.size = size;
    if (data) summary.head.assign(data, data + std::min(size, CstaSummary::kHeadOctets));
    const char* problem = nullptr;
    if (!data || size == 0) return undecoded(summary, "empty");
    if (!BerReader::wellFormed(data, size, problem)) return undecoded(summary, problem);
    BerReader top(data, size);
    BerElement apdu;
    top.next(apdu);
    if (!top.atEnd()) return undecoded(summary, "bytes after the APDU");
    ApduWalk walk(summary, top.inside(apdu));
    switch (apdu.identifier) {
    case 0xA1: problem = walk.invoke(); break;
    case 0xA2: problem = walk.returnResult(); break;
    case 0xA3: problem = walk.returnError(); break;
    case 0xA4: problem = walk.reject(); break;
    default: problem = "not a ROSE APDU"; break;
    }
    if (problem) return undecoded(summary, problem);
    summary.kind = (CstaSummary::Kind)(apdu.identifier - 0xA0);
    return summary;
}

} // namespace csta
