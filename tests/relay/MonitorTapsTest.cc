// The monitor taps in-process: what a tap receives, byte for byte; who is refused; a tap that does
// not read; the taps' port across reconfiguration; a port that cannot be had.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include "app/FApplication.h"
#include "client/ClientAllowList.h"
#include "config/FLog.h"
#include "foundation/FString.h"
#include "relay/MonitorTaps.h"
#include "runloop/FEventLoop.h"
#include "runloop/FSocket.h"
#include "runloop/FdEventLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tools/sim/CstaClient.h"

namespace {

using Direction = CaptureStream::Direction;
using testsupport::ChannelCapture;
using testsupport::ChannelSwap;
using testsupport::localName;

std::string text(const CaptureStream::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A LAN message "26 80 ll" + `size` payload bytes of `fill`.
CaptureStream::Bytes lanMessage(size_t size, uint8_t fill) {
    CaptureStream::Bytes message{0x26, (uint8_t)(0x80 | (size >> 8)), (uint8_t)(size & 0xFF)};
    message.insert(message.end(), size, fill);
    return message;
}

// A tap's end: a TCP connection to 127.0.0.1:port, from the address `from` when given, with a
// small receive buffer when asked; non-blocking. -1 when it could not connect.
int connectTap(int port, const char* from = nullptr, int receiveBuffer = 0) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    if (from) {
        inet_pton(AF_INET, from, &address.sin_addr);
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
    }
    address.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The loop of an application frame (no signal handlers), MonitorTaps on it, Sys.log captured.
class MonitorTapsTest : public ::testing::Test {
protected:
    MonitorTapsTest() {
        FEventLoop::resetExitState();
        loop = new FdEventLoop();
        application = new FApplication(loop, false);
        swap.reset(new ChannelSwap(sysLog, capture.channel())); // after the frame made its own
        taps = new MonitorTaps();
        port = quorvelsim::CstaClient::freePort();
    }
    ~MonitorTapsTest() override {
        for (int fd : fds) close(fd);
        taps->close(); // its listener retains it
        taps->release();
        FClear(allowList);
        testsupport::drainPool();
        swap.reset(); // before the frame releases the channel in place
        application->release();
        loop->release();
        testsupport::drainPool();
    }

    MonitorTaps::Settings settings(uint32_t maxTaps = 4, uint32_t bufferMax = 1048576) const {
        return MonitorTaps::Settings{port, "127.0.0.1", maxTaps, bufferMax};
    }

    // Lets ready descriptors post their events (waiting at most 10 ms for one, or not at all),
    // then dispatches those.
    void dispatch(int mode = POLL_SHORT) {
        loop->pollDescriptors(mode);
        for (uint32_t n = loop->queuedEventCount(); n > 0; n--) loop->processEvent(loop->nextEvent());
        testsupport::drainPool();
    }

    // A tap connected and taken by the taps (the loop turned until they count it), or -1.
    int tap(const char* from = nullptr, int receiveBuffer = 0) {
        uint32_t before = taps->taps();
        int fd = connectTap(port, from, receiveBuffer);
        if (fd < 0) return -1;
        fds.push_back(fd);
        for (int turns = 0; turns < 200 && taps->taps() == before; turns++) dispatch();
        return taps->taps() > before ? fd : -1;
    }

    // What has arrived on a tap's end by now (the loop turning meanwhile), until `count` bytes came
    // or the connection ended.
    std::string readTap(int fd, size_t count) {
        std::string got;
        for (int turns = 0; got.size() < count && turns < 500; turns++) {
            char buffer[65536];
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n == 0) break;
            if (n > 0) got.append(buffer, (size_t)n);
            else dispatch();
        }
        return got;
    }

    // What has arrived on a tap's end by now, without turning the loop.
    static std::string arrived(int fd) {
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0) got.append(buffer, (size_t)n);
        return got;
    }

    // True once the tap's end reads the end of the connection or a reset (within many turns).
    bool endsFor(int fd) {
        for (int turns = 0; turns < 500; turns++) {
            char buffer[65536];
            ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            if (n < 0) dispatch();
        }
        return false;
    }

    // Relays a message to the taps and the reference stream alike; the reference's block.
    std::string relay(Direction direction, uint64_t time, const CaptureStream::Bytes& lan) {
        taps->messageRelayed(direction, time, lan.data(), lan.size());
        return text(reference.packet(direction, time, lan.data(), lan.size()));
    }

    std::string sysLogText() const { return capture.text(); }

    ChannelCapture capture;                // Sys.log of the test
    std::unique_ptr<ChannelSwap> swap;     // sysLog pointed at the capture
    FdEventLoop* loop;                     // owned
    FApplication* application;             // the loop's host; owned
    MonitorTaps* taps;                     // owned
    ClientAllowList* allowList = nullptr;  // owned, or null
    CaptureStream reference;               // the stream a tap must see, made alongside
    int port;                              // the taps' port
    std::vector<int> fds;                  // the taps' ends, closed at the end
};

