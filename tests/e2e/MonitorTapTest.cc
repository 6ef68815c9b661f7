// Monitor taps on the running daemon: read-only connections that get every relayed message as a
// live pcapng stream, while the PBX and the client go on as if nobody watched.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/capture/PcapngBlocks.h"
#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using capturetest::Block;
using capturetest::Segment;

const uint32_t kEnhancedPacket = 6; // pcapng block type of a packet

// The LAN form of a payload of `size` bytes counting up from `first`.
Bytes lanMessage(size_t size, uint8_t first) {
    Bytes message{'\x26', (char)(0x80 | (size >> 8)), (char)(size & 0xFF)};
    for (size_t i = 0; i < size; i++) message += (char)(uint8_t)(first + i);
    return message;
}

// One message as a tap saw it.
struct Seen {
    std::string source; // IPv4 source: 192.0.2.1 the PBX side, 192.0.2.2 the client side
    uint16_t port;      // TCP source port: 2555 the PBX side, 49152 the client side
    Bytes message;      // the TCP payload: the message in its LAN form
    bool checksumsOk;   // IPv4 and TCP checksums hold
};

// A monitor tap: a TCP connection to the daemon's monitor port that takes what comes.
class Tap {
public:
    Tap() = default;
    ~Tap() {
        if (_fd >= 0) close(_fd);
    }
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    // From the address `from` when given (bound before connecting), with a small receive buffer
    // when asked, so that a tap that stops reading holds back the daemon after little data.
    bool connect(int port, const char* from = nullptr, int receiveBuffer = 0) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        if (from) {
            inet_pton(AF_INET, from, &address.sin_addr);
            if (bind(_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) return false;
        }
        address.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        return ::connect(_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
    }

    std::string name() const { return testsupport::localName(_fd); }

    // Reads until the stream holds `count` messages (packet blocks with a payload), the deadline
    // passes or the daemon ends the connection; true when they came.
    bool readMessages(size_t count, double timeoutSeconds) {
        quorvelsim::Deadline deadline(timeoutSeconds);
        while (messages().size() < count) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // True once the daemon has ended the connection (end of stream or reset) within the time.
    bool waitClosed(double timeoutSeconds) {
        quorvelsim::Deadline deadline(timeoutSeconds);
        while (!_ended) {
            if (!readSome(deadline) && !_ended) return false;
        }
        return true;
    }

    const capturetest::Bytes& stream() const { return _stream; }
    std::vector<Block> blocks() const { return capturetest::blocksOf(_stream); }

    // The messages of the stream, in order.
    std::vector<Seen> messages() const {
        std::vector<Seen> seen;
        for (const Block& block : blocks()) {
            if (!block.wellFormed || block.type != kEnhancedPacket) continue;
            Segment segment = capturetest::segmentOf(block);
            if (segment.payload.empty()) continue; // the handshake
            char source[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, block.bytes.data() + 28 + 12, source, sizeof(source));
            seen.push_back(Seen{source, segment.sourcePort, Bytes(segment.payload.begin(), segment.payload.end()),
                                segment.ipChecksumOk && segment.tcpChecksumOk});
        }
        return seen;
    }

    // The packet blocks after the opening (header, interface and handshake), byte for byte.
    capturetest::Bytes packetBlocks() const {
        capturetest::Bytes out;
        std::vector<Block> all = blocks();
        for (size_t i = 5; i < all.size(); i++) out.insert(out.end(), all[i].bytes.begin(), all[i].bytes.end());
        return out;
    }

private:
    // One read of what has come, waiting for it until the deadline; false at the deadline or end.
    bool readSome(const quorvelsim::Deadline& deadline) {
        struct pollfd ready = {_fd, POLLIN, 0};
        if (poll(&ready, 1, deadline.remainingMillis()) <= 0) return false;
        uint8_t buffer[65536];
        ssize_t n = read(_fd, buffer, sizeof(buffer));
        if (n <= 0) {
            _ended = n == 0 || errno != EINTR;
            return false;
        }
        _stream.insert(_stream.end(), buffer, buffer + n);
        return true;
    }

    int _fd = -1;              // the connection
    capturetest::Bytes _stream; // everything read so far
    bool _ended = false;       // the daemon ended the connection
};

// A daemon with a monitor port, and taps for it.
class MonitorTapTest : public RelayTest {
protected:
    MonitorTapTest() {
        do monitorPort = CstaClient::freePort();
        while (monitorPort == daemon.port());
        daemon.set("monitorPort", std::to_string(monitorPort));
    }

    // A tap connected and taken by the daemon (its line is in Sys.log).
    bool connectTap(Tap& tap, const char* from = nullptr, int receiveBuffer = 0) {
        if (!tap.connect(monitorPort, from, receiveBuffer)) return false;
        return daemon.waitSysLog("Quorvel: monitor tap " + tap.name() + " connected\n");
    }

    // The Sys.log lines of the taps, in order.
    std::string tapLines() const {
        std::string lines;
        for (const std::string& line : testsupport::splitLines(daemon.sysLog())) {
            if (line.find("monitor tap") != std::string::npos) lines += line + "\n";
        }
        return lines;
    }

    // One round trip: the client's request reaches the PBX, whose answer reaches the client; its
    // seconds, or a negative number when a step failed.
    double roundTrip(const Bytes& request, const Bytes& answer) {
        auto started = std::chrono::steady_clock::now();
        if (!client.send(request)) return -1;
        if (nextFrame(line()) != "DATA " + toHex(request)) return -1;
        if (!line().sendData(answer)) return -1;
        if (client.read(answer.size(), kWait) != answer) return -1;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::string acknowledgement = nextFrame(line());
        return acknowledgement == "ACK0" || acknowledgement == "ACK1" ? seconds : -1;
    }

    int monitorPort; // the taps' port
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Two taps watching while the client and the PBX exchange messages: each gets its own opening,
// then the same packet blocks, every message once, in order, from its side.
TEST_F(MonitorTapTest, TwoTapsSeeEveryMessageOnceInOrderFromItsSide) {
    ASSERT_TRUE(startAndConnect());
    Tap first, second;
    ASSERT_TRUE(connectTap(first));
    ASSERT_TRUE(connectTap(second));
    const int exchanges = 20;
    std::vector<Seen> expected;
    for (int i = 0; i < exchanges; i++) {
        Bytes request = lanMessage(5 + i, (uint8_t)(2 * i));
        Bytes answer = lanMessage(40 + i, (uint8_t)(2 * i + 1));
        ASSERT_GE(roundTrip(request, answer), 0) << "exchange " << i;
        expected.push_back(Seen{"192.0.2.2", 49152, request, true});
        expected.push_back(Seen{"192.0.2.1", 2555, answer, true});
    }
    for (Tap* tap : {&first, &second}) {
        SCOPED_TRACE(tap->name());
        ASSERT_TRUE(tap->readMessages(expected.size(), kWait)) << tap->messages().size() << " messages";
        std::vector<Block> blocks = tap->blocks();
        ASSERT_GE(blocks.size(), 5u);
        EXPECT_EQ(blocks[0].type, 0x0A0D0D0Au); // section header
        EXPECT_EQ(blocks[1].type, 1u);          // interface description
        std::vector<Seen> seen = tap->messages();
        ASSERT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < seen.size(); i++) {
            EXPECT_EQ(seen[i].source, expected[i].source) << "message " << i;
            EXPECT_EQ(seen[i].port, expected[i].port) << "message " << i;
            EXPECT_EQ(toHex(seen[i].message), toHex(expected[i].message)) << "message " << i;
            EXPECT_TRUE(seen[i].checksumsOk) << "message " << i;
        }
    }
    EXPECT_TRUE(first.packetBlocks() == second.packetBlocks());

    // At shutdown the taps are closed, each with its line, before the daemon ends.
    const std::string firstName = first.name(), secondName = second.name();
    ASSERT_TRUE(daemon.stop());
    EXPECT_TRUE(first.waitClosed(kWait));
    EXPECT_TRUE(second.waitClosed(kWait));
    EXPECT_EQ(tapLines(), "Quorvel: monitor tap " + firstName + " connected\nQuorvel: monitor tap " + secondName +
                              " connected\nQuorvel: monitor tap " + firstName + " disconnected\nQuorvel: monitor tap " +
                              secondName + " disconnected\n");
}

// A tap that never reads is let go at monitorBufferMax, with its line and its count in the status,
// while the client gets every answer; the client's round trips meanwhile are figured against those
// without a tap.
TEST_F(MonitorTapTest, ATapThatNeverReadsIsLetGoAndTheClientGoesOn) {
    const std::string statusFile = daemon.dir().file("status.txt");
    daemon.set("loadModules", QV_STATUS_MODULE);
    daemon.set("statusFile", statusFile);
    daemon.set("statusPoll", "1");
    daemon.set("monitorBufferMax", "65536");
    ASSERT_TRUE(startAndConnect());
    const Bytes request = lanMessage(5, 0x30);
    const Bytes answer = lanMessage(240, 0x40);
    std::vector<double> without, stalled;
    for (int i = 0; i < 50; i++) {
        double seconds = roundTrip(request, answer);
        ASSERT_GE(seconds, 0) << "round trip " << i << " without a tap";
        without.push_back(seconds);
    }

    Tap tap;
    ASSERT_TRUE(connectTap(tap, nullptr, 4096));
    const std::string dropLine = "(WRN0048)Quorvel: monitor tap " + tap.name() + " is not reading, ";
    bool dropped = false;
    for (int i = 0; i < 20000 && !dropped; i++) {
        double seconds = roundTrip(request, answer);
        ASSERT_GE(seconds, 0) << "round trip " << i << " with the stalled tap";
        stalled.push_back(seconds);
        if (i % 25 == 0) dropped = daemon.sysLog().find(dropLine) != std::string::npos;
    }
    ASSERT_TRUE(dropped) << stalled.size() << " round trips";
    printf("client round trips: median %.3f ms over %zu without a tap, %.3f ms over %zu with a tap that never reads\n",
           median(without) * 1e3, without.size(), median(stalled) * 1e3, stalled.size());
    // Ten times is far beyond noise: a client held up by the tap would wait for the whole bound.
    EXPECT_LT(median(stalled), 10 * median(without));

    std::smatch match;
    const std::string lines = tapLines();
    ASSERT_TRUE(std::regex_match(lines, match,
                                 std::regex("Quorvel: monitor tap " + tap.name() +
                                            " connected\n\\(WRN0048\\)Quorvel: monitor tap " + tap.name() +
                                            " is not reading, ([0-9]+) bytes waiting for it; closing it\n")))
        << lines;
    EXPECT_LE(std::stoul(match[1].str()), 65536u);
    EXPECT_TRUE(testsupport::waitForFileText(statusFile, "Taps=0\nTapsDropped=1\n", kWait))
        << testsupport::readFile(statusFile);
    EXPECT_TRUE(tap.waitClosed(kWait));
    ASSERT_GE(roundTrip(request, answer), 0); // and the client goes on
}

// A tap from outside cstaClientAllow, and one beyond monitorMax, are closed at once with their
// lines; the client, allowed, is served throughout.
TEST_F(MonitorTapTest, TapsOutsideTheAllowListOrBeyondMonitorMaxAreRefused) {
    daemon.set("cstaClientAllow", "127.0.0.1");
    daemon.set("monitorAddress", "0.0.0.0");
    daemon.set("monitorMax", "1");
    ASSERT_TRUE(startAndConnect());
    Tap outsider, first, beyond;
    ASSERT_TRUE(outsider.connect(monitorPort, "127.0.0.3"));
    EXPECT_TRUE(outsider.waitClosed(kWait));
    EXPECT_TRUE(outsider.stream().empty()); // not even the header
    ASSERT_TRUE(connectTap(first));
    ASSERT_TRUE(beyond.connect(monitorPort));
    EXPECT_TRUE(beyond.waitClosed(kWait));
    EXPECT_TRUE(beyond.stream().empty());
    ASSERT_GE(roundTrip(lanMessage(5, 1), lanMessage(6, 2)), 0);
    EXPECT_TRUE(first.readMessages(2, kWait));
    EXPECT_EQ(tapLines(), "(WRN0049)Quorvel: monitor tap " + outsider.name() + " refused: not in cstaClientAllow\n" +
                              "Quorvel: monitor tap " + first.name() + " connected\n" +
                              "(WRN0049)Quorvel: monitor tap " + beyond.name() +
                              " refused: 1 taps connected (monitorMax)\n");
}

// The taps' port follows SIGHUP: switched on, a tap is served; switched off, it is closed with its
// line. The client is not touched.
TEST_F(MonitorTapTest, ThePortFollowsAReload) {
    daemon.set("monitorPort", "0");
    ASSERT_TRUE(startAndConnect());
    Tap early;
    EXPECT_FALSE(early.connect(monitorPort)); // nothing listens
    const std::string path = daemon.dir().file("quorvel.conf");
    auto reload = [&](const std::string& changed) {
        testsupport::writeFile(path, daemon.configurationText());
        EXPECT_TRUE(daemon.process().sendSignal(SIGHUP));
        return daemon.waitSysLog("Configuration reloaded from " + path + ": changed " + changed + "\n");
    };
    daemon.set("monitorPort", std::to_string(monitorPort));
    ASSERT_TRUE(reload("monitorPort")) << daemon.sysLog();
    Tap tap;
    ASSERT_TRUE(connectTap(tap));
    ASSERT_GE(roundTrip(lanMessage(5, 1), lanMessage(6, 2)), 0);
    EXPECT_TRUE(tap.readMessages(2, kWait));
    daemon.set("monitorPort", "0");
    ASSERT_TRUE(reload("monitorPort")) << daemon.sysLog();
    EXPECT_TRUE(tap.waitClosed(kWait));
    EXPECT_TRUE(daemon.waitSysLog("Quorvel: monitor tap " + tap.name() + " disconnected\n"));
    ASSERT_GE(roundTrip(lanMessage(5, 3), lanMessage(6, 4)), 0);
}

// What a tap received is a capture tshark reads with the shipped dissector.
TEST_F(MonitorTapTest, TsharkDecodesWhatATapReceived) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    ASSERT_TRUE(startAndConnect());
    Tap tap;
    ASSERT_TRUE(connectTap(tap));
    // A monitorStart, its result and an event of the monitor.
    const Bytes monitorStart = fromHex("26 80 11 a10f020101020147300730058003323031");
    const Bytes result = fromHex("26 80 12 a210020101300b0201473006550400000001");
    const Bytes delivered = fromHex(
        "26 80 47 a145020105020115303d550400000001a035a4336b0f300d8002002aa10730058003323031630730058003323031610730"
        "058003313030620730058003323031640287000a0116");
    ASSERT_GE(roundTrip(monitorStart, result), 0);
    ASSERT_TRUE(line().sendData(delivered));
    EXPECT_EQ(toHex(client.read(delivered.size(), kWait)), toHex(delivered));
    ASSERT_TRUE(tap.readMessages(3, kWait));

    const std::string file = daemon.dir().file("tap.pcapng");
    testsupport::writeFile(file, std::string(tap.stream().begin(), tap.stream().end()));
    expectTsharkNamesTheMonitorExchange(file, daemon.dir().path());
}

} // namespace
} // namespace e2e
