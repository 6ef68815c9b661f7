/*
 * Translates the numbers found in CSTA and ROSE messages into their ASN.1 identifiers, from
 * constant tables compiled into the program. Operations form one list searched by binary search,
 * so its rows must stay in ascending order of code. Events, errors and reject problems are
 * numbered afresh within each group, so they take two steps: a table of groups gives the group's
 * name, and a parallel array, indexed by the same group number, gives the table of its values. A
 * number without a row yields null, which callers have to expect.
 */
#include "csta/CstaCodes.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace csta {

namespace {

// One row of a code table: an enumerated value or tag number and its ASN.1 identifier.
struct CodeName {
    // Narrower than the int64_t the lookups take; the comparison widens this side, so a wire value
    // such as 4294967297 does not wrap round to 1 and borrow that row's name. In the group tables
    // the code must also equal the row's position, since the group number serves as an index
    // there.
    int32_t code;     // the value or tag number on the wire
    // A string literal, so the pointer handed out by a lookup stays valid for the life of the
    // process and the caller must not free it. Names are not unique across tables: "generic"
    // stands in six of the error tables and "unrecognizedInvocation" in two of the reject tables,
    // so a name only says enough together with its group.
    const char* name; // its identifier
};

// A table of rows, for the tables indexed by a group number.
struct Table {
    // Borrowed from one of the arrays below, not owned. Null goes together with a count of 0, as
    // in the last entry of kErrors: the search loop then ends before it touches the pointer, so a
    // group without values needs no check of its own.
    const CodeName* rows; // the rows, or null for a group without values
    size_t count;         // how many
};

// Takes the array by reference so that the compiler deduces its length N; a plain pointer would
// not match, which keeps a table from being paired with a wrong count. For kMediaAttachmentEvents
// N is 2. Being constexpr, it lets the arrays of tables below be filled in before the program runs
// any code, so lookups by group do not depend on the order in which static objects are
// constructed. The result only points at the rows, so the array must outlive it, as the
// namespace-level ones here do.
template <size_t N>
constexpr Table tableOf(const CodeName (&rows)[N]) {
    return Table{rows, N};
}

// Scans from the first row and stops at the first match, so a table may have gaps and need not be
// sorted, but a code entered twice would only show its first name. Searching kSecurityErrors for 4
// passes 0, 1 and 2 and returns "securityInfoViolated" from the fourth row; searching it for 3
// reaches the end and gives null.
const char* find(const Table& table, int64_t code) {
    for (size_t i = 0; i < table.count; i++) {
        if (table.rows[i].code == code) return table.rows[i].name;
    }
    return nullptr;
}

// Looks up a value inside a group: the group number picks an entry of tables, and the code is then
// searched only in that entry. The groups array gives the bound and confirms the number, so both
// arrays must have groupCount entries in the same order. Null covers both an unknown group and an
// unknown code; a caller who needs to tell them apart asks for the group's name separately.
const char* find(const Table* tables, const CodeName* groups, size_t groupCount, int64_t group, int64_t code) {
    // The bound is tested before groups[group] is read, because there is no row at or beyond
    // groupCount. The last test holds the array to its rule that the row at position n has code n:
    // with eight groups, 7 passes all the tests and 8 stops at the bound, while a group row out of
    // place gives null instead of the values of another group.
    if (group < 0 || (size_t)group >= groupCount || groups[group].code != group) return nullptr;
    // Indexing here relies on tables having as many entries as groups, which the static_asserts
    // below establish when the program is built.
    return find(tables[group], code);
}

// The operations, ordered by local code.
const CstaOperation kOperations[] = {
    {1, "alternateCall", false},
    {2, "answerCall", false},
    {4, "clearCall", false},
    {5, "clearConnection", false},
    {6, "conferenceCall", false},
    {7, "consultationCall", false},
    {9, "holdCall", false},
    {10, "makeCall", false},
    {11, "makePredictiveCall", false},
    {13, "reconnectCall", false},
    {14, "retrieveCall", false},
    {16, "transferCall", false},
    {18, "parkCall", false},
    {20, "singleStepConf", false},
    {21, "cSTAEventReport", true},
    {31, "routeRequest", true},
    {32, "reRouteRequest", true},
    {33, "routeSelectRequest", true},
    {34, "routeUsedRequest", true},
    {35, "routeEndRequest", true},
    {36, "routeReject", true},
    {50, "singleStepTrans", false},
    {51, "escape", false},
    {71, "monitorStart", false},
    {72, "changeMonitorFilter", false},
    {73, "monitorStop", false},
    {74, "snapshotDevice", false},
    {75, "snapshotCall", false},
    {76, "snapshotCallData", true},
    {77, "snapshotDeviceData", true},
    {110, "startDataPath", false},
    {111, "stopDataPath", false},
    {112, "sendData", false},
    {113, "sendMulticastData", false},
    {114, "sendBroadcastData", false},
    {115, "suspendDataPath", false},
    {116, "dataPathSuspended", false},
    {117, "resumeDataPath", false},
    {118, "dataPathResumed", false},
    {119, "fastData", false},
    {201, "getLogicalDeviceInformation", false},
    {202, "getPhysicalDeviceInformation", false},
    {203, "getSwitchingFunctionCapabilities", false},
    {204, "getSwitchingFunctionDevices", false},
    {205, "switchingFunctionDevices", false},
    {206, "changeSysStatFilter", false},
    {207, "systemRegister", false},
    {208, "systemRegisterAbort", true},
    {209, "systemRegisterCancel", false},
    {210, "requestSysStat", false},
    {211, "systemStatus", false},
    {212, "swFunctionCapsChanged", false},
    {213, "swFunctionDevicesChanged", false},
    {214, "acceptCall", false},
    {215, "callBack", false},
    {216, "callBackMessage", false},
    {217, "camponCall", false},
    {218, "deflectCall", false},
    {219, "dialDigits", false},
    {220, "directedPickupCall", false},
    {221, "groupPickupCall", false},
    {222, "intrudeCall", false},
    {223, "joinCall", false},
    {230, "associateData", false},
    {231, "cancelTelephonyTones", false},
    {232, "generateDigits", false},
    {233, "generateTelephonyTones", false},
    {234, "sendUserInfo", false},
    {244, "attachMediaService", false},
    {245, "detachMediaService", false},
    {248, "routeRegister", false},
    {249, "routeRegisterAbort", true},
    {250, "routeRegisterCancel", false},
    {260, "buttonPress", false},
    {261, "getAuditoryApparatusInformation", false},
    {262, "getButtonInformation", false},
    {263, "getDisplay", false},
    {264, "getHookswitchStatus", false},
    {265, "getLampInformation", false},
    {266, "getLampMode", false},
    {267, "getMessageWaitingIndicator", false},
    {268, "getMicrophoneGain", false},
    {269, "getMicrophoneMute", false},
    {270, "getRingerStatus", false},
    {271, "getSpeakerMute", false},
    {272, "getSpeakerVolume", false},
    {273, "setButtonInformation", false},
    {274, "setDisplay", false},
    {275, "setHookswitchStatus", false},
    {276, "setLampMode", false},
    {277, "setMessageWaitingIndicator", false},
    {278, "setMicrophoneGain", false},
    {279, "setMicrophoneMute", false},
    {280, "setRingerStatus", false},
    {281, "setSpeakerMute", false},
    {282, "setSpeakerVolume", false},
    {300, "callBackNonCallRelated", false},
    {301, "callBackMessageNonCallRelated", false},
    {302, "cancelCallBack", false},
    {303, "cancelCallBackMessage", false},
    {304, "getAgentState", false},
    {305, "getAutoAnswer", false},
    {306, "getAutoWorkMode", false},
    {307, "getCallerIDStatus", false},
    {308, "getDoNotDisturb", false},
    {309, "getForwarding", false},
    {310, "getLastNumberDialed", false},
    {311, "getRouteingMode", false},
    {312, "setAgentState", false},
    {313, "setAutoAnswer", false},
    {314, "setAutoWorkMode", false},
    {315, "setCallerIDStatus", false},
    {316, "setDoNotDisturb", false},
    {317, "setForwarding", false},
    {318, "setRouteingMode", false},
    {340, "ioRegister", false},
    {341, "ioRegisterAbort", true},
    {342, "ioRegisterCancel", false},
    {343, "dataCollected", false},
    {344, "dataCollectionResumed", false},
    {345, "dataCollectionSuspended", false},
    {346, "resumeDataCollection", false},
    {347, "startDataCollection", false},
    {348, "stopDataCollection", false},
    {349, "suspendDataCollection", false},
    {360, "cDRNotification", false},
    {361, "cDRReport", false},
    {362, "sendStoredCDR", false},
    {363, "startCDRTransmission", false},
    {364, "stopCDRTransmission", false},
    {365, "escapeRegister", false},
    {366, "escapeRegisterAbort", true},
    {367, "escapeRegisterCancel", false},
    {368, "privateDataVersionSelection", false},
    {370, "getCSTAFeature", false},
    {371, "getRegistrations", false},
    {372, "registrationInfo", false},
    {373, "getMonitors", false},
    {374, "monitorInfo", false},
    {375, "makeConnection", false},
    {376, "sendMessage", false},
    {377, "changeConnectionInformation", false},
    {378, "getCallBack", false},
    {500, "concatenateMessage", false},
    {501, "deleteMessage", false},
    {502, "playMessage", false},
    {503, "queryVoiceAttribute", false},
    {504, "reposition", false},
    {505, "resume", false},
    {506, "review", false},
    {507, "setVoiceAttribute", false},
    {508, "stop", false},
    {509, "suspend", false},
    {510, "synthesizeMessage", false},
    {511, "recordMessage", false},
    {512, "activate", false},
    {513, "clear", false},
    {514, "deactivate", false},
    {515, "queue", false},
    {516, "start", false},
    {530, "getLocationInformation", false},
    {531, "setLocationInformation", false},
    {532, "locationTrackingSessionResumed", false},
    {533, "locationTrackingSessionSuspended", false},
    {534, "resumeLocationTrackingSession", false},
    {535, "locationInformationReport", false},
    {536, "startLocationTrackingSession", false},
    {537, "stopLocationTrackingSession", false},
    {538, "suspendLocationTrackingSession", false},
    {539, "getLocationTrackingCapabilities", false},
    {540, "getLocationTrackingSessions", false},
    {541, "locationSessionInfoReport", false},
    {550, "getPresenceState", false},
    {551, "setPresenceState", false},
};

// EventSpecificInfo: the event groups, by context tag.
const CodeName kEventGroups[] = {
    {0, "callControlEvents"},
    {1, "callAssociatedEvents"},
    {2, "mediaAttachmentEvents"},
    {3, "physicalDeviceFeatureEvents"},
    {4, "logicalDeviceFeatureEvents"},
    {5, "deviceMaintenanceEvents"},
    {6, "voiceUnitEvents"},
    {7, "vendorSpecEvents"},
};

// CallControlEvents
const CodeName kCallControlEvents[] = {
    {0, "bridged"},
    {1, "callCleared"},
    {2, "conferenced"},
    {3, "connectionCleared"},
    {4, "delivered"},
    {5, "digitsDialed"},
    {6, "diverted"},
    {7, "established"},
    {8, "failed"},
    {9, "held"},
    {10, "networkCapabilitiesChanged"},
    {11, "networkReached"},
    {12, "offered"},
    {13, "originated"},
    {14, "queued"},
    {15, "retrieved"},
    {16, "serviceInitiated"},
    {17, "transferred"},
};

// CallAssociatedEvents
const CodeName kCallAssociatedEvents[] = {
    {0, "callInformation"},
    {1, "charging"},
    {2, "digitsGeneratedEvent"},
    {3, "telephonyTonesGeneratedEvent"},
    {4, "serviceCompletionFailure"},
};

// MediaAttachmentEvents
const CodeName kMediaAttachmentEvents[] = {
    {0, "mediaAttached"},
    {1, "mediaDetached"},
};

// PhysicalDeviceFeatureEvents
const CodeName kPhysicalDeviceFeatureEvents[] = {
    {0, "buttonInformation"},
    {1, "buttonPress"},
    {2, "displayUpdated"},
    {3, "hookswitch"},
    {4, "lampMode"},
    {5, "messageWaiting"},
    {6, "microphoneGain"},
    {7, "microphoneMute"},
    {8, "ringerStatus"},
    {9, "speakerMute"},
    {10, "speakerVolume"},
};

// LogicalDeviceFeatureEvents
const CodeName kLogicalDeviceFeatureEvents[] = {
    {0, "agentBusy"},
    {1, "agentLoggedOn"},
    {2, "agentLoggedOff"},
    {3, "agentNotReady"},
    {4, "agentReady"},
    {5, "agentWorkingAfterCall"},
    {6, "autoAnswer"},
    {7, "autoWorkMode"},
    {8, "callBack"},
    {9, "callBackMessage"},
    {10, "callerIDStatus"},
    {11, "doNotDisturb"},
    {12, "forwarding"},
    {13, "routeingMode"},
    {14, "presenceState"},
};

// DeviceMaintenanceEvents
const CodeName kDeviceMaintenanceEvents[] = {
    {0, "backInService"},
    {1, "deviceCapabilityChanged"},
    {2, "outOfService"},
    {3, "partiallyInService"},
};

// VoiceUnitEvents
const CodeName kVoiceUnitEvents[] = {
    {0, "play"},
    {1, "record"},
    {2, "review"},
    {3, "stop"},
    {4, "suspendPlay"},
    {5, "suspendRecord"},
    {6, "voiceAttributesChange"},
    {7, "bookmarkReached"},
    {8, "completed"},
    {9, "dtmfDetected"},
    {10, "emptied"},
    {11, "interruptionDetected"},
    {12, "notRecognized"},
    {13, "recognized"},
    {14, "silenceTimeoutExpired"},
    {15, "speechDetected"},
    {16, "started"},
    {17, "voiceErrorOccured"},
};

// VendorSpecEvents
const CodeName kVendorSpecEvents[] = {
    {0, "privateEvent"},
};

// The events of each group, in the order of kEventGroups.
const Table kEvents[] = {
    tableOf(kCallControlEvents),
    tableOf(kCallAssociatedEvents),
    tableOf(kMediaAttachmentEvents),
    tableOf(kPhysicalDeviceFeatureEvents),
    tableOf(kLogicalDeviceFeatureEvents),
    tableOf(kDeviceMaintenanceEvents),
    tableOf(kVoiceUnitEvents),
    tableOf(kVendorSpecEvents),
};

// UniversalFailure: its alternatives, by context tag.
const CodeName kErrorGroups[] = {
    {0, "operation"},
    {1, "security"},
    {2, "stateIncompatibility"},
    {3, "systemResourceAvailability"},
    {4, "subscribedResourceAvailability"},
    {5, "performanceManagement"},
    {6, "privateData"},
    {7, "unspecified"},
};

// OperationErrors (40 and 41 are unused).
const CodeName kOperationErrors[] = {
    {1, "generic"},
    {2, "requestIncompatibleWithObject"},
    {3, "valueOutOfRange"},
    {4, "objectNotKnown"},
    {5, "invalidCallingDeviceID"},
    {6, "invalidCalledDeviceID"},
    {7, "invalidForwardingDestination"},
    {8, "privilegeViolationSpecifiedDevice"},
    {9, "privilegeViolationCalledDevice"},
    {10, "privilegeViolationCallingDevice"},
    {11, "invalidCallID"},
    {12, "invalidDeviceID"},
    {13, "invalidConnectionID"},
    {14, "invalidDestination"},
    {15, "invalidFeature"},
    {16, "invalidAllocationState"},
    {17, "invalidCrossRefID"},
    {18, "invalidObjectType"},
    {19, "securityViolation"},
    {20, "invalidCorrelatorData"},
    {21, "invalidAccountCode"},
    {22, "invalidAuthCode"},
    {23, "requestIncompatibleWithCallingDevice"},
    {24, "requestIncompatibleWithCalledDevice"},
    {25, "invalidMsgID"},
    {26, "messageIDRequired"},
    {27, "requestIncompatibleWithMedia"},
    {28, "invalidFile"},
    {29, "atLeastOneConditionalParameterNotProvided"},
    {30, "featureAlreadySet"},
    {31, "invalidParameterValue"},
    {32, "invalidAgentGroup"},
    {33, "invalidAgentIdentifier"},
    {34, "invalidAgentPassword"},
    {35, "invalidAgentState"},
    {36, "invalidAlertTime"},
    {37, "invalidAutoAnswer"},
    {38, "invalidBitRate"},
    {39, "invalidButtonIdentifier"},
    {42, "invalidCallType"},
    {43, "invalidConnectionRate"},
    {44, "invalidConsultPurpose"},
    {45, "invalidDelayTolerance"},
    {46, "invalidDestinationDetect"},
    {47, "invalidDoNotDisturb"},
    {48, "invalidEscapeCrossRefID"},
    {49, "invalidFlowDirection"},
    {50, "serviceNotSupported"},
    {51, "invalidForwardingFlag"},
    {52, "invalidForwardingType"},
    {53, "invalidHookswitchType"},
    {54, "invalidHookswitchComponent"},
    {55, "invalidLampMode"},
    {56, "invalidLampID"},
    {57, "invalidMessageWaitingSetting"},
    {58, "invalidMicrophoneGain"},
    {59, "invalidMicrophoneMute"},
    {60, "invalidMonitorCrossRefID"},
    {61, "invalidMonitorFilter"},
    {62, "invalidMonitorObject"},
    {63, "invalidMonitorType"},
    {64, "invalidNumberOFChannels"},
    {65, "invalidParticipationType"},
    {66, "invalidRemainRetry"},
    {67, "invalidRingCount"},
    {68, "invalidRingPattern"},
    {69, "invalidRingVolume"},
    {70, "invalidRouteingAlgorithm"},
    {71, "invalidRouteingCrossRefID"},
    {72, "invalidRouteRegistrationCrossRefID"},
    {73, "invalidSpeakerVolume"},
    {74, "invalidSpeakerMute"},
    {75, "invalidSwitchingSubdomainCharsType"},
    {76, "invalidActiveCallObject"},
    {77, "invalidCalledDeviceObjectType"},
    {78, "invalidCallingDeviceObjectType"},
    {79, "invalidCallToBePickedUpObjectType"},
    {80, "invalidCallToDivertObjectType"},
    {81, "invalidCallToParkObjectType"},
    {82, "invalidHeldCallObject"},
    {83, "invalidMonitorObjectType"},
    {84, "invalidParkToObjectType"},
    {85, "notDifferentDevices"},
    {86, "notSameDevice"},
    {87, "invalidActiveCallID"},
    {88, "invalidHeldCallID"},
    {89, "invalidActiveConnectionID"},
    {90, "invalidHeldConnectionID"},
    {91, "invalidActiveDeviceID"},
    {92, "invalidCallToParkDeviceID"},
    {93, "invalidDestinationDeviceID"},
    {94, "invalidDivertingDeviceID"},
    {95, "invalidHeldDeviceID"},
    {96, "invalidParkToDeviceID"},
    {97, "invalidPickUpDeviceID"},
    {98, "parameterNotSupported"},
    {99, "accountCodeNotSupported"},
    {100, "agentGroupNotSupported"},
    {101, "agentPasswordNotSupported"},
    {102, "agentStateNotSupported"},
    {103, "alertTimeNotSupported"},
    {104, "allocationNotSupported"},
    {105, "authorisationCodeNotSupported"},
    {106, "autoAnswerNotSupported"},
    {107, "bitRateNotSupported"},
    {108, "buttonNotSupported"},
    {109, "callTypeNotSupported"},
    {110, "charactersToSendNotSupported"},
    {111, "connectionRateNotSupported"},
    {112, "connectionReservationNotSupported"},
    {113, "consultPurposeNotSupported"},
    {114, "correlatorDataNotSupported"},
    {115, "delayToleranceNotSupported"},
    {116, "destinationDetectNotSupported"},
    {117, "digitModeNotSupported"},
    {118, "errorValueNotSupported"},
    {119, "flowDirectionNotSupported"},
    {120, "forwardingDestinationNotSupported"},
    {121, "lampNotSupported"},
    {122, "monitorTypeNotSupported"},
    {123, "numberOfChannelsNotSupported"},
    {124, "parameterTypeNotSupported"},
    {125, "priorityNotSupported"},
    {126, "privateDataNotSupported"},
    {127, "pulseDurationNotSupported"},
    {128, "pulseRateNotSupported"},
    {129, "remainRetryNotSupported"},
    {130, "ringCountNotSupported"},
    {131, "routeUsedNotSupported"},
    {132, "securityNotSupported"},
    {133, "swSubdomainCCIETypeNotSupported"},
    {134, "toneDurationNotSupported"},
    {135, "sysStatRegIDNotSupported"},
    {136, "userDataNotSupported"},
    {137, "privilegeViolationActiveDevice"},
    {138, "privilegeViolationCallToParkDevice"},
    {139, "privilegeViolationDestinationDevice"},
    {140, "privilegeViolationOnDivertingDevice"},
    {141, "privilegeViolationHeldDevice"},
    {142, "privilegeViolationOnParkToDevice"},
    {143, "privilegeViolationPickUpDevice"},
    {144, "routeingTimerExpired"},
    {145, "requestIncompatibleWithConnection"},
    {146, "requestIncompatibleWithActiveConnection"},
    {147, "requestIncompatibleWithHeldConnection"},
    {148, "requestIncompatibleWithDevice"},
    {149, "requestIncompatibleWithSubjectDevice"},
    {150, "requestIncompatibleWithActiveDevice"},
    {151, "requestIncompatibleWithCallToParkDevice"},
    {152, "requestIncompatibleWithDestinationDevice"},
    {153, "requestIncompatibleWithDivertingDevice"},
    {154, "requestIncompatibleWithHeldDevice"},
    {155, "requestIncompatibleWithParkToDevice"},
    {156, "requestIncompatibleWithPickupDevice"},
    {157, "agentStateOutOfRange"},
    {158, "alertTimeOutOfRange"},
    {159, "allocationOutOfRange"},
    {160, "autoAnswerOutOfRange"},
    {161, "bitRateOutOfRange"},
    {162, "callTypeOutOfRange"},
    {163, "connectionRateOutOfRange"},
    {164, "connectionReservoationOutOfRange"},
    {165, "consultPurposeOutOfRange"},
    {166, "correlatorDataOutOfRange"},
    {167, "delayToleranceOutOfRange"},
    {168, "destinationDetectOutOfRange"},
    {169, "digitModeOutOfRange"},
    {170, "doNotDisturbOutOfRange"},
    {171, "flowDirectionOutOfRange"},
    {172, "forwardingFlagOutOfRange"},
    {173, "forwardingTypeOutOfRange"},
    {174, "hookswitchComponentOutOfRange"},
    {175, "hookswitchTypeOutOfRange"},
    {176, "lampModeOutOfRange"},
    {177, "messageWaitingSettingOutOfRange"},
    {178, "micGainOutOfRange"},
    {179, "micMuteOutOfRange"},
    {180, "monitorTypeOutOfRange"},
    {181, "numberOfChannelsOutOfRange"},
    {182, "participationTypeOutOfRange"},
    {183, "pulseDurationOutOfRange"},
    {184, "pulseRateOutOfRange"},
    {185, "ringCountOutOfRange"},
    {186, "ringPatternOutOfRange"},
    {187, "ringVolumnOutOfRange"},
    {188, "routeingAlgorithmOutOfRange"},
    {189, "speakerMuteOutOfRange"},
    {190, "speakerVolumeOutOfRange"},
    {191, "switchingCcittTypeOutOfRange"},
    {192, "systemStatusOutOfRange"},
    {193, "toneCharacterOutOfRange"},
    {194, "toneDurationOutOfRange"},
    {195, "invalidDestinationDeviceObject"},
};

// SecurityErrors (3 is unused)
const CodeName kSecurityErrors[] = {
    {0, "generic"},
    {1, "sequenceNumberViolated"},
    {2, "timeStampViolated"},
    {4, "securityInfoViolated"},
};

// StateIncompatibilityErrors
const CodeName kStateIncompatibilityErrors[] = {
    {1, "generic"},
    {2, "invalidObjectState"},
    {3, "invalidConnectionIDForActiveCall"},
    {4, "noActiveCall"},
    {5, "noHeldCall"},
    {6, "noCallToClear"},
    {7, "noConnectionToClear"},
    {8, "noCallToAnswer"},
    {9, "noCallToComplete"},
    {10, "notAbleToPlay"},
    {11, "notAbleToResume"},
    {12, "endOfMsg"},
    {13, "beginningOfMsg"},
    {14, "msgSuspended"},
    {15, "invalidDeviceState"},
    {16, "connectedCallExists"},
    {17, "invalidActiveDeviceState"},
    {18, "invalidCalledDeviceState"},
    {19, "invalidCallingDeviceState"},
    {20, "invalidCallToParkDeviceState"},
    {21, "invalidDestinationDeviceState"},
    {22, "invalidDivertingDeviceState"},
    {23, "invalidHeldDeviceState"},
    {24, "invalidParkToDeviceState"},
    {25, "invalidConnectionState"},
    {26, "invalidActiveConnectionState"},
    {27, "invalidHeldConnectionState"},
    {28, "incorrectMsgState"},
};

// SystemResourceAvailabilityErrors
const CodeName kSystemResourceAvailabilityErrors[] = {
    {1, "generic"},
    {2, "resourceBusy"},
    {3, "internalResourceBusy"},
    {4, "resourceOutOfService"},
    {5, "networkBusy"},
    {6, "networkOutOfService"},
    {7, "overallMonitorLimitExceeded"},
    {8, "conferenceMemberLimitExceeded"},
    {9, "classifierBusy"},
    {10, "noMediaChannelsAvailable"},
    {11, "channelsInUseForBridgedDevices"},
    {12, "channelsInUseForData"},
    {13, "toneDetectorBusy"},
    {14, "toneGeneratorBusy"},
    {15, "deviceOutOfService"},
    {16, "activeDeviceOutOfService"},
    {17, "calledDeviceOutOfService"},
    {18, "callingDeviceOutOfService"},
    {19, "callToParkDeviceOutOfService"},
    {20, "destinationDeviceOutOfService"},
    {21, "divertingDeviceOutOfService"},
    {22, "heldDeviceOutOfService"},
    {23, "parkToDeviceOutOfService"},
    {24, "pickupDeviceOutOfService"},
    {25, "otherResourceOutOfService"},
    {26, "resourceLimitExceeded"},
    {27, "registrationLimitExceeded"},
    {28, "conferenceResourceCannotBeSatisfied"},
    {29, "maxDevicesExceeded"},
    {30, "startTimeOutOfRange"},
    {31, "durationExceeded"},
};

// SubscribedResourceAvailabilityErrors
const CodeName kSubscribedResourceAvailabilityErrors[] = {
    {1, "generic"},
    {2, "objectMonitorLimitExceeded"},
    {3, "trunkLimitExceeded"},
    {4, "outstandingReqLimitExceeded"},
    {5, "objectRegistrationLimitExceeded"},
};

// PerformanceManagementErrors
const CodeName kPerformanceManagementErrors[] = {
    {1, "generic"},
    {2, "performanceLimitExceeded"},
};

// PrivateDataInfoErrors
const CodeName kPrivateDataInfoErrors[] = {
    {1, "cSTAPrivateDataInfoError"},
};

// The values of each UniversalFailure alternative, in the order of kErrorGroups; unspecified is a NULL.
const Table kErrors[] = {
    tableOf(kOperationErrors),
    tableOf(kSecurityErrors),
    tableOf(kStateIncompatibilityErrors),
    tableOf(kSystemResourceAvailabilityErrors),
    tableOf(kSubscribedResourceAvailabilityErrors),
    tableOf(kPerformanceManagementErrors),
    tableOf(kPrivateDataInfoErrors),
    Table{nullptr, 0},
};

// The ROSE reject problem alternatives, by context tag.
const CodeName kRejectGroups[] = {
    {0, "general"},
    {1, "invoke"},
    {2, "returnResult"},
    {3, "returnError"},
};

// GeneralProblem
const CodeName kGeneralProblems[] = {
    {0, "unrecognizedPDU"},
    {1, "mistypedPDU"},
    {2, "badlyStructuredPDU"},
};

// InvokeProblem
const CodeName kInvokeProblems[] = {
    {0, "duplicateInvocation"},
    {1, "unrecognizedOperation"},
    {2, "mistypedArgument"},
    {3, "resourceLimitation"},
    {4, "releaseInProgress"},
    {5, "unrecognizedLinkedId"},
    {6, "linkedResponseUnexpected"},
    {7, "unexpectedLinkedOperation"},
};

// ReturnResultProblem
const CodeName kReturnResultProblems[] = {
    {0, "unrecognizedInvocation"},
    {1, "resultResponseUnexpected"},
    {2, "mistypedResult"},
};

// ReturnErrorProblem
const CodeName kReturnErrorProblems[] = {
    {0, "unrecognizedInvocation"},
    {1, "errorResponseUnexpected"},
    {2, "unrecognizedError"},
    {3, "unexpectedError"},
    {4, "mistypedParameter"},
};

// The values of each problem alternative, in the order of kRejectGroups.
const Table kRejects[] = {
    tableOf(kGeneralProblems),
    tableOf(kInvokeProblems),
    tableOf(kReturnResultProblems),
    tableOf(kReturnErrorProblems),
};

// Event numbers reach kEvents through a bound taken from kEventGroups, so a group added without
// its table would be read past the end of kEvents; this stops the build instead. Only the number
// of entries is compared, eight on each side: swapping two tables would still compile and would
// name events after the wrong group, so the order has to be kept by hand.
static_assert(sizeof(kEvents) / sizeof(kEvents[0]) == sizeof(kEventGroups) / sizeof(kEventGroups[0]),
              "one event table per group");
// The counts agree only because the alternative "unspecified", which has no values, still has its
// empty entry at position 7. Removing that entry would leave seven tables for eight alternatives
// and fail the build.
static_assert(sizeof(kErrors) / sizeof(kErrors[0]) == sizeof(kErrorGroups) / sizeof(kErrorGroups[0]),
              "one value table per UniversalFailure alternative");
// Four on each side. A new alternative takes a row at the end of kRejectGroups, with the next
// number as its code, and a table at the same position in kRejects.
static_assert(sizeof(kRejects) / sizeof(kRejects[0]) == sizeof(kRejectGroups) / sizeof(kRejectGroups[0]),
              "one value table per problem alternative");

} // namespace

