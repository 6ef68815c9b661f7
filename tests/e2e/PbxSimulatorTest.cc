// The PBX simulator as a process in front of the daemon: answers from a recording, both frame
// variants, and its faults driving the daemon through NAK, discarded garbage, restart and enquiry.
#include "tests/e2e/E2eSupport.h"

#include <csignal>
#include <fstream>
#include <grp.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

using quorvelsim::lanMessage;
using quorvelsim::pattern;
using testsupport::DaemonProcess;
using testsupport::readFile;

const std::string kSample = std::string(QUORVEL_SOURCE_DIR) + "/tools/pbxsim/sample-record.txt";

std::string simulatorPath() {
    return std::string(QUORVEL_BINARY_DIR) + "/quorvel-pbxsim";
}

// The lines of a recording: direction and message.
std::vector<std::pair<char, Bytes>> recordLines(const std::string& path) {
    std::vector<std::pair<char, Bytes>> lines;
    std::ifstream file(path);
    std::string text;
    while (std::getline(file, text)) {
        if (text.size() >= 2 && (text[0] == 'D' || text[0] == 'U') && text[1] == ' ') {
            lines.emplace_back(text[0], fromHex(text.substr(2)));
        }
    }
    return lines;
}

// What a client receives for the answers of each exchange of a recording: whole messages as they
// are, V.24 fragments joined into one LAN message.
std::vector<Bytes> clientAnswers(const std::string& path) {
    std::vector<Bytes> answers;
    Bytes joined;
    for (const auto& line : recordLines(path)) {
        if (line.first == 'D') {
            answers.emplace_back();
            continue;
        }
        const Bytes& message = line.second;
        if ((uint8_t)message[1] & 0x80) {
            answers.back() += message;
        } else {
            joined += message.substr(3);
            if (message[1] == 0) {
                answers.back() += lanMessage(joined);
                joined.clear();
            }
        }
    }
    return answers;
}

std::vector<Bytes> requests(const std::string& path) {
    std::vector<Bytes> result;
    for (const auto& line : recordLines(path)) {
        if (line.first == 'D') result.push_back(line.second);
    }
    return result;
}

// A daemon whose serial device is the simulator's line, and the simulator as a process.
class SimulatorTest : public ::testing::Test {
protected:
    // Starts the simulator with a link in the daemon's directory, then the daemon on it.
    bool start(const std::vector<std::string>& simulatorArguments, const std::string& linkedPbx = "varno720") {
        std::vector<std::string> arguments = simulatorArguments;
        arguments.insert(arguments.end(), {"--link", device()});
        sim.setProgram(simulatorPath());
        sim.setArgument0(simulatorPath());
        bool started = sim.start(arguments) && sim.waitForStdout("/dev/pts/", 1, kWait);
        EXPECT_TRUE(started) << sim.stderrText();
        if (!started) return false;
        daemon.set("serialDevice", device());
        daemon.set("linkedPbx", linkedPbx);
        daemon.set("serialLogEnabled", "1");
        started = daemon.start();
        EXPECT_TRUE(started) << daemon.stderrText();
        return started;
    }

    std::string device() const { return daemon.dir().file("ttySIM"); }

    // Connects a client once the daemon serves no other (it closes newcomers until then).
    bool connect(CstaClient& client) {
        quorvelsim::Deadline deadline(kWait);
        while (!deadline.passed()) {
            client.close();
            if (!client.connect(daemon.port(), deadline.remaining())) return false;
            if (!client.waitClosed(kQuiet)) return true;
        }
        return false;
    }

    // The simulator's log without its time stamps.
    std::string simLog() const {
        static const std::regex stamp("(^|\n) *[0-9]+\\.[0-9]{3} ");
        return std::regex_replace(sim.stderrText(), stamp, "$1");
    }

    bool waitSimLog(const std::string& text, size_t occurrences = 1, double seconds = kWait) {
        return sim.waitForStderr(text, occurrences, seconds);
    }

    // Sends one request and reads the expected number of bytes back.
    Bytes exchange(CstaClient& client, const Bytes& request, size_t answerSize, double seconds = kWait) {
        if (!client.send(request)) return "send failed";
        return client.read(answerSize, seconds);
    }

    testsupport::RelayDaemon daemon; // its own line stays unused
    DaemonProcess sim;               // quorvel-pbxsim
    CstaClient client;
};

