// Start, configuration, refusal and end of the daemon as an operator sees them.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using testsupport::countOccurrences;
using testsupport::fileExists;
using testsupport::writeFile;

// SIGTERM while a frame is in flight, with no time to drain the queue for the PBX: the links stop
// at once, "Server shutdown" is written once and the process ends with status 0, closing the
// client's connection and the port.
TEST_F(RelayTest, SigtermWhileRelayingEndsInOrder) {
    daemon.set("shutdownDrainSeconds", "0");
    ASSERT_TRUE(startAndConnect());
    line().setAutoAcknowledge(false);
    ASSERT_TRUE(client.send(fromHex("26 80 01 31")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");

    EXPECT_TRUE(daemon.stop()) << daemon.stderrText();
    EXPECT_TRUE(client.waitClosed(kWait));
    EXPECT_EQ(countOccurrences(daemon.sysLog(), "Server shutdown\n"), 1u);
    EXPECT_EQ(daemon.sysLog().find("Quorvel shutdown:"), std::string::npos);
    EXPECT_NE(daemon.linkLog().find("FApplication exit_server requested (15, SIGTERM)\n"), std::string::npos);
    CstaClient late;
    EXPECT_FALSE(late.connect(daemon.port(), 0.2));
}

// Without "serialDevice" the daemon refuses to run: ERR0026 and status 78 (EX_CONFIG), which a
// service manager does not restart.
TEST_F(RelayTest, MissingSerialDeviceEndsAsAConfigurationError) {
    daemon.omit("serialDevice");
    ASSERT_TRUE(daemon.start(false));
    ASSERT_TRUE(daemon.process().waitExit(kWait));
    EXPECT_EQ(daemon.process().exitStatus(), 78);
    const std::string line = "(ERR0026)Missing mandatory key \"serialDevice\" in Configuration File!Killing Process.\n";
    EXPECT_EQ(daemon.sysLog(), "Brumwel ready.\n" + line);
    EXPECT_NE(daemon.stderrText().find(line), std::string::npos);
    EXPECT_NE(daemon.linkLog().find("RouterApplication Created with following Configuration :\n"), std::string::npos);
}

// The client port is taken: ERR0025, the modules are stopped and the daemon ends in order, as a
// failure (status 1), instead of idling without a client port (the modules being stopped already,
// the loop ends at its next turn).
TEST_F(RelayTest, ClientPortInUseEndsInOrderWithStatus1) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)daemon.port());
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    ASSERT_TRUE(daemon.start(false));
    ASSERT_TRUE(daemon.process().waitExit(kWait));
    close(holder);
    EXPECT_EQ(daemon.process().exitStatus(), 1);
    std::string sys = daemon.sysLog();
    std::string refused = "(ERR0025)Quorvel: could not get TCP port " + std::to_string(daemon.port()) + "\n";
    ASSERT_NE(sys.find(refused), std::string::npos) << sys;
    EXPECT_EQ(sys, refused + "Stopping all loaded modules\n");
    EXPECT_NE(daemon.stderrText().find(refused), std::string::npos);
    EXPECT_TRUE(line().quietFor(kQuiet)); // the line was never opened
}

// The relay's line settings: invalid values keep their defaults with two warning lines each (on
// standard error, before the relay's own log channels exist); the line is set as configured.
struct LineCase {
    const char* name;                                        // for the test name
    std::vector<std::pair<std::string, std::string>> keys; // configuration lines
    std::string warnings;       // contiguous lines on standard error ("" for none)
    std::string configured;     // the middle of the "configured to" line
    tcflag_t controlFlags;      // expected character size, stop bits and parity
    speed_t speed;              // expected line speed
    friend void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }
};

class LineSettingsTest : public RelayTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettingsTest, KeysAreCheckedAndTheLineIsSetAccordingly) {
    const LineCase& c = GetParam();
    for (const auto& key : c.keys) daemon.set(key.first, key.second);
    ASSERT_TRUE(startAndConnect());

    std::string errors = daemon.stderrText();
    if (c.warnings.empty()) EXPECT_EQ(errors.find("WRN0014"), std::string::npos) << errors;
    else EXPECT_NE(errors.find(c.warnings), std::string::npos) << errors;
    EXPECT_NE(daemon.linkLog().find("Serial Device " + line().devicePath() + " configured to " + c.configured +
                                    ", Enable receiver, local line\n"),
              std::string::npos)
        << daemon.linkLog();

