-- Wireshark dissector for the CSTA messages the Quorvel relay carries between a PBX and its client.
--
-- On the client's TCP connection each message is in its LAN form: 0x26, a byte with the flag 0x80
-- and the upper seven bits of the payload length, a byte with the lower eight, then the payload, a
-- BER-encoded ROSE APDU (a client may also send 0x00, a length byte and the payload). The dissector
-- is found by TCP port 2555: the daemon's default client port, and the PBX side of the captures the
-- daemon writes, so neither a live capture of that port nor such a file needs "Decode As". Several
-- messages in one segment and a message spread over segments are both taken (TCP reassembly).
--
-- Each message gets one line in the Info column and the tree, for example
--   invoke id=1 monitorStart device=201
--   returnError id=2 universalFailure invalidDeviceID
-- with the names of the ASN.1 definitions; what cannot be read is "undecoded N bytes" (N: the bytes
-- after the LAN header, or all the bytes of something that is no message). Filters: quorvelcsta.rose,
-- .invoke_id, .operation, .event, .cross_ref, .error, .error_group, .error_value, .problem_group,
-- .problem, .device, .calling, .called.
--
-- Use:  tshark -X lua_script:quorvel-csta.lua -r relay.pcapng
-- or install it into a Lua plugin folder ("tshark -G folders"), as `make install` does.

local PORT = 2555        -- TCP port the dissector is registered on
local MAX_CHILDREN = 64  -- elements read inside one constructed element: a summary needs the first few

