// What one CSTA message holds, as far as a one-line summary of it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace csta {

// The result of CstaWalker::walk: the ROSE APDU's kind and invoke id, the operation, and the few
// details that name what happened (the event, the error, the reject problem, the devices). Names
// are the ASN.1 identifiers; a code no table knows is given as "operation-999" and the like.
// Fields that do not apply stay empty (or false).
struct CstaSummary {
    // The ROSE APDU: its tag number, or UNDECODED.
    enum Kind { UNDECODED = 0, INVOKE = 1, RETURN_RESULT = 2, RETURN_ERROR = 3, REJECT = 4 };

    Kind kind = UNDECODED;      // what the payload is
    size_t size = 0;            // payload octets
    std::vector<uint8_t> head;  // the first of them (up to kHeadOctets), shown when undecoded
    std::string problem;        // why it is undecoded (BER or APDU structure); empty otherwise

    bool hasInvokeId = false;   // false for a reject whose invoke id is NULL
    int64_t invokeId = 0;       // the invoke id
    bool hasOperation = false;  // an invoke's, or a returnResult's that carries its result
    int64_t operation = 0;      // the local operation code
    std::string operationName;  // "monitorStart", or "operation-999"

    std::string eventGroup;     // cSTAEventReport: "callControlEvents", or "eventGroup-9"
    std::string event;          // "delivered", or "callControlEvents-30" for an event no table knows
    std::string crossRef;       // monitor cross reference: hex of its octets, "00000001"

    std::string error;          // returnError: "universalFailure", or "error-5"
    std::string errorValue;     // "invalidDeviceID"; "security generic" where the value alone is ambiguous

    std::string problemGroup;   // reject: "general", or "problem-7"
    std::string problemValue;   // "mistypedPDU", or the value's number

    std::string device;         // the monitored or event's subject device: "201", "notKnown", "0x3201ff"
    std::string calling;        // the calling device (makeCall, events)
    std::string called;         // the called device (makeCall, events)

    static constexpr size_t kHeadOctets = 16; // octets shown of an undecoded payload

    // One line of printable ASCII (0x20 to 0x7E):
    //   invoke id=1 monitorStart device=201
    //   invoke id=5 cSTAEventReport delivered crossRef=00000001 device=201 calling=100 called=201
    //   returnResult id=1 monitorStart crossRef=00000001
    //   returnError id=2 makeCall universalFailure invalidDeviceID
    //   reject id=3 general mistypedPDU
    //   undecoded 20 bytes: a1 12 02 01 01 02 01 47 30 0a 30 08 80 06 32 30 ...
    // The operation name is for returnResult and returnError, used when the message names none
    // (the caller that matched the invoke id knows it); empty leaves it out. A reject's invoke id
    // NULL is "id=none". An undecoded payload shows its first 16 octets, " ..." when there are more.
    std::string text(const std::string& operationName = "") const;
};

} // namespace csta