// The sample recording, request after request: the answers arrive in order, the long event report
// joined from its two fragments; used up, the recording starts again; a new client (a new session
// of the line) starts at its first exchange.
TEST_F(SimulatorTest, AnswersFromTheRecordingInOrder) {
    ASSERT_TRUE(start({"--record", kSample}));
    std::vector<Bytes> asked = requests(kSample), answers = clientAnswers(kSample);
    ASSERT_EQ(asked.size(), 3u);
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(connect(client));
    for (size_t i = 0; i < asked.size(); i++) {
        SCOPED_TRACE("exchange " + std::to_string(i + 1));
        EXPECT_EQ(toHex(exchange(client, asked[i], answers[i].size())), toHex(answers[i]));
    }
    EXPECT_EQ(answers[2].substr(answers[2].size() - 423, 3), fromHex("26 81 a4")); // 420 bytes, joined
    EXPECT_EQ(toHex(exchange(client, asked[2], answers[0].size())), toHex(answers[0]));
    EXPECT_EQ(toHex(client.readAvailable(kQuiet)), "");
    client.close();

    CstaClient second;
    ASSERT_TRUE(connect(second));
    EXPECT_EQ(toHex(exchange(second, asked[1], answers[0].size())), toHex(answers[0]));

    std::string log = simLog();
    EXPECT_EQ(testsupport::countOccurrences(log, "setup frame: a new session\n"), 2u) << log;
    EXPECT_NE(log.find("the recording is used up: starting again from its first exchange\n"), std::string::npos);
    EXPECT_NE(log.find("differs from the request of exchange 1, line 1: answered all the same\n"), std::string::npos);
    // Neither codec of the daemon found fault with anything the simulator sent.
    EXPECT_EQ(daemon.linkLog().find("Tokenizer::"), std::string::npos) << daemon.linkLog();
    EXPECT_EQ(daemon.linkLog().find("CSTA3Layer5Coder::"), std::string::npos) << daemon.linkLog();
}

// The two-byte-sum variant, echoing: a LAN request of 255 bytes reaches the PBX as two V.24
// fragments, each echoed, and the client gets it back joined; the payload holds the bytes the variant
// escapes (DLE, XON, XOFF).
TEST_F(SimulatorTest, EchoesInTheTwoByteVariantSplittingLongMessages) {
    ASSERT_TRUE(start({"--echo", "--variant", "a6"}, "a6"));
    ASSERT_TRUE(connect(client));
    Bytes shortRequest = lanMessage(fromHex("10 11 13 41"));
    EXPECT_EQ(toHex(exchange(client, shortRequest, shortRequest.size())), toHex(shortRequest));
    Bytes longRequest = lanMessage(pattern(255, 0x00));
    EXPECT_EQ(toHex(exchange(client, longRequest, longRequest.size())), toHex(longRequest));
    std::string log = simLog();
    EXPECT_NE(log.find("<- #3 DATA 26 01 f7 00 01 02"), std::string::npos) << log;
    EXPECT_NE(log.find("-> #2 DATA 26 01 f7 00 01 02"), std::string::npos) << log;
    EXPECT_NE(log.find("<- #4 DATA 26 00 08 f7 f8 f9 fa fb fc fd fe\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-> #3 DATA 26 00 08 f7 f8 f9 fa fb fc fd fe (answer 1/1 to #4 from echo)\n"),
              std::string::npos)
        << log;
    std::string trace = testsupport::withoutStamps(readFile(daemon.dir().file("SerialTokenizer.log")));
    EXPECT_NE(trace.find("sending to V24:\n<10 02 10 03 46 00 >\n"), std::string::npos); // the setup frame
}

// A frame with a wrong checksum: the daemon refuses it with NAK, the simulator sends it again.
TEST_F(SimulatorTest, CorruptFrameIsRefusedWithNakAndSentAgain) {
    ASSERT_TRUE(start({"--echo", "--corrupt", "1"}));
    ASSERT_TRUE(connect(client));
    Bytes request = fromHex("26 80 02 41 42");
    EXPECT_EQ(toHex(exchange(client, request, request.size())), "26 80 02 41 42");
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in "
                                    "buffer.\n Calculated:3e\nTransmitted: 3f\nMessage extracted: <26 80 02 41 42 10 "
                                    "03 3f >\nBuffer: <10 02 26 80 02 41 42 10 03 3f >\n"),
              std::string::npos)
        << daemon.linkLog();
    ASSERT_TRUE(waitSimLog("<- ACK0 for #1\n"));
    std::string log = simLog();
    EXPECT_NE(log.find("-> #1 DATA 26 80 02 41 42 (answer 1/1 to #2 from echo) with a wrong checksum (--corrupt)\n"
                       "<- NAK\n-> #1 DATA 26 80 02 41 42 (again, intact)\n<- ACK0 for #1\n"),
              std::string::npos)
        << log;
}

