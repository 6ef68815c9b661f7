// Shared pieces of the end-to-end tests: a started daemon with a connected client, frame texts.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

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

} // namespace e2e
