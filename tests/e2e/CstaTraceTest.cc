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

// Standard output of a shell command, or empty when it did not run.
std::string outputOf(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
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
    const std::string home = daemon.dir().path();
    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/dist/quorvel-csta.lua";
    std::string fields = outputOf("HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/.config' tshark -X lua_script:'" +
                                  script + "' -r '" + capturePath() +
                                  "' -Y 'tcp.len > 0' -T fields -e ip.src -e _ws.col.Info 2>/dev/null");
    std::vector<std::string> lines = testsupport::splitLines(fields);
    struct Expected {
        const char* source;  // ip.src: 192.0.2.2 is the client side, 192.0.2.1 the PBX side
        const char* summary; // in the Info column
    } expected[] = {
        {"192.0.2.2", "invoke id=1 monitorStart device=201"},
        {"192.0.2.1", "returnResult id=1 monitorStart crossRef=00000001"},
        {"192.0.2.1", "invoke id=5 cSTAEventReport delivered crossRef=00000001"},
    };
    ASSERT_EQ(lines.size(), 3u) << fields;
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), expected[i].source) << lines[i];
        EXPECT_NE(lines[i].find(expected[i].summary), std::string::npos) << lines[i];
    }
}

} // namespace
} // namespace e2e
