// Shared pieces of the end-to-end tests: a started daemon with a connected client, frame texts.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/RelayDaemon.h"

namespace e2e {

using quorvelsim::Bytes;
using quorvelsim::CstaClient;
using quorvelsim::PbxLine;
using quorvelsim::fromHex;
using quorvelsim::toHex;

// How long a test waits for something that must happen; generous for sanitizer builds.
const double kWait = 10;
// How long a test watches for something that must not happen.
const double kQuiet = 0.3;

// The next frame the PBX reads, as "DATA 26 80 02 41 42", "ACK0"..., or "nothing".
inline std::string nextFrame(PbxLine& line, double timeoutSeconds = kWait) {
    PbxLine::Frame frame;
    if (!line.readFrame(frame, timeoutSeconds)) return "nothing";
    std::string text = PbxLine::kindName(frame.kind);
    if (frame.kind == PbxLine::DATA) text += frame.payload.empty() ? " (setup)" : " " + toHex(frame.payload);
    return text;
}

// Sys.log text with the session durations of disconnect lines replaced by "T" ("connected for T s")
// and without the lines of refused clients whose number depends on retries ("(WRN0043)").
inline std::string sessionText(const std::string& sysLog) {
    static const std::regex duration("connected for [0-9]+\\.[0-9] s");
    static const std::regex refused("[^\n]*\\(WRN0043\\)[^\n]*\n");
    return std::regex_replace(std::regex_replace(sysLog, refused, ""), duration, "connected for T s");
}

// A daemon started on a simulated PBX, with one client connected and the setup frame acknowledged.
class RelayTest : public ::testing::Test {
protected:
    explicit RelayTest(PbxLine::Variant variant = PbxLine::ONE_BYTE_SUM) : daemon(variant) {}

    // Starts the daemon and connects the client; false (with a failure recorded) when either fails.
    bool startAndConnect() {
        bool started = daemon.start();
        EXPECT_TRUE(started) << daemon.stderrText();
        if (!started) return false;
        bool connected = daemon.connectClient(client) && sync();
        EXPECT_TRUE(connected) << daemon.linkLog();
        line().clearReceived();
        return connected;
    }

    // Waits until the daemon has taken everything the PBX sent so far: it answers an ENQ only
    // after the bytes before it. True when the answer came.
    bool sync() {
        if (!line().sendEnq()) return false;
        std::string answer = nextFrame(line());
        return answer == "ACK0" || answer == "ACK1";
    }

    PbxLine& line() { return daemon.line(); }

    testsupport::RelayDaemon daemon; // the daemon, its directory and the PBX
    CstaClient client;               // the CSTA client
};

// Standard output of a shell command, or empty when it did not run.
inline std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// A monitorStart from the client, its result and an event of the monitor from the PBX, read from a
// capture by tshark with the shipped dissector: each message from its side, named. home: a
// directory for tshark's own files.
inline void expectTsharkNamesTheMonitorExchange(const std::string& capture, const std::string& home) {
    const std::string script = std::string(QUORVEL_SOURCE_DIR) + "/dist/quorvel-csta.lua";
    std::string fields = commandOutput("HOME='" + home + "' XDG_CONFIG_HOME='" + home + "/.config' tshark -X lua_script:'" +
                                  script + "' -r '" + capture +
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

} // namespace e2e
