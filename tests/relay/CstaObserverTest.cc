// The CSTA trace log, the counts and the capture file: the exact lines of messages both ways, the
// answers named and timed after their invokes, the invokes left unanswered, the status keys of what
// passed, and a capture that fails and recovers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <string>

#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "relay/CstaObserver.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tools/sim/Bytes.h"

namespace {

using quorvelsim::Bytes;
using quorvelsim::fromHex;

// Payloads of the example messages of the code tables.
const char* const kMonitorStart = "a10f020101020147300730058003323031";
const char* const kMonitorStartResult = "a210020101300b0201473006550400000001";
const char* const kDelivered =
    "a145020105020115303d550400000001a035a4336b0f300d8002002aa10730058003323031630730058003323031610730058003313030"
    "620730058003323031640287000a0116";
const char* const kMakeCall = "a11602010202010a300e3005800332303130058003313030";
const char* const kMakeCallError = "a30b020102020101a0030a010c";
const char* const kReject = "a406020103800101";

double fakeNow = 0; // the observer's clock in these tests, seconds
double fakeClock() { return fakeNow; }

// How a message reaches the observer: the LAN form, or the raw framing of either direction.
enum Form { LAN, RAW };

Bytes framed(bool toClient, Form form, const std::string& payloadHex) {
    Bytes payload = fromHex(payloadHex);
    Bytes out;
    if (form == LAN) out = {'\x26', (char)(0x80 | (payload.size() >> 8)), (char)(payload.size() & 0xFF)};
    else if (toClient) out = {'\x00', (char)payload.size()}; // toward the client raw frames keep their header
    return out + payload;
}

class CstaObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        fakeNow = 1000;
        settings = new FMutableDictionary();
        settings->setObjectForCStringKey(FString::stringWithCString(dir.path().c_str()), "logDir");
        settings->setObjectForCStringKey(FString::stringWithCString("CSTA.log"), "cstaLogFile");
        settings->setObjectForCStringKey(FNumber::numberWithInt(1), "cstaTraceEnabled");
        channel = new FLog(settings, "cstaLogFile", "cstaTraceEnabled");
        observer = new CstaObserver(channel, fakeClock);
    }
    void TearDown() override {
        delete observer;
        channel->release();
        settings->release();
        testsupport::drainPool();
    }

    void relay(bool toClient, const std::string& payloadHex, Form form = LAN) {
        Bytes message = framed(toClient, form, payloadHex);
        observer->messageRelayed(toClient, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    }
    void switchTrace(int on) { settings->setObjectForCStringKey(FNumber::numberWithInt(on), "cstaTraceEnabled"); }
    std::string traceFile() const { return dir.file("CSTA.log"); }
    // The trace without its "%f: " time stamps.
    std::string trace() const {
        static const std::regex stamp("(^|\n)-?[0-9]+\\.[0-9]{6}: ");
        return std::regex_replace(testsupport::readFile(traceFile()), stamp, "$1");
    }

    testsupport::TempDir dir;     // the trace log and captures
    FMutableDictionary* settings; // the channel's settings; owned
    FLog* channel;                // CSTA.log; owned
    CstaObserver* observer;       // under test; owned
};

