// The PBX line under noise, contention and misconfiguration, as the daemon meets them.
#include <sys/stat.h>

#include <cstdlib>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using quorvelsim::lanMessage;
using quorvelsim::v24Message;
using testsupport::countOccurrences;
using testsupport::readFile;
using testsupport::writeFile;

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

size_t longestLine(const std::string& text) {
    size_t longest = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
    return longest;
}

// DLE STX and then a megabyte of 0x41, closed at last with DLE ETX and the sum that would make it a
// correct frame: memory stays flat, the frame is refused once with NAK, nothing reaches the client,
// log lines stay short, and the next frame is taken.
TEST_F(RelayTest, MegabyteOfNoiseInAFrameKeepsMemoryFlat) {
    daemon.set("serialLogEnabled", "1");
    // Under AddressSanitizer freed blocks wait in a quarantine, which would look like growth.
    const char* sanitizer = getenv("ASAN_OPTIONS");
    std::string options = std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    bool started = startAndConnect();
    if (sanitizer) setenv("ASAN_OPTIONS", sanitizer, 1);
    else unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started);
    ASSERT_TRUE(line().sendData(v24Message("1")));
    ASSERT_EQ(toHex(client.read(4, kWait)), "26 80 01 31");
    EXPECT_EQ(nextFrame(line()), "ACK0");
    long before = residentKiB(daemon.process().pid());
    ASSERT_GT(before, 0);

    const size_t noise = 1 << 20;
    ASSERT_TRUE(line().sendBytes(fromHex("10 02")));
    for (size_t sent = 0; sent < noise; sent += 65536) ASSERT_TRUE(line().sendBytes(Bytes(65536, 'A')));
    uint8_t sum = (uint8_t)(0x41 * noise + 0x10 + 0x03);
    ASSERT_TRUE(line().sendBytes(fromHex("10 03") + Bytes(1, (char)sum)));
    EXPECT_EQ(nextFrame(line()), "NAK");
    ASSERT_TRUE(line().sendData(v24Message("2")));
    EXPECT_EQ(nextFrame(line()), "ACK1");
    EXPECT_EQ(toHex(client.read(4, kWait)), "26 80 01 32");
    EXPECT_EQ(toHex(client.readAvailable(kQuiet)), "");

    long after = residentKiB(daemon.process().pid());
    RecordProperty("rss_before_kib", (int)before);
    RecordProperty("rss_after_kib", (int)after);
    EXPECT_LT(after - before, 4096) << before << " KiB before, " << after << " KiB after";
    std::cout << "resident memory: " << before << " KiB before, " << after << " KiB after\n";
    std::string link = daemon.linkLog();
    EXPECT_EQ(countOccurrences(link, "(ASSERTION FAILED) BSCTokenizer::getNextToken: Data frame longer than 1024 "
                                     "bytes, discarded ("),
              1u)
        << link.substr(0, 4096);
    for (const char* file : {"Link.log", "SerialTokenizer.log", "SerialTokenizer-last1.log"}) {
        EXPECT_LT(longestLine(readFile(daemon.dir().file(file))), 8192u) << file;
    }
    EXPECT_TRUE(daemon.process().isRunning());
}

// Random noise in reads of any size, a single NAK on the idle line, a lone DLE in front of a frame:
// the session survives all of it, and the frames that follow get through (the PBX sends again
// what the daemon refused with NAK).
TEST_F(RelayTest, NoiseDoesNotEndTheSession) {
    ASSERT_TRUE(startAndConnect());
    std::mt19937 random(11);
    for (int burst = 0; burst < 64; burst++) {
        Bytes bytes(1 + random() % 700, '\0');
        for (char& b : bytes) b = (char)(random() & 0xff);
        ASSERT_TRUE(line().sendBytes(bytes));
        line().takeAvailable();
    }
    EXPECT_TRUE(line().quietFor(kQuiet)); // whatever the noise asked for has been answered
    ASSERT_TRUE(line().sendData(v24Message("1")));
    Bytes received;
    for (int reads = 0; reads < 20 && received.find(v24Message("1")) == Bytes::npos; reads++) {
        line().takeAvailable();
        received += client.readAvailable(0.2);
    }
    EXPECT_NE(received.find(v24Message("1")), Bytes::npos) << toHex(received);

    ASSERT_TRUE(line().sendBytes(fromHex("15")));
    ASSERT_TRUE(sync());
    ASSERT_TRUE(line().sendBytes(fromHex("10") + line().dataFrame(v24Message("2"))));
    EXPECT_EQ(toHex(client.read(4, kWait)), "26 80 01 32");
    ASSERT_TRUE(client.send(lanMessage("3")));
    std::string frame;
    for (int frames = 0; frames < 8 && frame != "DATA 26 80 01 33"; frames++) frame = nextFrame(line());
    EXPECT_EQ(frame, "DATA 26 80 01 33");
    EXPECT_TRUE(client.isConnected() && !client.closedByPeer());
    EXPECT_EQ(daemon.linkLog().find("Got a problem while processEvent"), std::string::npos);
}

