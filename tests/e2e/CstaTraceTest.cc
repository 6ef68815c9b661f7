// What the running relay tells of the CSTA it passes on: a line per message in CSTA.log, and every
// message in the capture file as tshark shows it with the project's dissector.
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sys/wait.h>

#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

// The monitorStart of the code tables, its returnResult and an event of the monitor.
const char* const kMonitorStart = "a10f020101020147300730058003323031";
const char* const kMonitorStartResult = "a210020101300b0201473006550400000001";
const char* const kDelivered =
    "a145020105020115303d550400000001a035a4336b0f300d8002002aa10730058003323031630730058003323031610730058003313030"
    "620730058003323031640287000a0116";

// The LAN form of a payload given in hex.
Bytes lan(const char* payloadHex) {
    Bytes payload = fromHex(payloadHex);
    Bytes out{'\x26', (char)(0x80 | (payload.size() >> 8)), (char)(payload.size() & 0xFF)};
    return out + payload;
}

// A daemon with the trace log and the capture file on, through which the client starts a monitor
// and the PBX answers it and reports an event.
class CstaTraceTest : public RelayTest {
protected:
    std::string capturePath() const { return daemon.dir().file("relay.pcapng"); }

    void monitorExchange() {
        daemon.set("cstaTraceEnabled", "1");
        daemon.set("captureFile", capturePath());
        ASSERT_TRUE(startAndConnect());
        ASSERT_TRUE(client.send(lan(kMonitorStart)));
        EXPECT_EQ(nextFrame(line()), "DATA " + toHex(lan(kMonitorStart)));
        for (const char* payload : {kMonitorStartResult, kDelivered}) {
            Bytes message = lan(payload);
            ASSERT_TRUE(line().sendData(message));
            EXPECT_EQ(toHex(client.read(message.size(), kWait)), toHex(message));
            std::string acknowledgement = nextFrame(line());
            EXPECT_TRUE(acknowledgement == "ACK0" || acknowledgement == "ACK1") << acknowledgement;
        }
        // The line is written right after the message went to the client.
        ASSERT_TRUE(testsupport::waitForFileText(daemon.dir().file("CSTA.log"), "PBX>client 71 bytes", kWait));
    }
};

TEST_F(CstaTraceTest, TheTraceLogHasALinePerMessageAndTheAnswerNamesItsInvoke) {
    monitorExchange();
    static const std::regex after("after [0-9]+\\.[0-9] ms");
    std::string trace = testsupport::withoutStamps(testsupport::readFile(daemon.dir().file("CSTA.log")));
    EXPECT_EQ(std::regex_replace(trace, after, "after N ms"),
              "client>PBX 17 bytes: invoke id=1 monitorStart device=201\n"
              "PBX>client 18 bytes: returnResult id=1 monitorStart crossRef=00000001 after N ms\n"
              "PBX>client 71 bytes: invoke id=5 cSTAEventReport delivered crossRef=00000001 device=201 calling=100 "
              "called=201\n");
}

TEST_F(CstaTraceTest, TheCaptureShowsTheMessagesInOrderFromTheirSides) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    monitorExchange();
    expectTsharkNamesTheMonitorExchange(capturePath(), daemon.dir().path());
}

} // namespace
} // namespace e2e