TEST_F(CstaObserverTest, EveryMessageBothWaysGivesItsLineAndAnswersNameTheirInvoke) {
    struct Case {
        double after;       // seconds on the clock since the previous message
        bool toClient;      // direction
        const char* hex;    // payload
        Form form;          // how it is framed
        const char* line;   // the trace line without its time stamp
    } cases[] = {
        {0, false, kMonitorStart, LAN, "client>PBX 17 bytes: invoke id=1 monitorStart device=201"},
        {0.0124, true, kMonitorStartResult, LAN,
         "PBX>client 18 bytes: returnResult id=1 monitorStart crossRef=00000001 after 12.4 ms"},
        {0.5, true, kDelivered, LAN,
         "PBX>client 71 bytes: invoke id=5 cSTAEventReport delivered crossRef=00000001 device=201 calling=100 "
         "called=201"},
        {1, false, kMakeCall, RAW, "client>PBX 24 bytes: invoke id=2 makeCall calling=201 called=100"},
        {0.0031, true, kMakeCallError, RAW,
         "PBX>client 13 bytes: returnError id=2 makeCall universalFailure invalidDeviceID after 3.1 ms"},
        {0, false, kReject, LAN, "client>PBX 8 bytes: reject id=3 general mistypedPDU"},
        // An answer going the same way as an invoke with its id does not answer it.
        {0, false, kMakeCall, LAN, "client>PBX 24 bytes: invoke id=2 makeCall calling=201 called=100"},
        {0, false, kMakeCallError, LAN, "client>PBX 13 bytes: returnError id=2 universalFailure invalidDeviceID"},
        {0, true, kMakeCallError, LAN,
         "PBX>client 13 bytes: returnError id=2 makeCall universalFailure invalidDeviceID after 0.0 ms"},
        // Bytes no walker makes sense of are shown, never dropped.
        {0, true, "0102", LAN, "PBX>client 2 bytes: undecoded 2 bytes: 01 02"},
    };
    std::string expected;
    for (const Case& c : cases) {
        fakeNow += c.after;
        relay(c.toClient, c.hex, c.form);
        expected += std::string(c.line) + "\n";
    }
    EXPECT_EQ(trace(), expected);
    EXPECT_EQ(observer->pending(), 0u); // every invoke answered; the event report is never waited for
}

TEST_F(CstaObserverTest, AnInvokeLeftUnansweredIsReportedOnceAfterThirtySeconds) {
    relay(false, kMakeCall);
    relay(true, kDelivered); // never answered: not waited for
    fakeNow += 29.9;
    observer->reportUnanswered();
    fakeNow += 0.1;
    observer->reportUnanswered();
    fakeNow += 15;
    observer->reportUnanswered();
    fakeNow += 1;
    relay(true, kMakeCallError); // late, still named after its invoke
    EXPECT_EQ(trace(), "client>PBX 24 bytes: invoke id=2 makeCall calling=201 called=100\n"
                       "PBX>client 71 bytes: invoke id=5 cSTAEventReport delivered crossRef=00000001 device=201 "
                       "calling=100 called=201\n"
                       "client>PBX no answer for invoke id=2 makeCall after 30 s\n"
                       "PBX>client 13 bytes: returnError id=2 makeCall universalFailure invalidDeviceID after 46000.0 "
                       "ms\n");
    EXPECT_EQ(observer->pending(), 0u);
}

TEST_F(CstaObserverTest, WithTracingOffNothingIsWrittenButInvokesAreStillMatched) {
    switchTrace(0);
    relay(false, kMonitorStart);
    fakeNow += 0.02;
    relay(true, kMonitorStartResult);
    relay(false, kMakeCall);
    fakeNow += 60;
    observer->reportUnanswered(); // counted, not written
    EXPECT_EQ(testsupport::readFile(traceFile()), "");
    EXPECT_EQ(observer->counts().answers(), 1u);
    EXPECT_EQ(observer->pending(), 1u);

    switchTrace(1); // an answer to an invoke from before the switch is named and timed after it
    relay(true, kMakeCallError);
    EXPECT_EQ(trace(),
              "PBX>client 13 bytes: returnError id=2 makeCall universalFailure invalidDeviceID after 60000.0 ms\n");
}