// Garbage on the line costs the daemon what it buffered, with one line in its log; the exchange
// that follows works.
TEST_F(SimulatorTest, GarbageIsDiscardedByTheDaemon) {
    ASSERT_TRUE(start({"--echo", "--garbage", "hello", "--garbage-after", "1"}));
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(waitSimLog("-> garbage 68 65 6c 6c 6f\n"));
    ASSERT_TRUE(daemon.waitLinkLog("buffer contains invalid token at first position"));
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at "
                                    "first position (not NAK and not DLE):\n<68 65 6c 6c 6f >\n"),
              std::string::npos)
        << daemon.linkLog();
    Bytes request = fromHex("26 80 02 41 42");
    EXPECT_EQ(toHex(exchange(client, request, request.size())), "26 80 02 41 42");
}

// A hang-up of the line: the daemon restarts its links and drops its client; the simulator opens
// a new line under the same link, and the next client is served on it.
TEST_F(SimulatorTest, HangUpRestartsTheDaemonAndANewLineServesTheNextClient) {
    ASSERT_TRUE(start({"--echo", "--hangup-after", "2"}));
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    EXPECT_TRUE(client.waitClosed(kWait));
    ASSERT_TRUE(daemon.waitLinkLog("(ASSERTION FAILED) RouterApplication::processEvent: Got empty data on V24 Socket\n"));
    ASSERT_TRUE(sim.waitForStdout("/dev/pts/", 2));
    EXPECT_NE(simLog().find("hung up after #2 (--hangup-after): the daemon loses the line\nline /dev/pts/"),
              std::string::npos)
        << simLog();

    CstaClient next;
    ASSERT_TRUE(connect(next));
    Bytes request = fromHex("26 80 02 43 44");
    EXPECT_EQ(toHex(exchange(next, request, request.size())), "26 80 02 43 44");
    EXPECT_TRUE(daemon.process().isRunning());
}

// Help and a clean end on SIGINT and SIGTERM (the link and the device file removed, status 0); the
// refused command lines are in the table of the tools' conventions.
TEST(PbxSimulatorProgram, OptionsAndCleanEnd) {
    {
        DaemonProcess sim;
        sim.setProgram(simulatorPath());
        ASSERT_TRUE(sim.start({"--help"}));
        ASSERT_TRUE(sim.waitExit(kWait));
        EXPECT_EQ(sim.exitStatus(), 0);
        EXPECT_NE(sim.stdoutText().find("--hangup-after N"), std::string::npos);
    }

    testsupport::TempDir dir;
    std::string record = dir.file("record.txt");
    testsupport::writeFile(record, "U 2680024142\nD 2680024142\nU 2680024344\n");
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        DaemonProcess sim;
        sim.setProgram(simulatorPath());
        ASSERT_TRUE(sim.start({"--record", record, "--link", dir.file("tty"), "--device-file", dir.file("device")}));
        ASSERT_TRUE(testsupport::waitForFileText(dir.file("device"), dir.file("tty") + "\n", kWait));
        char target[256] = {0};
        ASSERT_GT(readlink(dir.file("tty").c_str(), target, sizeof(target) - 1), 0);
        EXPECT_EQ(sim.stdoutText(), std::string(target) + "\n");
        ASSERT_TRUE(sim.sendSignal(signalNumber));
        ASSERT_TRUE(sim.waitExit(kWait));
        EXPECT_TRUE(sim.exitedNormally());
        EXPECT_EQ(sim.exitStatus(), 0);
        EXPECT_FALSE(testsupport::fileExists(dir.file("tty")));
        EXPECT_FALSE(testsupport::fileExists(dir.file("device")));
        std::string log = sim.stderrText();
        EXPECT_NE(log.find("frames varno720, answering from " + record + " (1 exchanges)\n"), std::string::npos) << log;
        EXPECT_NE(log.find("1 \"U \" lines before the first \"D \" line are not used\n"), std::string::npos);
        EXPECT_NE(log.find("stopped\n"), std::string::npos);
    }
}