// Serves both whoever needs the whole list and the search in operation(). The reference is to one
// shared object, so keeping it costs no copy, and pointers to its rows stay good between calls
// because the vector is const and its storage does not move.
const std::vector<CstaOperation>& CstaCodes::operations() {
    // Copied from kOperations on the first call; the language guarantees that concurrent first
    // callers still get one single copy. The rows keep the order of the array, which the binary
    // search depends on.
    static const std::vector<CstaOperation> all(std::begin(kOperations), std::end(kOperations));
    return all;
}

// Finds an operation by its local code, or gives null when the list has no such row, as for 3 or
// for 22 to 30. The search depends on kOperations being in ascending order, so a new row goes to
// its place by number and not simply to the end; out of order, it or its neighbours could be
// missed. The pointer returned is into the shared list and must not be freed.
const CstaOperation* CstaCodes::operation(int64_t code) {
    // Ordered by code.
    const std::vector<CstaOperation>& all = operations();
    // The result is the first row whose code is not below the wanted one, which need not be a
    // match: for 3 it is the row of 4, clearCall, and for 552 it is the end of the list. The
    // comparison takes the row first and the bare number second, as lower_bound calls it, so no
    // dummy row has to be made to search with.
    auto at = std::lower_bound(all.begin(), all.end(), code,
                               [](const CstaOperation& row, int64_t wanted) { return row.code < wanted; });
    // The end has to be ruled out before the row is read, since there is none there. The code is
    // then compared for equality: 21 lands on cSTAEventReport and is returned, while 3 lands on 4
    // and gives null.
    return at != all.end() && at->code == code ? &*at : nullptr;
}