    struct termios settings;
    ASSERT_EQ(tcgetattr(line().slaveFd(), &settings), 0);
    // A pseudo-terminal keeps 8 bits without parity whatever is asked (the "configured to" line
    // shows the request); the other control flags and the speeds are kept as set.
    const tcflag_t kept = CSTOPB | PARODD | CREAD | CLOCAL | CRTSCTS | HUPCL;
    EXPECT_EQ(settings.c_cflag & kept, (c.controlFlags | CREAD | CLOCAL) & kept);
    EXPECT_EQ(cfgetospeed(&settings), c.speed);
    EXPECT_EQ(cfgetispeed(&settings), c.speed);
    EXPECT_EQ(settings.c_iflag, 0u);
    EXPECT_EQ(settings.c_oflag, 0u);
    EXPECT_EQ(settings.c_lflag, 0u);
    EXPECT_EQ(settings.c_cc[VMIN], 1); // with the descriptor non-blocking: EAGAIN, not 0, when nothing is there
    EXPECT_EQ(settings.c_cc[VTIME], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Relay, LineSettingsTest,
    ::testing::Values(
        LineCase{"InvalidValuesKeepDefaults",
                 {{"dataBits", "9"}, {"parity", "Mark"}, {"stopBits", "0"}, {"baudRate", "100"}},
                 "(ASSERTION FAILED) Invalid value for key: dataBits = 9; using default\n"
                 "(WRN0014)Invalid value for key: dataBits = 9; using default\n"
                 "(ASSERTION FAILED) Invalid value for key: parity = mark; using default\n"
                 "(WRN0014)Invalid value for key: parity = mark; using default\n"
                 "(ASSERTION FAILED) Invalid value for key: stopBits = 0; using default\n"
                 "(WRN0014)Invalid value for key: stopBits = 0; using default\n",
                 "9600 baud, 8 databits, none parity, 1 stopbits", CS8, B9600},
        LineCase{"ValidValuesAreTaken",
                 {{"dataBits", "7"}, {"parity", "ODD"}, {"stopBits", "2"}, {"baudRate", "19200"}},
                 "",
                 "19200 baud, 7 databits, odd parity, 2 stopbits", CS7 | PARENB | PARODD | CSTOPB, B19200},
        LineCase{"EvenParity", {{"parity", "even"}, {"baudRate", "57600"}}, "",
                 "57600 baud, 8 databits, even parity, 1 stopbits", CS8 | PARENB, B57600},
        LineCase{"AdapterSpeed115200", {{"baudRate", "115200"}}, "",
                 "115200 baud, 8 databits, none parity, 1 stopbits", CS8, B115200},
        LineCase{"AdapterSpeed921600", {{"baudRate", "921600"}}, "",
                 "921600 baud, 8 databits, none parity, 1 stopbits", CS8, B921600}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// An unsupported speed falls back to 9600 with a warning at each opening of the line; a trace
// switch of 2 leaves its trace off; "linkLogFile" in the file does not move the link log.
TEST_F(RelayTest, UnsupportedSpeedAndSettingsWithoutEffect) {
    daemon.set("baudRate", "128000");
    daemon.set("serialLogEnabled", "2");
    daemon.set("linkLogFile", "Other.log");
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 31")));
    EXPECT_EQ(toHex(client.read(4, kWait)), "26 80 01 31");

    EXPECT_NE(daemon.sysLog().find("(WRN0008)Quorvel: Baudrate 128000 for serial device not supported ! Setting to "
                                   "default (9600)\n"),
              std::string::npos);
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) RouterApplication::init_serial_device: Baudrate 128000 not "
                                    "supported ! Setting to default (9600)\n"),
              std::string::npos);
    EXPECT_FALSE(fileExists(daemon.dir().file("SerialTokenizer.log")));
    EXPECT_FALSE(fileExists(daemon.dir().file("Other.log")));
    EXPECT_TRUE(fileExists(daemon.dir().file("Link.log")));
}

// In playback mode the PBX link has no peer: a frame from the PBX is acknowledged and dropped with
// one line, and the client is answered from the recording.
TEST_F(RelayTest, PlaybackDropsPbxFramesAndAnswersFromRecording) {
    writeFile(daemon.dir().file("record.txt"), "D 2680024142\nU 2680024344\nD 2680024142\n");
    daemon.set("moduleTestCfg", "playback");
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(line().sendData(fromHex("26 80 02 41 42")));
    EXPECT_EQ(nextFrame(line()), "ACK0");
    ASSERT_TRUE(daemon.waitLinkLog("(ASSERTION FAILED) Link::forwardToPeer: no peer, message dropped "
                                   "<26 80 02 41 42 >\n"));
    EXPECT_EQ(toHex(client.readAvailable(kQuiet)), "");

    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    EXPECT_EQ(toHex(client.read(5, kWait)), "26 80 02 43 44");
    EXPECT_TRUE(line().quietFor(kQuiet)); // the request goes nowhere near the PBX
    EXPECT_TRUE(daemon.process().isRunning());
}

} // namespace
} // namespace e2e