// Every tap gets the capture header and a handshake, then the packet blocks of the messages relayed
// from then on, byte for byte as a stream of its own makes them; messages before any tap leave the
// stream untouched, and what a tap sends goes nowhere.
TEST_F(MonitorTapsTest, EveryTapGetsHeaderHandshakeThenTheSameBlockPerMessage) {
    allowList = new ClientAllowList(nullptr);
    taps->setAllowList(allowList);
    taps->configure(settings());
    ASSERT_TRUE(taps->listening());
    const CaptureStream::Bytes unseen = lanMessage(10, 0x11);
    taps->messageRelayed(Direction::PbxToClient, 1000, unseen.data(), unseen.size()); // nobody watches

    int first = tap();
    int second = tap();
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_EQ(taps->taps(), 2u);
    const std::string header = text(CaptureStream::header());
    const size_t opening = header.size() + reference.handshake(0).size();
    std::string toFirst = readTap(first, opening);
    std::string toSecond = readTap(second, opening);
    ASSERT_EQ(toFirst.size(), opening);
    ASSERT_EQ(toSecond.size(), opening);
    EXPECT_EQ(toFirst.substr(0, header.size()), header);
    EXPECT_EQ(toSecond.substr(0, header.size()), header);

    ASSERT_EQ(write(first, "ignored", 7), 7); // read and thrown away
    std::string blocks;
    blocks += relay(Direction::ClientToPbx, 2000001, lanMessage(17, 0x41));
    blocks += relay(Direction::PbxToClient, 2000002, lanMessage(18, 0x42));
    blocks += relay(Direction::PbxToClient, 2000003, lanMessage(300, 0x43));
    EXPECT_EQ(readTap(first, blocks.size()), blocks);
    EXPECT_EQ(readTap(second, blocks.size()), blocks);
    EXPECT_EQ(taps->taps(), 2u);
    EXPECT_EQ(sysLogText(), "Quorvel: monitor tap " + localName(first) + " connected\n" + "Quorvel: monitor tap " +
                                localName(second) + " connected\n");
}