// Names an event group from its context tag: 0 gives "callControlEvents", 7 gives
// "vendorSpecEvents", and 8 or a negative number gives null. Unlike event(), this searches
// kEventGroups by code and not by position, so it needs no bound check.
const char* CstaCodes::eventGroup(int64_t group) {
    return find(tableOf(kEventGroups), group);
}

// Names an event from its group and its number within that group; the number alone is ambiguous,
// as each group counts from 0. Event 4 is "delivered" in group 0, "serviceCompletionFailure" in
// group 1 and null in group 2, which has only 0 and 1. An unknown group gives null as well,
// whatever the event.
const char* CstaCodes::event(int64_t group, int64_t event) {
    return find(kEvents, kEventGroups, std::size(kEventGroups), group, event);
}

// Names the alternative of a UniversalFailure from its context tag. A name here does not promise
// that values exist: 7 gives "unspecified", yet errorValue gives null for that group with any
// number, so the group's name is then the whole answer.
const char* CstaCodes::errorGroup(int64_t group) {
    return find(tableOf(kErrorGroups), group);
}

// Names an error value within its alternative. The alternatives do not start alike: security
// counts from 0, the others that have values from 1, so "generic" is 0 in group 1 but 1 in groups
// 0 and 2 to 5. Numbers left out of a table give null, such as 40 and 41 in group 0 or 3 in group
// 1, and so does 0 in group 0.
const char* CstaCodes::errorValue(int64_t group, int64_t value) {
    return find(kErrors, kErrorGroups, std::size(kErrorGroups), group, value);
}

// Names the kind of problem in a ROSE reject from its context tag: 1 gives "invoke" and 4 gives
// null. The same number selects the table in rejectValue, so a caller passes it on unchanged.
const char* CstaCodes::rejectGroup(int64_t group) {
    return find(tableOf(kRejectGroups), group);
}

// Names the problem within its kind, since one number means different things: 1 is "mistypedPDU"
// in group 0, "unrecognizedOperation" in group 1, "resultResponseUnexpected" in group 2 and
// "errorResponseUnexpected" in group 3. The tables differ in length, so 3 has a name in groups 1
// and 3 but gives null in groups 0 and 2.
const char* CstaCodes::rejectValue(int64_t group, int64_t value) {
    return find(kRejects, kRejectGroups, std::size(kRejectGroups), group, value);
}

} // namespace csta