-- Every CSTA operation by its local code, one a line (compared with the daemon's own table).
local OPERATIONS = {
    [1] = "alternateCall",
    [2] = "answerCall",
    [4] = "clearCall",
    [5] = "clearConnection",
    [6] = "conferenceCall",
    [7] = "consultationCall",
    [9] = "holdCall",
    [10] = "makeCall",
    [11] = "makePredictiveCall",
    [13] = "reconnectCall",
    [14] = "retrieveCall",
    [16] = "transferCall",
    [18] = "parkCall",
    [20] = "singleStepConf",
    [21] = "cSTAEventReport",
    [31] = "routeRequest",
    [32] = "reRouteRequest",
    [33] = "routeSelectRequest",
    [34] = "routeUsedRequest",
    [35] = "routeEndRequest",
    [36] = "routeReject",
    [50] = "singleStepTrans",
    [51] = "escape",
    [71] = "monitorStart",
    [72] = "changeMonitorFilter",
    [73] = "monitorStop",
    [74] = "snapshotDevice",
    [75] = "snapshotCall",
    [76] = "snapshotCallData",
    [77] = "snapshotDeviceData",
    [110] = "startDataPath",
    [111] = "stopDataPath",
    [112] = "sendData",
    [113] = "sendMulticastData",
    [114] = "sendBroadcastData",
    [115] = "suspendDataPath",
    [116] = "dataPathSuspended",
    [117] = "resumeDataPath",
    [118] = "dataPathResumed",
    [119] = "fastData",
    [201] = "getLogicalDeviceInformation",
    [202] = "getPhysicalDeviceInformation",
    [203] = "getSwitchingFunctionCapabilities",
    [204] = "getSwitchingFunctionDevices",
    [205] = "switchingFunctionDevices",
    [206] = "changeSysStatFilter",
    [207] = "systemRegister",
    [208] = "systemRegisterAbort",
    [209] = "systemRegisterCancel",
    [210] = "requestSysStat",
    [211] = "systemStatus",
    [212] = "swFunctionCapsChanged",
    [213] = "swFunctionDevicesChanged",
    [214] = "acceptCall",
    [215] = "callBack",
    [216] = "callBackMessage",
    [217] = "camponCall",
    [218] = "deflectCall",
    [219] = "dialDigits",
    [220] = "directedPickupCall",
    [221] = "groupPickupCall",
    [222] = "intrudeCall",
    [223] = "joinCall",
    [230] = "associateData",
    [231] = "cancelTelephonyTones",
    [232] = "generateDigits",
    [233] = "generateTelephonyTones",
    [234] = "sendUserInfo",
    [244] = "attachMediaService",
    [245] = "detachMediaService",
    [248] = "routeRegister",
    [249] = "routeRegisterAbort",
    [250] = "routeRegisterCancel",
    [260] = "buttonPress",
    [261] = "getAuditoryApparatusInformation",
    [262] = "getButtonInformation",
    [263] = "getDisplay",
    [264] = "getHookswitchStatus",
    [265] = "getLampInformation",
    [266] = "getLampMode",
    [267] = "getMessageWaitingIndicator",
    [268] = "getMicrophoneGain",
    [269] = "getMicrophoneMute",
    [270] = "getRingerStatus",
    [271] = "getSpeakerMute",
    [272] = "getSpeakerVolume",
    [273] = "setButtonInformation",
    [274] = "setDisplay",
    [275] = "setHookswitchStatus",
    [276] = "setLampMode",
    [277] = "setMessageWaitingIndicator",
    [278] = "setMicrophoneGain",
    [279] = "setMicrophoneMute",
    [280] = "setRingerStatus",
    [281] = "setSpeakerMute",
    [282] = "setSpeakerVolume",
    [300] = "callBackNonCallRelated",
    [301] = "callBackMessageNonCallRelated",
    [302] = "cancelCallBack",
    [303] = "cancelCallBackMessage",
    [304] = "getAgentState",
    [305] = "getAutoAnswer",
    [306] = "getAutoWorkMode",
    [307] = "getCallerIDStatus",
    [308] = "getDoNotDisturb",
    [309] = "getForwarding",
    [310] = "getLastNumberDialed",
    [311] = "getRouteingMode",
    [312] = "setAgentState",
    [313] = "setAutoAnswer",
    [314] = "setAutoWorkMode",
    [315] = "setCallerIDStatus",
    [316] = "setDoNotDisturb",
    [317] = "setForwarding",
    [318] = "setRouteingMode",
    [340] = "ioRegister",
    [341] = "ioRegisterAbort",
    [342] = "ioRegisterCancel",
    [343] = "dataCollected",
    [344] = "dataCollectionResumed",
    [345] = "dataCollectionSuspended",
    [346] = "resumeDataCollection",
    [347] = "startDataCollection",
    [348] = "stopDataCollection",
    [349] = "suspendDataCollection",
    [360] = "cDRNotification",
    [361] = "cDRReport",
    [362] = "sendStoredCDR",
    [363] = "startCDRTransmission",
    [364] = "stopCDRTransmission",
    [365] = "escapeRegister",
    [366] = "escapeRegisterAbort",
    [367] = "escapeRegisterCancel",
    [368] = "privateDataVersionSelection",
    [370] = "getCSTAFeature",
    [371] = "getRegistrations",
    [372] = "registrationInfo",
    [373] = "getMonitors",
    [374] = "monitorInfo",
    [375] = "makeConnection",
    [376] = "sendMessage",
    [377] = "changeConnectionInformation",
    [378] = "getCallBack",
    [500] = "concatenateMessage",
    [501] = "deleteMessage",
    [502] = "playMessage",
    [503] = "queryVoiceAttribute",
    [504] = "reposition",
    [505] = "resume",
    [506] = "review",
    [507] = "setVoiceAttribute",
    [508] = "stop",
    [509] = "suspend",
    [510] = "synthesizeMessage",
    [511] = "recordMessage",
    [512] = "activate",
    [513] = "clear",
    [514] = "deactivate",
    [515] = "queue",
    [516] = "start",
    [530] = "getLocationInformation",
    [531] = "setLocationInformation",
    [532] = "locationTrackingSessionResumed",
    [533] = "locationTrackingSessionSuspended",
    [534] = "resumeLocationTrackingSession",
    [535] = "locationInformationReport",
    [536] = "startLocationTrackingSession",
    [537] = "stopLocationTrackingSession",
    [538] = "suspendLocationTrackingSession",
    [539] = "getLocationTrackingCapabilities",
    [540] = "getLocationTrackingSessions",
    [541] = "locationSessionInfoReport",
    [550] = "getPresenceState",
    [551] = "setPresenceState",
}

local ROSE_TYPES = { [1] = "invoke", [2] = "returnResult", [3] = "returnError", [4] = "reject" }

-- cSTAEventReport: the event groups of EventSpecificInfo and the events in each, by tag number.
local EVENT_GROUPS = {
    [0] = { name = "callControlEvents", events = {
        [0] = "bridged", [1] = "callCleared", [2] = "conferenced", [3] = "connectionCleared", [4] = "delivered",
        [5] = "digitsDialed", [6] = "diverted", [7] = "established", [8] = "failed", [9] = "held",
        [10] = "networkCapabilitiesChanged", [11] = "networkReached", [12] = "offered", [13] = "originated",
        [14] = "queued", [15] = "retrieved", [16] = "serviceInitiated", [17] = "transferred" } },
    [1] = { name = "callAssociatedEvents", events = {
        [0] = "callInformation", [1] = "charging", [2] = "digitsGeneratedEvent",
        [3] = "telephonyTonesGeneratedEvent", [4] = "serviceCompletionFailure" } },
    [2] = { name = "mediaAttachmentEvents", events = { [0] = "mediaAttached", [1] = "mediaDetached" } },
    [3] = { name = "physicalDeviceFeatureEvents", events = {
        [0] = "buttonInformation", [1] = "buttonPress", [2] = "displayUpdated", [3] = "hookswitch",
        [4] = "lampMode", [5] = "messageWaiting", [6] = "microphoneGain", [7] = "microphoneMute",
        [8] = "ringerStatus", [9] = "speakerMute", [10] = "speakerVolume" } },
    [4] = { name = "logicalDeviceFeatureEvents", events = {
        [0] = "agentBusy", [1] = "agentLoggedOn", [2] = "agentLoggedOff", [3] = "agentNotReady",
        [4] = "agentReady", [5] = "agentWorkingAfterCall", [6] = "autoAnswer", [7] = "autoWorkMode",
        [8] = "callBack", [9] = "callBackMessage", [10] = "callerIDStatus", [11] = "doNotDisturb",
        [12] = "forwarding", [13] = "routeingMode", [14] = "presenceState" } },
    [5] = { name = "deviceMaintenanceEvents", events = {
        [0] = "backInService", [1] = "deviceCapabilityChanged", [2] = "outOfService",
        [3] = "partiallyInService" } },
    [6] = { name = "voiceUnitEvents", events = {
        [0] = "play", [1] = "record", [2] = "review", [3] = "stop", [4] = "suspendPlay", [5] = "suspendRecord",
        [6] = "voiceAttributesChange", [7] = "bookmarkReached", [8] = "completed", [9] = "dtmfDetected",
        [10] = "emptied", [11] = "interruptionDetected", [12] = "notRecognized", [13] = "recognized",
        [14] = "silenceTimeoutExpired", [15] = "speechDetected", [16] = "started", [17] = "voiceErrorOccured" } },
    [7] = { name = "vendorSpecEvents", events = { [0] = "privateEvent" } },
}

-- The error codes of returnError, and the groups of universalFailure with their values.
local ERRORS = { [1] = "universalFailure" }
local ERROR_GROUPS = {
    [0] = { name = "operation", values = {
        [1] = "generic", [2] = "requestIncompatibleWithObject", [3] = "valueOutOfRange",
        [4] = "objectNotKnown", [5] = "invalidCallingDeviceID", [6] = "invalidCalledDeviceID",
        [7] = "invalidForwardingDestination", [8] = "privilegeViolationSpecifiedDevice",
        [9] = "privilegeViolationCalledDevice", [10] = "privilegeViolationCallingDevice",
        [11] = "invalidCallID", [12] = "invalidDeviceID", [13] = "invalidConnectionID",
        [14] = "invalidDestination", [15] = "invalidFeature", [16] = "invalidAllocationState",
        [17] = "invalidCrossRefID", [18] = "invalidObjectType", [19] = "securityViolation",
        [20] = "invalidCorrelatorData", [21] = "invalidAccountCode", [22] = "invalidAuthCode",
        [23] = "requestIncompatibleWithCallingDevice", [24] = "requestIncompatibleWithCalledDevice",
        [25] = "invalidMsgID", [26] = "messageIDRequired", [27] = "requestIncompatibleWithMedia",
        [28] = "invalidFile", [29] = "atLeastOneConditionalParameterNotProvided", [30] = "featureAlreadySet",
        [31] = "invalidParameterValue", [32] = "invalidAgentGroup", [33] = "invalidAgentIdentifier",
        [34] = "invalidAgentPassword", [35] = "invalidAgentState", [36] = "invalidAlertTime",
        [37] = "invalidAutoAnswer", [38] = "invalidBitRate", [39] = "invalidButtonIdentifier",
        [42] = "invalidCallType", [43] = "invalidConnectionRate", [44] = "invalidConsultPurpose",
        [45] = "invalidDelayTolerance", [46] = "invalidDestinationDetect", [47] = "invalidDoNotDisturb",
        [48] = "invalidEscapeCrossRefID", [49] = "invalidFlowDirection", [50] = "serviceNotSupported",
        [51] = "invalidForwardingFlag", [52] = "invalidForwardingType", [53] = "invalidHookswitchType",
        [54] = "invalidHookswitchComponent", [55] = "invalidLampMode", [56] = "invalidLampID",
        [57] = "invalidMessageWaitingSetting", [58] = "invalidMicrophoneGain", [59] = "invalidMicrophoneMute",
        [60] = "invalidMonitorCrossRefID", [61] = "invalidMonitorFilter", [62] = "invalidMonitorObject",
        [63] = "invalidMonitorType", [64] = "invalidNumberOFChannels", [65] = "invalidParticipationType",
        [66] = "invalidRemainRetry", [67] = "invalidRingCount", [68] = "invalidRingPattern",
        [69] = "invalidRingVolume", [70] = "invalidRouteingAlgorithm", [71] = "invalidRouteingCrossRefID",
        [72] = "invalidRouteRegistrationCrossRefID", [73] = "invalidSpeakerVolume",
        [74] = "invalidSpeakerMute", [75] = "invalidSwitchingSubdomainCharsType",
        [76] = "invalidActiveCallObject", [77] = "invalidCalledDeviceObjectType",
        [78] = "invalidCallingDeviceObjectType", [79] = "invalidCallToBePickedUpObjectType",
        [80] = "invalidCallToDivertObjectType", [81] = "invalidCallToParkObjectType",
        [82] = "invalidHeldCallObject", [83] = "invalidMonitorObjectType", [84] = "invalidParkToObjectType",
        [85] = "notDifferentDevices", [86] = "notSameDevice", [87] = "invalidActiveCallID",
        [88] = "invalidHeldCallID", [89] = "invalidActiveConnectionID", [90] = "invalidHeldConnectionID",
        [91] = "invalidActiveDeviceID", [92] = "invalidCallToParkDeviceID",
        [93] = "invalidDestinationDeviceID", [94] = "invalidDivertingDeviceID", [95] = "invalidHeldDeviceID",
        [96] = "invalidParkToDeviceID", [97] = "invalidPickUpDeviceID", [98] = "parameterNotSupported",
        [99] = "accountCodeNotSupported", [100] = "agentGroupNotSupported",
        [101] = "agentPasswordNotSupported", [102] = "agentStateNotSupported",
        [103] = "alertTimeNotSupported", [104] = "allocationNotSupported",
        [105] = "authorisationCodeNotSupported", [106] = "autoAnswerNotSupported",
        [107] = "bitRateNotSupported", [108] = "buttonNotSupported", [109] = "callTypeNotSupported",
        [110] = "charactersToSendNotSupported", [111] = "connectionRateNotSupported",
        [112] = "connectionReservationNotSupported", [113] = "consultPurposeNotSupported",
        [114] = "correlatorDataNotSupported", [115] = "delayToleranceNotSupported",
        [116] = "destinationDetectNotSupported", [117] = "digitModeNotSupported",
        [118] = "errorValueNotSupported", [119] = "flowDirectionNotSupported",
        [120] = "forwardingDestinationNotSupported", [121] = "lampNotSupported",
        [122] = "monitorTypeNotSupported", [123] = "numberOfChannelsNotSupported",
        [124] = "parameterTypeNotSupported", [125] = "priorityNotSupported",
        [126] = "privateDataNotSupported", [127] = "pulseDurationNotSupported",
        [128] = "pulseRateNotSupported", [129] = "remainRetryNotSupported", [130] = "ringCountNotSupported",
        [131] = "routeUsedNotSupported", [132] = "securityNotSupported",
        [133] = "swSubdomainCCIETypeNotSupported", [134] = "toneDurationNotSupported",
        [135] = "sysStatRegIDNotSupported", [136] = "userDataNotSupported",
        [137] = "privilegeViolationActiveDevice", [138] = "privilegeViolationCallToParkDevice",
        [139] = "privilegeViolationDestinationDevice", [140] = "privilegeViolationOnDivertingDevice",
        [141] = "privilegeViolationHeldDevice", [142] = "privilegeViolationOnParkToDevice",
        [143] = "privilegeViolationPickUpDevice", [144] = "routeingTimerExpired",
        [145] = "requestIncompatibleWithConnection", [146] = "requestIncompatibleWithActiveConnection",
        [147] = "requestIncompatibleWithHeldConnection", [148] = "requestIncompatibleWithDevice",
        [149] = "requestIncompatibleWithSubjectDevice", [150] = "requestIncompatibleWithActiveDevice",
        [151] = "requestIncompatibleWithCallToParkDevice", [152] = "requestIncompatibleWithDestinationDevice",
        [153] = "requestIncompatibleWithDivertingDevice", [154] = "requestIncompatibleWithHeldDevice",
        [155] = "requestIncompatibleWithParkToDevice", [156] = "requestIncompatibleWithPickupDevice",
        [157] = "agentStateOutOfRange", [158] = "alertTimeOutOfRange", [159] = "allocationOutOfRange",
        [160] = "autoAnswerOutOfRange", [161] = "bitRateOutOfRange", [162] = "callTypeOutOfRange",
        [163] = "connectionRateOutOfRange", [164] = "connectionReservoationOutOfRange",
        [165] = "consultPurposeOutOfRange", [166] = "correlatorDataOutOfRange",
        [167] = "delayToleranceOutOfRange", [168] = "destinationDetectOutOfRange",
        [169] = "digitModeOutOfRange", [170] = "doNotDisturbOutOfRange", [171] = "flowDirectionOutOfRange",
        [172] = "forwardingFlagOutOfRange", [173] = "forwardingTypeOutOfRange",
        [174] = "hookswitchComponentOutOfRange", [175] = "hookswitchTypeOutOfRange",
        [176] = "lampModeOutOfRange", [177] = "messageWaitingSettingOutOfRange", [178] = "micGainOutOfRange",
        [179] = "micMuteOutOfRange", [180] = "monitorTypeOutOfRange", [181] = "numberOfChannelsOutOfRange",
        [182] = "participationTypeOutOfRange", [183] = "pulseDurationOutOfRange",
        [184] = "pulseRateOutOfRange", [185] = "ringCountOutOfRange", [186] = "ringPatternOutOfRange",
        [187] = "ringVolumnOutOfRange", [188] = "routeingAlgorithmOutOfRange",
        [189] = "speakerMuteOutOfRange", [190] = "speakerVolumeOutOfRange",
        [191] = "switchingCcittTypeOutOfRange", [192] = "systemStatusOutOfRange",
        [193] = "toneCharacterOutOfRange", [194] = "toneDurationOutOfRange",
        [195] = "invalidDestinationDeviceObject",
    } },
    [1] = { name = "security", values = {
        [0] = "generic", [1] = "sequenceNumberViolated", [2] = "timeStampViolated", [4] = "securityInfoViolated" } },
    [2] = { name = "stateIncompatibility", values = {
        [1] = "generic", [2] = "invalidObjectState", [3] = "invalidConnectionIDForActiveCall", [4] = "noActiveCall",
        [5] = "noHeldCall", [6] = "noCallToClear", [7] = "noConnectionToClear", [8] = "noCallToAnswer",
        [9] = "noCallToComplete", [10] = "notAbleToPlay", [11] = "notAbleToResume", [12] = "endOfMsg",
        [13] = "beginningOfMsg", [14] = "msgSuspended", [15] = "invalidDeviceState", [16] = "connectedCallExists",
        [17] = "invalidActiveDeviceState", [18] = "invalidCalledDeviceState", [19] = "invalidCallingDeviceState",
        [20] = "invalidCallToParkDeviceState", [21] = "invalidDestinationDeviceState",
        [22] = "invalidDivertingDeviceState", [23] = "invalidHeldDeviceState", [24] = "invalidParkToDeviceState",
        [25] = "invalidConnectionState", [26] = "invalidActiveConnectionState", [27] = "invalidHeldConnectionState",
        [28] = "incorrectMsgState" } },
    [3] = { name = "systemResourceAvailability", values = {
        [1] = "generic", [2] = "resourceBusy", [3] = "internalResourceBusy", [4] = "resourceOutOfService",
        [5] = "networkBusy", [6] = "networkOutOfService", [7] = "overallMonitorLimitExceeded",
        [8] = "conferenceMemberLimitExceeded", [9] = "classifierBusy", [10] = "noMediaChannelsAvailable",
        [11] = "channelsInUseForBridgedDevices", [12] = "channelsInUseForData", [13] = "toneDetectorBusy",
        [14] = "toneGeneratorBusy", [15] = "deviceOutOfService", [16] = "activeDeviceOutOfService",
        [17] = "calledDeviceOutOfService", [18] = "callingDeviceOutOfService", [19] = "callToParkDeviceOutOfService",
        [20] = "destinationDeviceOutOfService", [21] = "divertingDeviceOutOfService",
        [22] = "heldDeviceOutOfService", [23] = "parkToDeviceOutOfService", [24] = "pickupDeviceOutOfService",
        [25] = "otherResourceOutOfService", [26] = "resourceLimitExceeded", [27] = "registrationLimitExceeded",
        [28] = "conferenceResourceCannotBeSatisfied", [29] = "maxDevicesExceeded", [30] = "startTimeOutOfRange",
        [31] = "durationExceeded" } },
    [4] = { name = "subscribedResourceAvailability", values = {
        [1] = "generic", [2] = "objectMonitorLimitExceeded", [3] = "trunkLimitExceeded",
        [4] = "outstandingReqLimitExceeded", [5] = "objectRegistrationLimitExceeded" } },
    [5] = { name = "performanceManagement", values = { [1] = "generic", [2] = "performanceLimitExceeded" } },
    [6] = { name = "privateData", values = { [1] = "cSTAPrivateDataInfoError" } },
    [7] = { name = "unspecified", values = {} }, -- a NULL: no value
}

-- The problem groups of a reject and their values.
local PROBLEM_GROUPS = {
    [0] = { name = "general", values = { [0] = "unrecognizedPDU", [1] = "mistypedPDU", [2] = "badlyStructuredPDU" } },
    [1] = { name = "invoke", values = {
        [0] = "duplicateInvocation", [1] = "unrecognizedOperation", [2] = "mistypedArgument",
        [3] = "resourceLimitation", [4] = "releaseInProgress", [5] = "unrecognizedLinkedId",
        [6] = "linkedResponseUnexpected", [7] = "unexpectedLinkedOperation" } },
    [2] = { name = "returnResult", values = {
        [0] = "unrecognizedInvocation", [1] = "resultResponseUnexpected", [2] = "mistypedResult" } },
    [3] = { name = "returnError", values = {
        [0] = "unrecognizedInvocation", [1] = "errorResponseUnexpected", [2] = "unrecognizedError",
        [3] = "unexpectedError", [4] = "mistypedParameter" } },
}

-- A second copy (this file given with -X lua_script while an installed one was loaded) leaves the
-- protocol to the first: Wireshark takes a protocol's name only once.
local registered, proto = pcall(Proto, "quorvelcsta", "Quorvel CSTA")
if not registered then return end
local F = {
    length = ProtoField.uint16("quorvelcsta.length", "Payload length", base.DEC),
    summary = ProtoField.string("quorvelcsta.summary", "Summary"),
    rose = ProtoField.uint8("quorvelcsta.rose", "ROSE type", base.DEC, ROSE_TYPES),
    invoke_id = ProtoField.int32("quorvelcsta.invoke_id", "Invoke id", base.DEC),
    operation = ProtoField.int32("quorvelcsta.operation", "Operation", base.DEC, OPERATIONS),
    event_group = ProtoField.string("quorvelcsta.event_group", "Event group"),
    event = ProtoField.string("quorvelcsta.event", "Event"),
    cross_ref = ProtoField.bytes("quorvelcsta.cross_ref", "Monitor cross reference"),
    error = ProtoField.int32("quorvelcsta.error", "Error", base.DEC, ERRORS),
    error_group = ProtoField.string("quorvelcsta.error_group", "Error group"),
    error_value = ProtoField.string("quorvelcsta.error_value", "Error value"),
    problem_group = ProtoField.string("quorvelcsta.problem_group", "Problem group"),
    problem = ProtoField.string("quorvelcsta.problem", "Problem"),
    device = ProtoField.string("quorvelcsta.device", "Device"),
    calling = ProtoField.string("quorvelcsta.calling", "Calling device"),
    called = ProtoField.string("quorvelcsta.called", "Called device"),
    undecoded = ProtoField.bytes("quorvelcsta.undecoded", "Undecoded"),
}
proto.fields = { F.length, F.summary, F.rose, F.invoke_id, F.operation, F.event_group, F.event, F.cross_ref,
                 F.error, F.error_group, F.error_value, F.problem_group, F.problem, F.device, F.calling,
                 F.called, F.undecoded }

---------------------------------------------------------------------------------------------------
-- A BER reader over the payload as a Lua string. Positions count from 1; every read is checked
-- against the end of its enclosing element, so no input can make it read outside the payload.

-- The element at pos that must end by limit: tag, content start, content length, position after
-- it; nil when it does not fit or uses forms these messages never use (multi-byte tags, the
-- indefinite length, lengths of more than three bytes).
local function element(s, pos, limit)
    if pos + 1 > limit then return nil end
    local tag = s:byte(pos)
    if tag % 32 == 31 then return nil end
    local first = s:byte(pos + 1)
    local len, start = first, pos + 2
    if first >= 128 then
        local count = first - 128
        if count == 0 or count > 3 or pos + 1 + count > limit then return nil end
        len = 0
        for i = 1, count do len = len * 256 + s:byte(pos + 1 + i) end
        start = pos + 2 + count
    end
    if start + len - 1 > limit then return nil end
    return tag, start, len, start + len
end

-- The elements that make up a content, or nil when they do not fill it exactly. Only the first
-- MAX_CHILDREN are read.
local function children(s, e)
    local list, pos, limit = {}, e.start, e.start + e.len - 1
    while pos <= limit and #list < MAX_CHILDREN do
        local tag, start, len, after = element(s, pos, limit)
        if not tag then return nil end
        list[#list + 1] = { tag = tag, start = start, len = len, pos = pos }
        pos = after
    end
    return list
end

-- The first element of a content with the given tag, or nil.
local function first(s, e, tag)
    local list = children(s, e)
    local c = list and list[1]
    if c and c.tag == tag then return c end
    return nil
end

-- A signed INTEGER or ENUMERATED of at most four bytes, or nil.
local function integer(s, e)
    if not e or e.len < 1 or e.len > 4 then return nil end
    local v = 0
    for i = 0, e.len - 1 do v = v * 256 + s:byte(e.start + i) end
    if s:byte(e.start) >= 128 then v = v - 256 ^ e.len end
    return v
end

local function decimal(v) return string.format("%d", v) end

local function hex(s, e)
    return (s:sub(e.start, e.start + e.len - 1):gsub(".", function(c) return string.format("%02x", c:byte()) end))
end

local function text(s, e)
    return (s:sub(e.start, e.start + e.len - 1):gsub("[^ -~]", "."))
end

-- The printable form of a DeviceID (a SEQUENCE whose first element says how the device is named).
local function deviceText(s, e)
    if not e or e.tag ~= 0x30 then return nil end
    local list = children(s, e)
    local id = list and list[1]
    if not id then return nil end
    if id.tag == 0x80 or id.tag == 0x82 or id.tag == 0x84 then return text(s, id) end -- digits
    if id.tag == 0x81 then return integer(s, id) and decimal(integer(s, id)) or hex(s, id) end -- a number
    if id.tag == 0xA3 or id.tag == 0xA5 then -- a public or private number with its type of number
        local inner = children(s, id)
        return inner and inner[1] and text(s, inner[1]) or nil
    end
    if id.tag == 0x86 then return hex(s, id) end -- other numbering plan
    return nil
end

-- The printable form of a wrapped device of an event (CallingDeviceID and its kind: APPLICATION 1
-- to 9 around a DeviceID or one of the NULL markers).
local MARKERS = { [0x87] = "notKnown", [0x88] = "restricted" }
local REDIRECTION_MARKERS = { [0x87] = "notKnown", [0x88] = "notRequired", [0x89] = "notSpecified",
                              [0x8A] = "restricted" }
local function wrappedDeviceText(s, e)
    local list = children(s, e)
    local inner = list and list[1]
    if not inner then return nil end
    if inner.tag == 0x30 then return deviceText(s, inner) end
    return (e.tag == 0x64 and REDIRECTION_MARKERS or MARKERS)[inner.tag]
end

---------------------------------------------------------------------------------------------------
-- Decoding: a summary (a list of words) and the fields for the tree, each with its element.

local function note(r, field, e, value)
    r.items[#r.items + 1] = { field = field, e = e, value = value }
end

local function operationName(code)
    return OPERATIONS[code] or ("operation=" .. decimal(code))
end

local function crossRef(s, r, words, e)
    if not e or e.tag ~= 0x55 then return end
    words[#words + 1] = "crossRef=" .. hex(s, e)
    note(r, F.cross_ref, e)
end

-- What the summary adds for an argument, by operation code.
local EVENT_DEVICES = { [0x61] = F.calling, [0x62] = F.called, [0x63] = F.device }
local ARGUMENTS = {
    [21] = function(s, arg, r, words) -- cSTAEventReport: the event, then the monitor it belongs to
        local list = arg.tag == 0x30 and children(s, arg)
        if not list then return end
        local info = list[2]
        if info and info.tag >= 0xA0 and info.tag <= 0xA7 then
            local group = EVENT_GROUPS[info.tag - 0xA0]
            local event = (children(s, info) or {})[1]
            note(r, F.event_group, info, group.name)
            if event and event.tag >= 0xA0 then
                local name = group.events[event.tag - 0xA0] or (group.name .. "=" .. decimal(event.tag - 0xA0))
                words[#words + 1] = name
                note(r, F.event, event, name)
                for _, c in ipairs(children(s, event) or {}) do
                    local field = EVENT_DEVICES[c.tag]
                    local device = field and wrappedDeviceText(s, c)
                    if device then note(r, field, c, device) end
                end
            end
        end
        crossRef(s, r, words, list[1])
    end,
    [71] = function(s, arg, r, words) -- monitorStart: the device monitored
        local object = arg.tag == 0x30 and first(s, arg, 0x30)
        local device = object and deviceText(s, object)
        if device then
            words[#words + 1] = "device=" .. device
            note(r, F.device, object, device)
        end
    end,
    [73] = function(s, arg, r, words) -- monitorStop: the monitor ended
        crossRef(s, r, words, arg.tag == 0x30 and first(s, arg, 0x55) or nil)
    end,
    [10] = function(s, arg, r, words) -- makeCall: who calls whom
        local list = arg.tag == 0x30 and children(s, arg)
        if not list then return end
        local calling, called = deviceText(s, list[1]), deviceText(s, list[2])
        if calling then
            words[#words + 1] = "calling=" .. calling
            note(r, F.calling, list[1], calling)
        end
        if called then
            words[#words + 1] = "called=" .. called
            note(r, F.called, list[2], called)
        end
    end,
}

-- What the summary adds for a result, by operation code.
local RESULTS = {
    [71] = function(s, result, r, words) -- monitorStart: the monitor's cross reference
        crossRef(s, r, words, result.tag == 0x30 and first(s, result, 0x55) or nil)
    end,
}

-- Each ROSE type after the invoke id: false when an element it must have is missing or malformed.
local ROSE_DECODERS = {
    [1] = function(s, pieces, r, words) -- invoke: [linkedId], operation, [argument]
        local i = 2
        if pieces[i] and (pieces[i].tag == 0x80 or pieces[i].tag == 0x81) then i = i + 1 end
        local code = pieces[i] and pieces[i].tag == 0x02 and integer(s, pieces[i])
        if not code then return false end
        words[#words + 1] = operationName(code)
        note(r, F.operation, pieces[i], code)
        local argument, detail = pieces[i + 1], ARGUMENTS[code]
        if argument and detail then detail(s, argument, r, words) end
        return true
    end,
    [2] = function(s, pieces, r, words) -- returnResult: [SEQUENCE { operation, result }]
        local result = pieces[2]
        if not result then return true end
        local list = result.tag == 0x30 and children(s, result)
        local code = list and list[1] and list[1].tag == 0x02 and integer(s, list[1])
        if not code then return false end
        words[#words + 1] = operationName(code)
        note(r, F.operation, list[1], code)
        local detail = RESULTS[code]
        if list[2] and detail then detail(s, list[2], r, words) end
        return true
    end,
    [3] = function(s, pieces, r, words) -- returnError: error code, [parameter]
        local code = pieces[2] and pieces[2].tag == 0x02 and integer(s, pieces[2])
        if not code then return false end
        note(r, F.error, pieces[2], code)
        if code ~= 1 then
            words[#words + 1] = "error=" .. decimal(code)
            return true
        end
        words[#words + 1] = ERRORS[1]
        -- The universalFailure alternatives come tagged either way: [n] around an ENUMERATED, or
        -- [n] in place of its tag.
        local p = pieces[3]
        if not p then return true end
        local number, value
        if p.tag >= 0xA0 and p.tag <= 0xA7 then
            number, value = p.tag - 0xA0, (children(s, p) or {})[1]
        elseif p.tag >= 0x80 and p.tag <= 0x87 then
            number, value = p.tag - 0x80, p
        else
            return true
        end
        local group = ERROR_GROUPS[number]
        note(r, F.error_group, p, group.name)
        if number == 7 then
            words[#words + 1] = group.name
            return true
        end
        local v = integer(s, value)
        if not v then return true end
        local name = group.values[v] or (group.name .. "=" .. decimal(v))
        words[#words + 1] = name
        note(r, F.error_value, value, name)
        return true
    end,
    [4] = function(s, pieces, r, words) -- reject: problem
        local p = pieces[2]
        local v = p and p.tag >= 0x80 and p.tag <= 0x83 and integer(s, p)
        if not v then return false end
        local group = PROBLEM_GROUPS[p.tag - 0x80]
        local name = group.values[v] or decimal(v)
        words[#words + 1] = group.name
        words[#words + 1] = name
        note(r, F.problem_group, p, group.name)
        note(r, F.problem, p, name)
        return true
    end,
}

-- The summary and tree fields of a payload, or nil when it is no ROSE APDU this can read.
local function decode(s)
    local tag, start, len, after = element(s, 1, #s)
    if not tag or after ~= #s + 1 or tag < 0xA1 or tag > 0xA4 then return nil end
    local kind = tag - 0xA0
    local r = { items = {} }
    local apdu = { tag = tag, start = start, len = len, pos = 1 }
    local pieces = children(s, apdu)
    local id = pieces and pieces[1]
    if not id then return nil end
    note(r, F.rose, { pos = 1, start = 1, len = 0 }, kind)
    local words = { ROSE_TYPES[kind] }
    if id.tag == 0x02 and integer(s, id) then
        words[2] = "id=" .. decimal(integer(s, id))
        note(r, F.invoke_id, id, integer(s, id))
    elseif id.tag == 0x05 and kind == 4 then
        words[2] = "id=absent" -- a reject of something whose invoke id could not be read
    else
        return nil
    end
    if not ROSE_DECODERS[kind](s, pieces, r, words) then return nil end
    r.summary = table.concat(words, " ")
    return r
end

---------------------------------------------------------------------------------------------------
-- Wireshark's side: one message at a time out of the TCP stream.

-- The bytes of the message at offset (its first three bytes are there): the LAN header and its
-- payload, or the raw header and its payload; anything else is no message, and the rest of the
-- segment is shown as undecoded.
local function messageLength(tvb, pinfo, offset)
    local kind = tvb(offset, 1):uint()
    if kind == 0x26 then
        local high, low = tvb(offset + 1, 1):uint(), tvb(offset + 2, 1):uint()
        if high >= 128 then return 3 + (high - 128) * 256 + low end
        return 3 + low -- without the flag only the low byte counts, as the daemon reads it
    elseif kind == 0x00 then
        return 2 + tvb(offset + 1, 1):uint()
    end
    return tvb:len() - offset
end

local infoFrame, infoText = nil, nil -- the frame and the Info text this dissector set last

-- A frame's first message sets the Info column; the next ones in the same frame are added to it.
local function showInfo(pinfo, summary)
    local current = tostring(pinfo.cols.info)
    if infoFrame == pinfo.number and current == infoText then
        pinfo.cols.info:append(" | " .. summary)
    else
        pinfo.cols.info:set(summary)
    end
    infoFrame, infoText = pinfo.number, tostring(pinfo.cols.info)
end

local function dissectMessage(tvb, pinfo, tree)
    local size = tvb:len()
    local kind = tvb(0, 1):uint()
    local header = (kind == 0x26 and size >= 3) and 3 or (kind == 0x00 and size >= 2) and 2 or 0
    local payload = size - header
    local r
    if header > 0 and payload > 0 then
        local ok, decoded = pcall(decode, tvb:raw(header, payload))
        if ok then r = decoded end
    end
    local summary = r and r.summary or ("undecoded " .. decimal(payload) .. " bytes")

    pinfo.cols.protocol = "CSTA"
    showInfo(pinfo, summary)
    local subtree = tree:add(proto, tvb(), "Quorvel CSTA: " .. summary)
    if header == 3 then subtree:add(F.length, tvb(1, 2), payload) end
    if header == 2 then subtree:add(F.length, tvb(1, 1), payload) end
    subtree:add(F.summary, tvb(), summary)
    if not r then
        if payload > 0 then subtree:add(F.undecoded, tvb(header, payload)) end
        return size
    end
    for _, item in ipairs(r.items) do
        -- An element's range covers its tag and length too; a field without bytes of its own
        -- (the ROSE type) points at the APDU's tag.
        local e = item.e
        local from = header + e.pos - 1
        local count = e.len > 0 and (e.start + e.len - e.pos) or 1
        if item.value ~= nil then
            subtree:add(item.field, tvb(from, count), item.value)
        elseif e.len > 0 then
            subtree:add(item.field, tvb(from + (e.start - e.pos), e.len))
        end
    end
    return size
end

function proto.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, 3, messageLength, dissectMessage)
    return tvb:len()
end

DissectorTable.get("tcp.port"):add(PORT, proto)
