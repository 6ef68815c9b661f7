// The summary lines of CSTA messages: the examples as a PBX and a client exchange them, the details
// of errors, rejects, events and devices, and malformed input of every kind given as undecoded.
#include <gtest/gtest.h>

#include "tests/csta/CstaTestSupport.h"

namespace {

using cstatest::Bytes;
using cstatest::hex;
using cstatest::line;
using cstatest::longForm;
using cstatest::nested;
using cstatest::tlv;
using cstatest::operator+;
using csta::CstaSummary;

// Runs whole payloads through the walker and compares the one line of text it makes of each. hex()
// builds the bytes, walk() turns them into a CstaSummary, and text() renders it, with an operation
// name the caller may add because a result or an error need not carry its own. A payload that
// reads completely has an empty problem; one that does not becomes undecoded as a whole, with the
// problem in the summary and raw octets in the line. The tests go from complete messages to
// stretched, cut, malformed and rare encodings.
std::string repeated(const std::string& text, size_t times) {
    std::string all;
    for (size_t i = 0; i < times; i++) all += text;
    return all;
}

// The same payload may stand twice with different names: the returnError for id 2 gains "makeCall"
// from the caller, while a reject ignores the name.
struct Example {
    const char* hex;       // the payload
    const char* name;      // the operation name a caller passes; "" none
    const char* expected;  // the line
};

// The six reference messages, then messages of the simulator's sample recording.
const Example kExamples[] = {
    {"a10f020101020147300730058003323031", "", "invoke id=1 monitorStart device=201"},
    {"a210020101300b0201473006550400000001", "", "returnResult id=1 monitorStart crossRef=00000001"},
    {"a145020105020115303d550400000001a035a4336b0f300d8002002aa107300580033230316307300580033230316107300580033130"
     "30620730058003323031640287000a0116",
     "", "invoke id=5 cSTAEventReport delivered crossRef=00000001 device=201 calling=100 called=201"},
    {"a11602010202010a300e3005800332303130058003313030", "", "invoke id=2 makeCall calling=201 called=100"},
    {"a30b020102020101a0030a010c", "", "returnError id=2 universalFailure invalidDeviceID"},
    {"a30b020102020101a0030a010c", "makeCall", "returnError id=2 makeCall universalFailure invalidDeviceID"},
    {"a406020103800101", "", "reject id=3 general mistypedPDU"},
    {"a406020103800101", "makeCall", "reject id=3 general mistypedPDU"},
    {"a11802010202010a301030068004333030313006800433303032", "", "invoke id=2 makeCall calling=3001 called=3002"},
    {"a21a020102301502010a30106b0e80020007a1083006800433303031", "", "returnResult id=2 makeCall"},
    {"a14a0201660201153042550400000001a03aa7386b0e80020007a10830068004333030326308300680043330303261083006800433"
     "30303162083006800433303032640287004e01020a0116",
     "", "invoke id=102 cSTAEventReport established crossRef=00000001 device=3002 calling=3001 called=3002"},
    {"a132020167020115302a550400000001a022a3206b0e80020007a1083006800433303031630830068004333030314e01000a0130", "",
     "invoke id=103 cSTAEventReport connectionCleared crossRef=00000001 device=3001"},
    {"a20a02010330050201050500", "", "returnResult id=3 clearConnection"},
    {"a20a02010330050201050500", "makeCall", "returnResult id=3 clearConnection"}, // the message's own name wins
};

TEST(CstaWalker, ExamplesGiveTheirLines) {
    for (const Example& example : kExamples) {
        SCOPED_TRACE(example.hex);
        EXPECT_EQ(line(hex(example.hex), example.name), example.expected);
        EXPECT_EQ(cstatest::walk(hex(example.hex)).problem, "");
    }
}

// The fields behind the line of the event report, for the programs that use them.
TEST(CstaWalker, EventReportFields) {
    // Taken by position, so the event report has to stay third in kExamples. Its a0 selects the
    // call control events and the a4 inside it event 4, "delivered"; below that, 63 holds the
    // device 201, 61 the calling 100 and 62 the called 201.
    CstaSummary summary = cstatest::walk(hex(kExamples[2].hex));
    EXPECT_EQ(summary.kind, CstaSummary::INVOKE);
    // The whole payload: two octets of header and the 0x45, or 69, octets they announce.
    EXPECT_EQ(summary.size, 71u);
    EXPECT_TRUE(summary.hasInvokeId);
    EXPECT_EQ(summary.invokeId, 5);
    EXPECT_TRUE(summary.hasOperation);
    EXPECT_EQ(summary.operation, 21);
    EXPECT_EQ(summary.operationName, "cSTAEventReport");
    // The group is kept as a field although the line prints only the event's own name when it has
    // one.
    EXPECT_EQ(summary.eventGroup, "callControlEvents");
    EXPECT_EQ(summary.event, "delivered");
    EXPECT_EQ(summary.crossRef, "00000001");
    EXPECT_EQ(summary.device, "201");
    EXPECT_EQ(summary.calling, "100");
    EXPECT_EQ(summary.called, "201");
}

// Lengths in long form, on 1, 2 or 4 octets, read as the short ones; 5 octets are refused.
TEST(CstaWalker, LongFormLengthsReadLikeShortOnes) {
    for (const Example& example : kExamples) {
        SCOPED_TRACE(example.hex);
        for (int octets : {1, 2, 4}) {
            // A header such as 02 01 becomes 02 81 01, 02 82 00 01 or 02 84 00 00 00 01, and the
            // lengths around it grow to match; the line must not change.
            EXPECT_EQ(line(longForm(hex(example.hex), octets), example.name), example.expected) << octets;
        }
        // The value would still fit, as the extra octet is zero, but the count of length octets
        // alone decides.
        CstaSummary tooLong = cstatest::walk(longForm(hex(example.hex), 5));
        EXPECT_EQ(tooLong.kind, CstaSummary::UNDECODED);
        EXPECT_EQ(tooLong.problem, "length of more than 4 octets");
    }
}

// A payload cut anywhere is undecoded: its length, its first 16 octets, " ..." when there are more.
TEST(CstaWalker, EveryTruncationIsUndecoded) {
    // Exactly 16 octets are all shown, without the dots; the next payload has 18, so its last two
    // give way to them.
    EXPECT_EQ(line(hex("a10f0201010201473007300580033230")),
              "undecoded 16 bytes: a1 0f 02 01 01 02 01 47 30 07 30 05 80 03 32 30");
    EXPECT_EQ(line(hex("a145020105020115303d550400000001a035")),
              "undecoded 18 bytes: a1 45 02 01 05 02 01 15 30 3d 55 04 00 00 00 01 ...");
    EXPECT_EQ(line(hex("a1")), "undecoded 1 bytes: a1");
    // With no octets to list, the colon goes too.
    EXPECT_EQ(line(Bytes()), "undecoded 0 bytes");
    for (const Example& example : kExamples) {
        Bytes whole = hex(example.hex);
        // Stops short of the full size, which would decode. A cut of 0 is the empty payload.
        for (size_t cut = 0; cut < whole.size(); cut++) {
            SCOPED_TRACE(std::string(example.hex) + " cut to " + std::to_string(cut));
            CstaSummary summary = cstatest::walk(Bytes(whole.begin(), whole.begin() + cut));
            EXPECT_EQ(summary.kind, CstaSummary::UNDECODED);
            EXPECT_NE(summary.problem, "");
            // rfind() from position 0 can match only at the start, so this is a prefix test. It
            // leaves out the colon, which a cut of 0 does not have. The name passed in must not
            // show up in place of the undecoded text.
            EXPECT_EQ(summary.text("makeCall").rfind("undecoded " + std::to_string(cut) + " bytes", 0), 0u);
        }
    }
}

struct Malformed {
    const char* what;    // the case
    Bytes payload;       // the bytes
    const char* problem; // CstaSummary::problem
};

TEST(CstaWalker, MalformedInputIsUndecodedWithItsProblem) {
    // The reader's own problems come first, then those of the APDU and its fields. In "17 levels"
    // the APDU is level 1, the 15 SEQUENCEs are 2 to 16 and the INTEGER would be 17. The ROSE tag
    // must come in its one-octet form: bf 01 also says tag 1 but is refused. An invoke id of NULL
    // is unreadable in an invoke, though a reject may have one. With a linked id only, 80 01 05 is
    // not taken for the operation code, so that code counts as missing.
    const Malformed cases[] = {
        {"APDU longer than the payload", hex("a1 10 02 01 01"), "length past the end"},
        {"element longer than its parent", hex("a1 05 02 09 01 01 01"), "length past the end"},
        {"indefinite length", hex("a1 80 02 01 01 00 00"), "indefinite length"},
        {"indefinite length inside", hex("a1 08 02 01 01 30 80 00 00 00"), "indefinite length"},
        {"five length octets", hex("a1 85 00 00 00 00 03 02 01 01"), "length of more than 4 octets"},
        {"length octets cut short", hex("a1 82 00"), "length cut short"},
        {"long-form tag cut short", hex("bf 81"), "tag cut short"},
        {"long-form tag of 29 bits", hex("bf 81 81 81 81 01 00"), "tag number too large"},
        {"17 levels", tlv(0xa1, hex("02 01 01 02 01 47") + nested(15)), "nested too deep"},
        {"bytes after the APDU", hex("a4 06 02 01 03 80 01 01 05 00"), "bytes after the APDU"},
        {"a SEQUENCE", hex("30 03 02 01 01"), "not a ROSE APDU"},
        {"ROSE tag [5]", hex("a5 03 02 01 01"), "not a ROSE APDU"},
        {"primitive [1]", hex("81 03 02 01 01"), "not a ROSE APDU"},
        {"long-form tag 1", hex("bf 01 03 02 01 01"), "not a ROSE APDU"},
        {"invoke without fields", hex("a1 00"), "invoke id missing"},
        {"invoke id an OCTET STRING", hex("a1 06 04 01 01 02 01 47"), "invoke id unreadable"},
        {"invoke id of 9 octets", hex("a1 0e 02 09 01 00 00 00 00 00 00 00 00 02 01 47"), "invoke id unreadable"},
        {"invoke id NULL", hex("a1 05 05 00 02 01 47"), "invoke id unreadable"},
        {"invoke without operation", hex("a1 03 02 01 01"), "operation code missing"},
        {"invoke with a linked id only", hex("a1 06 02 01 01 80 01 05"), "operation code missing"},
        {"global operation code", hex("a1 07 02 01 01 06 02 2a 03"), "operation code unreadable"},
        {"empty operation code", hex("a1 05 02 01 01 02 00"), "operation code unreadable"},
        {"result not a SEQUENCE", hex("a2 06 02 01 01 04 01 00"), "result not a SEQUENCE"},
        {"result without its code", hex("a2 05 02 01 01 30 00"), "result without its operation code"},
        {"returnError without code", hex("a3 03 02 01 02"), "error code missing or unreadable"},
        {"reject without problem", hex("a4 03 02 01 03"), "reject problem missing or unreadable"},
        {"reject problem constructed", hex("a4 08 02 01 03 a0 03 02 01 01"), "reject problem missing or unreadable"},
        {"reject problem empty", hex("a4 05 02 01 03 80 00"), "reject problem missing or unreadable"},
    };
    for (const Malformed& c : cases) {
        SCOPED_TRACE(c.what);
        CstaSummary summary = cstatest::walk(c.payload);
        EXPECT_EQ(summary.kind, CstaSummary::UNDECODED);
        EXPECT_EQ(summary.problem, c.problem);
        // The size counts the whole payload, also when the APDU ended earlier, as with the two
        // octets after the reject.
        EXPECT_EQ(summary.size, c.payload.size());
        // Nothing half read is kept: the row with 17 levels has a valid code 71 ahead of the deep
        // argument, and still no name is given.
        EXPECT_EQ(summary.operationName, "");
        EXPECT_EQ(summary.text().rfind("undecoded " + std::to_string(c.payload.size()) + " bytes: ", 0), 0u);
    }
    // The 16 levels the reader allows: 14 SEQUENCEs from the argument at level 2, the INTEGER at 16.
    EXPECT_EQ(line(tlv(0xa1, hex("02 01 01 02 01 47") + nested(14))), "invoke id=1 monitorStart");
}

struct Detail {
    const char* what;     // the case
    Bytes payload;        // the bytes
    const char* name;     // the operation name given; "" none
    std::string expected; // the line
};

// What is read beyond the APDU's fields, and how codes no table knows are named.
TEST(CstaWalker, DetailsAndUnknownCodes) {
    // A DeviceID as the messages carry it: a SEQUENCE around tag 80 with the ASCII digits 32 30
    // 31.
    Bytes dialed201 = tlv(0x30, hex("80 03 32 30 31"));
    // monitorStart of a DeviceID whose deviceIdentifier is given.
    auto monitorStart = [](const Bytes& identifier) {
        // Invoke 1 of operation 0x47, which is 71. The outer SEQUENCE is the argument and the
        // inner one the DeviceID.
        return tlv(0xa1, hex("02 01 01 02 01 47") + tlv(0x30, tlv(0x30, identifier)));
    };
    auto event = [](const Bytes& group) {
        // Invoke 9 of operation 0x15, which is 21. The fixed cross reference lets the rows show
        // that it is still printed when the event or its group is unknown.
        return tlv(0xa1, hex("02 01 09 02 01 15") + tlv(0x30, hex("55 02 00 2a") + group));
    };
    // Error code 1 stands for universalFailure; only the parameter differs between these rows. The
    // row "other error code" uses 5 instead and gets error-5.
    auto failure = [](const Bytes& parameter) { return tlv(0xa3, hex("02 01 02 02 01 01") + parameter); };
    // Numbers without a name are printed as they are: 03 e7 gives operation-999, error value 0x28
    // gives "operation 40". "generic" exists in several groups, so it is printed with its group,
    // whereas invalidDeviceID stands alone. A failure value may be tagged implicitly, 80 01 0c, or
    // wrapped, a0 03 0a 01 0c, and reads the same. A primitive where an event must be constructed
    // leaves the event out but keeps the rest. Of two called devices the first stays, so the later
    // 87 00 does not turn 201 into notKnown.
    const Detail cases[] = {
        {"unknown operation", hex("a1 07 02 01 01 02 02 03 e7"), "", "invoke id=1 operation-999"},
        {"unknown operation in a result", hex("a2 08 02 01 01 30 03 02 01 03"), "makeCall",
         "returnResult id=1 operation-3"},
        {"negative invoke id", hex("a1 06 02 01 ff 02 01 04"), "", "invoke id=-1 clearCall"},
        {"invoke id of 8 octets", hex("a1 0d 02 08 7f ff ff ff ff ff ff ff 02 01 04"), "",
         "invoke id=9223372036854775807 clearCall"},
        {"linked id present", hex("a1 09 02 01 07 80 01 05 02 01 49"), "", "invoke id=7 monitorStop"},
        {"linked id absent", hex("a1 08 02 01 07 81 00 02 01 49"), "", "invoke id=7 monitorStop"},
        {"monitorStop", hex("a1 0e 02 01 07 02 01 49 30 06 55 04 00 00 00 01"), "",
         "invoke id=7 monitorStop crossRef=00000001"},
        {"result without data", hex("a2 03 02 01 03"), "", "returnResult id=3"},
        {"result without data, named", hex("a2 03 02 01 03"), "clearConnection", "returnResult id=3 clearConnection"},
        {"implicit UniversalFailure", failure(hex("80 01 0c")), "",
         "returnError id=2 universalFailure invalidDeviceID"},
        {"generic is named with its group", failure(hex("a2 03 0a 01 01")), "",
         "returnError id=2 universalFailure stateIncompatibility generic"},
        {"operation generic", failure(hex("80 01 01")), "",
         "returnError id=2 universalFailure operation generic"},
        {"security value", failure(hex("a1 03 0a 01 04")), "",
         "returnError id=2 universalFailure securityInfoViolated"},
        {"unused value", failure(hex("a0 03 0a 01 28")), "", "returnError id=2 universalFailure operation 40"},
        {"unspecified, implicit", failure(hex("87 00")), "", "returnError id=2 universalFailure unspecified"},
        {"unspecified, explicit", failure(hex("a7 02 05 00")), "", "returnError id=2 universalFailure unspecified"},
        {"unknown alternative", failure(hex("a9 03 0a 01 01")), "", "returnError id=2 universalFailure group-9 1"},
        {"value not ENUMERATED", failure(hex("a0 02 05 00")), "", "returnError id=2 universalFailure operation"},
        {"no parameter", hex("a3 06 02 01 02 02 01 01"), "makeCall", "returnError id=2 makeCall universalFailure"},
        {"other error code", hex("a3 06 02 01 02 02 01 05"), "", "returnError id=2 error-5"},
        {"reject of an unknown invoke id", hex("a4 05 05 00 80 01 00"), "", "reject id=none general unrecognizedPDU"},
        {"reject of an invoke", hex("a4 06 02 01 04 81 01 01"), "", "reject id=4 invoke unrecognizedOperation"},
        {"reject of a result", hex("a4 06 02 01 04 82 01 02"), "", "reject id=4 returnResult mistypedResult"},
        {"reject value unknown", hex("a4 06 02 01 04 83 01 09"), "", "reject id=4 returnError 9"},
        {"reject alternative unknown", hex("a4 06 02 01 04 85 01 01"), "", "reject id=4 problem-5 1"},
        {"agentLoggedOn", event(hex("a4 02 a1 00")), "", "invoke id=9 cSTAEventReport agentLoggedOn crossRef=002a"},
        {"privateEvent", event(hex("a7 02 a0 00")), "", "invoke id=9 cSTAEventReport privateEvent crossRef=002a"},
        {"unknown event", event(hex("a0 02 be 00")), "",
         "invoke id=9 cSTAEventReport callControlEvents-30 crossRef=002a"},
        {"unknown group", event(hex("a9 02 a0 00")), "", "invoke id=9 cSTAEventReport eventGroup-9 crossRef=002a"},
        {"event not constructed", event(hex("a0 02 84 00")), "", "invoke id=9 cSTAEventReport crossRef=002a"},
        {"devices unknown and restricted", event(hex("a0 0a a3 08 63 02 87 00 61 02 88 00")), "",
         "invoke id=9 cSTAEventReport connectionCleared crossRef=002a device=notKnown calling=restricted"},
        {"the first of each device", event(tlv(0xa0, tlv(0xa4, tlv(0x62, dialed201) + tlv(0x62, hex("87 00"))))), "",
         "invoke id=9 cSTAEventReport delivered crossRef=002a called=201"},
        {"deviceNumber", monitorStart(hex("81 02 00 c9")), "", "invoke id=1 monitorStart device=201"},
        {"negative deviceNumber", monitorStart(hex("81 01 ff")), "", "invoke id=1 monitorStart device=-1"},
        {"deviceNumber of 9 octets", monitorStart(hex("81 09 01 00 00 00 00 00 00 00 00")), "",
         "invoke id=1 monitorStart device=0x010000000000000000"},
        {"implicitPublic", monitorStart(hex("82 02 34 35")), "", "invoke id=1 monitorStart device=45"},
        {"explicitPublic", monitorStart(hex("a3 05 81 03 32 30 31")), "", "invoke id=1 monitorStart device=201"},
        {"explicitPrivate", monitorStart(hex("a5 04 85 02 37 37")), "", "invoke id=1 monitorStart device=77"},
        {"other plan", monitorStart(hex("86 02 01 02")), "", "invoke id=1 monitorStart device=0x0102"},
        {"unprintable digits", monitorStart(hex("80 03 32 01 ff")), "", "invoke id=1 monitorStart device=0x3201ff"},
        {"digits with a blank", monitorStart(hex("80 03 32 20 31")), "", "invoke id=1 monitorStart device=0x322031"},
        {"no digits", monitorStart(hex("80 00")), "", "invoke id=1 monitorStart device=\"\""},
        {"long digits", monitorStart(tlv(0x80, Bytes(40, '7'))), "",
         "invoke id=1 monitorStart device=" + repeated("7", 32) + "..."},
        {"privateName only", monitorStart(hex("a1 03 16 01 41")), "", "invoke id=1 monitorStart"},
        {"a call as monitorObject", tlv(0xa1, hex("02 01 01 02 01 47") + tlv(0x30, hex("6b 04 80 02 00 07"))), "",
         "invoke id=1 monitorStart"},
        {"multi-byte tags are skipped",
         tlv(0xa1, hex("02 01 01 02 01 47") + tlv(0x30, dialed201 + hex("bf 81 00 00 5f 1f 01 00"))), "",
         "invoke id=1 monitorStart device=201"},
        {"long cross reference", tlv(0xa1, hex("02 01 07 02 01 49") + tlv(0x30, tlv(0x55, Bytes(33, 0xab)))), "",
         "invoke id=7 monitorStop crossRef=" + repeated("ab", 32) + "..."},
        {"empty cross reference", hex("a1 0a 02 01 07 02 01 49 30 02 55 00"), "",
         "invoke id=7 monitorStop crossRef=\"\""},
    };
    for (const Detail& c : cases) {
        SCOPED_TRACE(c.what);
        // Devices fall back to hexadecimal when they cannot be shown as digits or a number: 00 c9
        // gives 201, but nine octets are too wide for an integer and 32 20 31 holds a blank, so
        // both are printed with 0x. An empty value is shown as two quotes, so that the field is
        // still seen. Long digits stop after 32 characters and a long cross reference after 32
        // octets, and both then end in three dots.
        EXPECT_EQ(line(c.payload, c.name), c.expected);
    }
}

// The line holds printable ASCII only, whatever the caller passes or the message holds.
TEST(CstaWalker, LineIsPrintable) {
    // Replacement goes by byte and not by character: the tab gives one question mark, and the two
    // UTF-8 octets of the accented letter give two.
    EXPECT_EQ(line(hex("a3 06 02 01 02 02 01 05"), "make\tCall\xc3\xa9"), "returnError id=2 make?Call?? error-5");
    // Unprintable octets in a device are not replaced but switch the whole value to hexadecimal,
    // so 0a and 7f can still be told apart in the line.
    Bytes control = tlv(0xa1, hex("02 01 01 02 01 47") + tlv(0x30, tlv(0x30, hex("80 02 0a 7f"))));
    EXPECT_EQ(line(control), "invoke id=1 monitorStart device=0x0a7f");
}

} // namespace