// --group and --mode go to the slave device itself, so that a daemon running as another user in
// that group may open it; by name or by number.
TEST(SimulatorAccess, SlaveGetsTheGroupAndModeAsked) {
    const gid_t group = getgid(); // one the test may give away whether it runs as root or not
    struct group* entry = getgrgid(group);
    ASSERT_NE(entry, nullptr);
    struct Case {
        std::string group; // --group
        std::string mode;  // --mode
        mode_t bits;       // what the slave must have
    };
    const Case cases[] = {
        {entry->gr_name, "0660", 0660},
        {std::to_string(group), "640", 0640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group + " " + c.mode);
        testsupport::TempDir dir;
        DaemonProcess sim;
        sim.setProgram(simulatorPath());
        ASSERT_TRUE(sim.start({"--group", c.group, "--mode", c.mode, "--link", dir.file("ttyPBX")}));
        ASSERT_TRUE(sim.waitForStdout("\n", 1, kWait)) << sim.stderrText();
        std::string slave = sim.stdoutText().substr(0, sim.stdoutText().find('\n'));
        struct stat status;
        ASSERT_EQ(stat(dir.file("ttyPBX").c_str(), &status), 0) << slave; // through the link
        EXPECT_EQ(status.st_gid, group);
        EXPECT_EQ(status.st_mode & 07777, c.bits);
        EXPECT_TRUE(S_ISCHR(status.st_mode));
        ASSERT_EQ(stat(slave.c_str(), &status), 0) << slave;
        EXPECT_EQ(status.st_mode & 07777, c.bits);
        kill(sim.pid(), SIGTERM);
        EXPECT_TRUE(sim.waitExit(kWait));
        EXPECT_EQ(sim.exitStatus(), 0);
    }
}

// With "performance" set, each link writes its statistics to Performance.log once an interval is
// over, at its next message: all its messages of the interval (the closing one included), section 0
// those it sent (to the PBX, to the client), section 1 those it received. One echoed request, a
// pause longer than the interval, and a second request, whose first message on each link closes it.
TEST_F(SimulatorTest, PerformanceLinesCountBothLinksEachWay) {
    daemon.set("performance", "1");
    ASSERT_TRUE(start({"--echo"}));
    ASSERT_TRUE(connect(client));
    const Bytes request = fromHex("26 80 02 41 42");
    EXPECT_EQ(toHex(exchange(client, request, request.size())), toHex(request));
    EXPECT_EQ(toHex(client.readAvailable(2.5)), ""); // a pause longer than the interval
    EXPECT_EQ(toHex(exchange(client, request, request.size())), toHex(request));

    const std::string report = readFile(daemon.dir().file("Performance.log"));
    const char* expected[] = {
        "SccLink msgs per 1 sec(s): total 3 loops 1 avrg 3.00 ",
        "\nSccLink - 0: loops 1 avrg ", // the first echo, to the client
        "\nSccLink - 1: loops 2 avrg ", // both requests: the second closed the interval
        "V24Link msgs per 1 sec(s): total 3 loops 1 avrg 3.00 ",
        "\nV24Link - 0: loops 2 avrg ", // both requests, to the PBX (the setup frame not counted)
        "\nV24Link - 1: loops 1 avrg ", // the first echo, from the PBX
    };
    for (const char* text : expected) {
        EXPECT_EQ(testsupport::countOccurrences(report, text), 1u) << text << "\n" << report;
    }
}

// Waits for the daemon's own enquiry: the first request goes unacknowledged, the daemon asks with
// ENQ after 20 seconds, takes the repeated acknowledgement as the wrong one and sends it again.
class SlowSimulatorTest : public SimulatorTest {};