// A second daemon on the same line cannot open it while the first holds it: ERR0021 "device is in
// use", its client is let go and it waits for the line, while the first goes on serving.
TEST_F(RelayTest, SecondDaemonOnTheLineLetsItsClientGoAndWaits) {
    ASSERT_TRUE(startAndConnect());
    testsupport::RelayDaemon second;
    second.set("serialDevice", line().devicePath());
    ASSERT_TRUE(second.start());
    CstaClient other;
    ASSERT_TRUE(other.connect(second.port()));
    const std::string failure = "(ERR0021)Quorvel: Could not open serial device " + line().devicePath() + ": ";
    ASSERT_TRUE(second.waitSysLog(failure)) << second.sysLog();
    EXPECT_NE(second.sysLog().find(" = device is in use \n"), std::string::npos) << second.sysLog();
    EXPECT_TRUE(other.waitClosed(kWait));
    EXPECT_TRUE(second.process().isRunning());

    ASSERT_TRUE(client.send(lanMessage("1")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    EXPECT_TRUE(daemon.process().isRunning());
}

// "serialDevice" is looked at when the daemon starts, without opening it: a missing path or one that
// is no character device gets a warning, and the daemon serves on. The line is opened only for a
// client: while it cannot be had, each client is let go, the outage is said once, and the first
// client after the device comes back is served.
TEST_F(RelayTest, WrongDeviceIsWaitedOutAndTheFirstClientAfterItComesBackIsServed) {
    struct Case {
        std::string device;  // "serialDevice"
        std::string reason;  // in the warning
        std::string failure; // the coded line when the first client comes
    };
    const std::string missing = daemon.dir().file("ttyMissing");
    const std::string regular = daemon.dir().file("plain-file");
    writeFile(regular, "");
    const Case cases[] = {
        {missing, "No such file or directory",
         "(ERR0021)Quorvel: Could not open serial device " + missing + ": 2 = No such file or directory \n"},
        {regular, "not a character device",
         "(ERR0022)Quorvel: Could not get attributes for serial device " + regular +
             ": 25 = Inappropriate ioctl for device \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        testsupport::RelayDaemon wrong;
        wrong.set("serialDevice", c.device);
        ASSERT_TRUE(wrong.start());
        std::string warning = "(WRN0050)Quorvel: Serial device " + c.device + " not usable at start-up: " + c.reason + "\n";
        ASSERT_TRUE(wrong.waitSysLog(warning));
        EXPECT_EQ(wrong.sysLog(), "Brumwel ready.\n" + warning);
        EXPECT_NE(wrong.stderrText().find(warning), std::string::npos) << wrong.stderrText();

        for (int attempt = 0; attempt < 2; attempt++) {
            CstaClient early;
            ASSERT_TRUE(early.connect(wrong.port()));
            EXPECT_TRUE(early.waitClosed(kWait));
            ASSERT_TRUE(wrong.waitSysLog("Quorvel Closing TCP-client connection\n", (size_t)attempt + 1));
        }
        EXPECT_TRUE(wrong.process().isRunning());
        EXPECT_EQ(testsupport::countOccurrences(wrong.sysLog(), c.failure), 1u) << wrong.sysLog();
        EXPECT_NE(wrong.sysLog().find(" disconnected: serial line unavailable; connected for "), std::string::npos) << wrong.sysLog();

        // The adapter is back.
        unlink(c.device.c_str());
        ASSERT_EQ(symlink(wrong.line().devicePath().c_str(), c.device.c_str()), 0);
        CstaClient late;
        ASSERT_TRUE(wrong.connectClient(late));
        EXPECT_NE(wrong.sysLog().find("Quorvel: Serial device " + c.device + " is available again\n"), std::string::npos)
            << wrong.sysLog();
        ASSERT_TRUE(late.send(lanMessage("1")));
        EXPECT_EQ(nextFrame(wrong.line()), "DATA 26 80 01 31");
        unlink(c.device.c_str());
    }
}

} // namespace
} // namespace e2e