TEST_F(CstaObserverTest, TheStatusCountsWhatPassedByNameAndTimesTheAnswers) {
    switchTrace(0);
    relay(false, kMonitorStart);
    fakeNow += 0.0124;
    relay(true, kMonitorStartResult, RAW); // answered within 0.025 s
    relay(true, kDelivered);
    relay(false, kMakeCall, RAW);
    fakeNow += 0.0031;
    relay(true, kMakeCallError); // within 0.005 s
    relay(false, kReject);       // answers nothing waited for: counted, not timed
    relay(false, kMakeCall);     // never answered
    fakeNow += 31;
    observer->reportUnanswered();
    observer->reportUnanswered(); // once only

    auto status = [this] {
        FMutableDictionary* keys = FDictionary::mutableDictionary();
        observer->counts().addTo(keys, observer->pending());
        std::string text;
        FMutableArray* names = keys->allKeys();
        for (uint32_t i = 0; i < names->count(); i++) {
            FString* name = static_cast<FString*>(names->objectAtIndex(i));
            text += std::string(name->cString()) + "=" + keys->objectForKey(name)->description()->cString() + "\n";
        }
        return text;
    };
    const std::string histogram = "CstaResultSecondsBucket.0.005=1\n"
                                  "CstaResultSecondsBucket.0.01=1\n"
                                  "CstaResultSecondsBucket.0.025=2\n"
                                  "CstaResultSecondsBucket.0.05=2\n"
                                  "CstaResultSecondsBucket.0.1=2\n"
                                  "CstaResultSecondsBucket.0.25=2\n"
                                  "CstaResultSecondsBucket.0.5=2\n"
                                  "CstaResultSecondsBucket.1=2\n"
                                  "CstaResultSecondsBucket.2.5=2\n"
                                  "CstaResultSecondsBucket.5=2\n"
                                  "CstaResultSecondsBucket.10=2\n"
                                  "CstaResultSecondsBucket.+Inf=2\n"
                                  "CstaResultSecondsSum=0.015500\n"
                                  "CstaResultSecondsCount=2\n";
    EXPECT_EQ(status(), "CstaInvokesToPbx.makeCall=2\n"
                        "CstaInvokesToPbx.monitorStart=1\n"
                        "CstaInvokesToClient.cSTAEventReport=1\n"
                        "CstaEvents.delivered=1\n"
                        "CstaErrors.universalFailure.invalidDeviceID=1\n"
                        "CstaRejectsToPbx=1\n"
                        "CstaRejectsToClient=0\n"
                        "CstaInvokesOutstanding=1\n"
                        "CstaInvokesUnanswered=1\n" +
                            histogram);

    // The client's session ends: what it waited for is let go without counting as unanswered.
    observer->sessionEnded();
    fakeNow += 60;
    observer->reportUnanswered();
    std::string after = status();
    EXPECT_NE(after.find("CstaInvokesOutstanding=0\nCstaInvokesUnanswered=1\n"), std::string::npos) << after;
}

TEST_F(CstaObserverTest, TheCaptureTakesEveryMessageAndSaysOnceWhenItFailsAndWhenItWorksAgain) {
    testsupport::ChannelCapture system;
    testsupport::ChannelSwap swap(sysLog, system.channel());
    switchTrace(0);

    const std::string good = dir.file("relay.pcapng");
    observer->setCapture(good, 0, 1);
    ASSERT_TRUE(observer->capturing());
    uint64_t opening = testsupport::readFile(good).size();
    EXPECT_GT(opening, 0u); // header and handshake
    relay(false, kMonitorStart);
    relay(true, kMonitorStartResult, RAW);
    EXPECT_GT(testsupport::readFile(good).size(), opening);
    observer->setCapture(good, 0, 1); // the same settings: the same file goes on
    EXPECT_NE(testsupport::readFile(good).size(), opening);

    const std::string missing = dir.file("later");
    observer->setCapture(missing + "/relay.pcapng", 0, 1);
    relay(false, kMonitorStart);
    relay(false, kMonitorStart);
    EXPECT_EQ(system.text(), "(ERR0047)Quorvel: Could not write the capture file " + missing +
                                 "/relay.pcapng: No such file or directory\n");
    ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
    relay(false, kMonitorStart);
    relay(false, kMonitorStart);
    EXPECT_EQ(system.text(), "(ERR0047)Quorvel: Could not write the capture file " + missing +
                                 "/relay.pcapng: No such file or directory\n"
                                 "(WRN0047)Quorvel: Writing the capture file " + missing +
                                 "/relay.pcapng works again\n");

    observer->setCapture("", 0, 1);
    EXPECT_FALSE(observer->capturing());
    EXPECT_EQ(testsupport::readFile(traceFile()), ""); // tracing was off throughout
}

} // namespace