TEST_F(SlowSimulatorTest, WithheldAcknowledgementBringsTheDaemonsEnquiry) {
    ASSERT_TRUE(start({"--echo", "--withhold-ack", "2"}));
    ASSERT_TRUE(connect(client));
    Bytes request = fromHex("26 80 02 41 42");
    EXPECT_EQ(toHex(exchange(client, request, request.size(), 40)), "26 80 02 41 42");
    std::string log = simLog();
    EXPECT_NE(log.find("<- #2 DATA 26 80 02 41 42\n   #2 not acknowledged (--withhold-ack): taken as lost\n<- ENQ\n"
                       "-> ACK0 (repeats the last acknowledgement)\n<- #3 DATA 26 80 02 41 42\n-> ACK1\n"),
              std::string::npos)
        << log;
    std::string trace = testsupport::withoutStamps(readFile(daemon.dir().file("SerialTokenizer.log")));
    EXPECT_EQ(testsupport::countOccurrences(trace, "sending to V24:\n<10 05 >\n"), 1u);
}

// The sample recording is well-formed: layer-5 headers that match their lengths, BER encodings
// that fill their messages exactly, and every request answered first by a result that carries its
// invoke id and operation code.
struct Ber {
    uint8_t tag;    // identifier octet
    size_t length;  // content length
    size_t header;  // identifier and length octets
};

bool readBer(const Bytes& bytes, size_t at, Ber& ber) {
    if (at + 2 > bytes.size()) return false;
    ber.tag = (uint8_t)bytes[at];
    uint8_t first = (uint8_t)bytes[at + 1];
    ber.header = 2;
    ber.length = first;
    if (first & 0x80) {
        size_t count = first & 0x7f;
        if (count == 0 || count > 2 || at + 2 + count > bytes.size()) return false;
        ber.length = 0;
        for (size_t i = 0; i < count; i++) ber.length = ber.length * 256 + (uint8_t)bytes[at + 2 + i];
        ber.header += count;
    }
    return at + ber.header + ber.length <= bytes.size();
}

// True when the bytes from..to are a sequence of well-formed encodings, constructed ones recursively.
bool wellFormed(const Bytes& bytes, size_t from, size_t to) {
    while (from < to) {
        Ber ber;
        if (!readBer(bytes, from, ber) || from + ber.header + ber.length > to) return false;
        if ((ber.tag & 0x20) && !wellFormed(bytes, from + ber.header, from + ber.header + ber.length)) return false;
        from += ber.header + ber.length;
    }
    return true;
}

// The invoke id and operation code of an Invoke, or of the result inside a ReturnResult.
std::pair<int, int> idAndOperation(const Bytes& pdu) {
    size_t at = pdu[1] & 0x80 ? 2 + (pdu[1] & 0x7f) : 2; // behind the PDU's tag and length
    int id = (uint8_t)pdu[at + 2];
    at += 3;
    if ((uint8_t)pdu[0] == 0xa2) at += 2; // the result's SEQUENCE
    return {id, (uint8_t)pdu[at + 2]};
}

TEST(SampleRecording, IsWellFormedAndSelfConsistent) {
    std::vector<Bytes> asked = requests(kSample), answers = clientAnswers(kSample);
    ASSERT_EQ(asked.size(), answers.size());
    for (size_t i = 0; i < asked.size(); i++) {
        SCOPED_TRACE("exchange " + std::to_string(i + 1));
        std::vector<Bytes> messages{asked[i]};
        for (size_t at = 0; at < answers[i].size();) {
            size_t length = (((uint8_t)answers[i][at + 1] & 0x7f) << 8) + (uint8_t)answers[i][at + 2];
            messages.push_back(answers[i].substr(at, length + 3));
            at += length + 3;
        }
        for (const Bytes& message : messages) {
            ASSERT_GE(message.size(), 5u);
            EXPECT_EQ(message.substr(0, 3), lanMessage(message.substr(3)).substr(0, 3));
            Ber pdu;
            ASSERT_TRUE(readBer(message, 3, pdu));
            EXPECT_EQ(3 + pdu.header + pdu.length, message.size()) << toHex(message);
            EXPECT_TRUE(wellFormed(message, 3, message.size())) << toHex(message);
        }
        Bytes request = asked[i].substr(3), result = messages[1].substr(3);
        EXPECT_EQ((uint8_t)request[0], 0xa1);
        EXPECT_EQ((uint8_t)result[0], 0xa2);
        EXPECT_EQ(idAndOperation(request), idAndOperation(result));
        for (size_t m = 2; m < messages.size(); m++) {
            EXPECT_EQ(idAndOperation(messages[m].substr(3)).second, 21); // event reports
        }
    }
}

} // namespace
} // namespace e2e