// A tap from outside the allow-list, or one beyond monitorMax, is accepted and closed at once with
// its line, and the taps connected are not disturbed.
TEST_F(MonitorTapsTest, RefusedTapsAreClosedAtOnceWithTheirLine) {
    struct Case {
        const char* allowed;  // cstaClientAllow; null: no list at all
        uint32_t maxTaps;     // monitorMax
        int connected;        // taps connected before the refused one
        const char* reason;   // the end of its WRN0049 line
    } cases[] = {
        {"127.0.0.2", 4, 0, "not in cstaClientAllow"},
        {nullptr, 4, 0, "not in cstaClientAllow"}, // the client link has no list: nobody is let in
        {"", 1, 1, "1 taps connected (monitorMax)"},
        {"127.0.0.1", 3, 3, "3 taps connected (monitorMax)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        FClear(allowList);
        if (c.allowed) allowList = new ClientAllowList(FString::stringWithCString(c.allowed));
        taps->setAllowList(allowList);
        taps->configure(settings(c.maxTaps));
        for (int i = 0; i < c.connected; i++) ASSERT_GE(tap(), 0);
        capture.clear();
        int refused = connectTap(port);
        ASSERT_GE(refused, 0);
        fds.push_back(refused);
        EXPECT_EQ(readTap(refused, 1), ""); // not even the header
        EXPECT_TRUE(endsFor(refused));
        EXPECT_EQ(sysLogText(), "(WRN0049)Quorvel: monitor tap " + localName(refused) + " refused: " + c.reason + "\n");
        EXPECT_EQ(taps->taps(), (uint32_t)c.connected);
        taps->configure(MonitorTaps::Settings{0, "", 1, 65536}); // closes the taps for the next case
    }
}

// A tap that ends its connection, cleanly or with a reset (it left with the stream unread), is
// closed with a line; the others go on.
TEST_F(MonitorTapsTest, ATapThatEndsIsClosedWithALine) {
    ChannelCapture errors;
    ChannelSwap swapErrors(errorLog, errors.channel()); // the reset's read error goes to Link.log
    allowList = new ClientAllowList(nullptr);
    taps->setAllowList(allowList);
    taps->configure(settings());
    int staying = tap();
    ASSERT_GE(staying, 0);
    const size_t opening = text(CaptureStream::header()).size() + reference.handshake(0).size();
    for (bool readsFirst : {true, false}) {
        SCOPED_TRACE(readsFirst ? "end of stream" : "reset");
        int leaving = tap();
        ASSERT_GE(leaving, 0);
        if (readsFirst) {
            ASSERT_EQ(readTap(leaving, opening).size(), opening);
        }
        const std::string name = localName(leaving);
        capture.clear();
        close(leaving);
        fds.pop_back();
        for (int turns = 0; turns < 200 && taps->taps() == 2; turns++) dispatch();
        EXPECT_EQ(taps->taps(), 1u);
        EXPECT_EQ(sysLogText(), "Quorvel: monitor tap " + name + " disconnected\n");
    }
    EXPECT_EQ(taps->tapsDropped(), 0u);
}

// A tap that reads nothing is let go once its waiting output would pass monitorBufferMax, with its
// reset and one line; a tap that reads gets every block meanwhile.
TEST_F(MonitorTapsTest, ATapThatDoesNotReadIsLetGoAtItsBound) {
    allowList = new ClientAllowList(nullptr);
    taps->setAllowList(allowList);
    taps->configure(settings(4, 65536));
    int stalled = tap(nullptr, 4096);
    int reading = tap();
    ASSERT_GE(stalled, 0);
    ASSERT_GE(reading, 0);
    const size_t opening = text(CaptureStream::header()).size() + reference.handshake(0).size();
    ASSERT_EQ(readTap(reading, opening).size(), opening);
    capture.clear();
    std::string blocks;
    std::string got;
    for (int i = 0; i < 20000 && taps->taps() == 2; i++) {
        blocks += relay(i % 2 ? Direction::PbxToClient : Direction::ClientToPbx, 3000000 + i, lanMessage(200, (uint8_t)i));
        dispatch(POLL_NO_WAIT); // the reading tap keeps up
        got += arrived(reading);
    }
    EXPECT_EQ(taps->taps(), 1u);
    EXPECT_EQ(taps->tapsDropped(), 1u);
    got += readTap(reading, blocks.size() - got.size());
    EXPECT_TRUE(got == blocks) << got.size() << " of " << blocks.size() << " bytes";

    std::smatch match;
    const std::string log = sysLogText();
    ASSERT_TRUE(std::regex_match(log, match,
                                 std::regex("\\(WRN0048\\)Quorvel: monitor tap " + localName(stalled) +
                                            " is not reading, ([0-9]+) bytes waiting for it; closing it\n")))
        << log;
    uint32_t waiting = (uint32_t)std::stoul(match[1]);
    EXPECT_LE(waiting, 65536u);
    EXPECT_GT(waiting + CaptureStream::packetSize(lanMessage(200, 0).size()), 65536u);
    EXPECT_TRUE(endsFor(stalled));
}

// On a new port the old one stops listening and the taps stay; port 0 closes them all, each with
// its line; close() (shutdown) does the same for good.
TEST_F(MonitorTapsTest, ReconfigurationMovesThePortKeepsTheTapsAndPortZeroClosesThem) {
    allowList = new ClientAllowList(nullptr);
    taps->setAllowList(allowList);
    taps->configure(settings());
    int kept = tap();
    ASSERT_GE(kept, 0);
    const int oldPort = port;
    port = quorvelsim::CstaClient::freePort();
    taps->configure(settings());
    EXPECT_TRUE(taps->listening());
    EXPECT_EQ(taps->taps(), 1u);
    EXPECT_EQ(connectTap(oldPort), -1); // nothing listens there any more
    int moved = tap();
    ASSERT_GE(moved, 0);
    EXPECT_EQ(taps->taps(), 2u);

    capture.clear();
    taps->configure(MonitorTaps::Settings{0, "127.0.0.1", 4, 1048576});
    EXPECT_FALSE(taps->listening());
    EXPECT_EQ(taps->taps(), 0u);
    EXPECT_EQ(sysLogText(), "Quorvel: monitor tap " + localName(kept) + " disconnected\nQuorvel: monitor tap " +
                                localName(moved) + " disconnected\n");
    EXPECT_TRUE(endsFor(kept));
    EXPECT_TRUE(endsFor(moved));

    taps->configure(settings());
    int last = tap();
    ASSERT_GE(last, 0);
    capture.clear();
    taps->close();
    EXPECT_EQ(sysLogText(), "Quorvel: monitor tap " + localName(last) + " disconnected\n");
    EXPECT_FALSE(taps->listening());
    taps->configure(settings()); // after shutdown nothing listens again
    EXPECT_FALSE(taps->listening());
}

// A port that cannot be had costs one ERR0048 line with the reason; the next configuration (a
// reload) tries again.
TEST_F(MonitorTapsTest, APortInUseIsSaidWithTheReasonAndTriedAgainAtTheNextReload) {
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    taps->configure(settings());
    EXPECT_FALSE(taps->listening());
    EXPECT_EQ(sysLogText(), "(ERR0048)Quorvel: could not listen for monitor taps on port " + std::to_string(port) +
                                ": Address already in use\n");
    close(holder);
    capture.clear();
    taps->configure(settings());
    EXPECT_TRUE(taps->listening());
    EXPECT_EQ(sysLogText(), "");
}

} // namespace
