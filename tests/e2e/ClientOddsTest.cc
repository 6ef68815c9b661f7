// The running daemon at the odd edges of its client side: a PBX message cut off by a restart, an
// empty frame from the client, bursts and storms of connections. The PBX line and the served client
// carry on unharmed, and Sys.log stays readable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <regex>
#include <vector>

#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using quorvelsim::Deadline;
using quorvelsim::lanMessage;
using quorvelsim::pattern;
using quorvelsim::v24Fragment;
using quorvelsim::v24Message;
using testsupport::countOccurrences;

// `count` connection attempts to the port at once, none waiting for another; their descriptors.
std::vector<int> connectAll(int port, int count) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
        fds.push_back(fd);
    }
    return fds;
}

// Waits until the daemon has closed every one of the connections (the deadline passes first for
// one it leaves hanging); how many it closed. All of them are closed here in any case.
size_t closedByDaemon(std::vector<int>& fds, double seconds) {
    Deadline deadline(seconds);
    size_t closed = 0;
    std::vector<struct pollfd> open;
    for (int fd : fds) open.push_back({fd, POLLIN, 0});
    while (!open.empty() && !deadline.passed()) {
        if (poll(open.data(), open.size(), deadline.remainingMillis()) <= 0) continue;
        for (size_t i = 0; i < open.size();) {
            char byte;
            if (open[i].revents && recv(open[i].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                closed++;
                open[i] = open.back();
                open.pop_back();
                continue;
            }
            open[i].revents = 0;
            i++;
        }
    }
    for (int fd : fds) close(fd);
    fds.clear();
    return closed;
}

// The lines of a refused kind written one by one, plus all those the summaries counted instead.
uint64_t accountedFor(const std::string& sys, const std::string& line, const std::string& kind) {
    uint64_t total = countOccurrences(sys, line);
    const std::regex summary("\\(WRN0044\\)Quorvel: ([0-9]+) further " + kind + " not logged in the last [0-9]+ s\n");
    for (auto it = std::sregex_iterator(sys.begin(), sys.end(), summary); it != std::sregex_iterator(); ++it) {
        total += std::stoull((*it)[1].str());
    }
    return total;
}

size_t lineCount(const std::string& text) {
    return (size_t)std::count(text.begin(), text.end(), '\n');
}

// A restart in the middle of a fragmented PBX message: what had come of it is dropped, and the next
// client gets every later message whole and in its LAN framing, never a raw frame and never the
// stale piece glued to a new message.
struct RestartCase {
    const char* name;             // for the test name
    bool hangUp;                  // the PBX hangs up the line; otherwise the client leaves
    friend void PrintTo(const RestartCase& c, std::ostream* out) { *out << c.name; }
};

class StalePieceTest : public RelayTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(StalePieceTest, OrphanedFirstFragmentNeverReachesTheNextClient) {
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(line().sendData(v24Fragment(1, pattern(247, 0x00))));
    EXPECT_EQ(nextFrame(line()).substr(0, 3), "ACK");
    if (GetParam().hangUp) {
        line().hangUp();
        EXPECT_TRUE(client.waitClosed(kWait));
        ASSERT_TRUE(line().reopen());
    } else {
        client.close();
    }

    CstaClient next;
    ASSERT_TRUE(daemon.connectClient(next));
    ASSERT_TRUE(line().sendData(v24Message("1")));
    EXPECT_EQ(nextFrame(line()).substr(0, 3), "ACK");
    EXPECT_EQ(toHex(next.read(4, kWait)), "26 80 01 31");
    const Bytes payload = pattern(300, 0x10);
    ASSERT_TRUE(line().sendData(v24Fragment(1, payload.substr(0, 247))));
    EXPECT_EQ(nextFrame(line()).substr(0, 3), "ACK");
    ASSERT_TRUE(line().sendData(v24Fragment(0, payload.substr(247))));
    EXPECT_EQ(nextFrame(line()).substr(0, 3), "ACK");
    Bytes expected = lanMessage(payload);
    EXPECT_EQ(toHex(next.read(expected.size(), kWait)), toHex(expected));
    EXPECT_EQ(toHex(next.readAvailable(kQuiet)), "");
    EXPECT_EQ(countOccurrences(daemon.linkLog(), "SccLink: partial PBX message of 247 bytes discarded: the line or the "
                                                 "client starts afresh\n"),
              1u)
        << daemon.linkLog();
}

INSTANTIATE_TEST_SUITE_P(Restarts, StalePieceTest,
                         ::testing::Values(RestartCase{"LineHangsUp", true}, RestartCase{"ClientReconnects", false}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

// An empty raw frame from the client would reach the PBX as the setup frame: it is dropped with a
// line, and the message behind it goes on as usual.
TEST_F(RelayTest, EmptyRawFrameFromTheClientNeverReachesThePbx) {
    ASSERT_TRUE(startAndConnect());
    ASSERT_TRUE(client.send(fromHex("00 00 00 01 31")));
    EXPECT_EQ(nextFrame(line()), "DATA 31");
    EXPECT_TRUE(line().quietFor(kQuiet));
    const std::string dropped = "SccLink::forwardClientMessage Empty raw frame from the client dropped\n";
    EXPECT_EQ(countOccurrences(daemon.linkLog(), dropped), 1u) << daemon.linkLog();
}

// A client whose stream has a byte that starts no frame cannot be read in step any more, however its
// reads are cut: the messages before it reach the PBX, the client is closed with ERR0044 (not left
// talking into silence), and the next client is served.
TEST_F(RelayTest, ClientOutOfStepIsClosedAndTheNextServed) {
    ASSERT_TRUE(startAndConnect());
    const std::string name = testsupport::localName(client.fd());
    ASSERT_TRUE(client.sendInPieces(fromHex("26 80 01 31 41 26 80 01 32"), {4, 1}, 0.01));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    EXPECT_TRUE(client.waitClosed(kWait));
    EXPECT_TRUE(line().quietFor(kQuiet));
    ASSERT_TRUE(daemon.waitSysLog(" disconnected: sent bytes that start no message; "));
    EXPECT_NE(daemon.sysLog().find("(ERR0044)Quorvel: CSTA client " + name +
                                   " sent bytes that start no message; closing the client connection\n"),
              std::string::npos)
        << daemon.sysLog();
    CstaClient next;
    ASSERT_TRUE(daemon.connectClient(next));
    ASSERT_TRUE(next.send(fromHex("26 80 01 33")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 33");
}

// 200 connection attempts at once while a client is served: every one is answered (closed) at
// once, none is left hanging in the system's queue for a retry; a few are said in Sys.log, the rest
// summed up; the served client does not notice.
TEST_F(RelayTest, BurstOfTwoHundredConnectsIsAnsweredEveryOne) {
    ASSERT_TRUE(startAndConnect());
    const int burst = 200;
    std::vector<int> fds = connectAll(daemon.port(), burst);
    ASSERT_EQ(fds.size(), (size_t)burst);
    EXPECT_EQ(closedByDaemon(fds, kWait), (size_t)burst);

    ASSERT_TRUE(client.send(fromHex("26 80 01 31")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 31");
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 32")));
    EXPECT_EQ(toHex(client.read(4, kWait)), "26 80 01 32");
    EXPECT_TRUE(client.isConnected() && !client.closedByPeer());

    const std::string refused = "(WRN0043)Quorvel: CSTA client 127.0.0.1 refused: another client is being served\n";
    ASSERT_TRUE(daemon.waitSysLog("(WRN0044)Quorvel: ")) << daemon.sysLog();
    std::string sys = daemon.sysLog();
    EXPECT_GE(countOccurrences(sys, refused), 1u);
    EXPECT_LE(countOccurrences(sys, refused), 10u);
    EXPECT_EQ(accountedFor(sys, refused, "refused CSTA clients"), (uint64_t)burst) << sys;
}

// 5,000 connects from outside the allow-list in a storm: each is refused, but Sys.log keeps its
// start-up lines and stays short, every refusal written or counted in a summary.
TEST_F(RelayTest, StormOfRefusedConnectsKeepsSysLogShort) {
    daemon.set("cstaClientAllow", "10.0.0.0/8");
    ASSERT_TRUE(daemon.start());
    const int total = 5000, batch = 250;
    size_t closed = 0;
    for (int sent = 0; sent < total; sent += batch) {
        std::vector<int> fds = connectAll(daemon.port(), batch);
        ASSERT_EQ(fds.size(), (size_t)batch);
        closed += closedByDaemon(fds, kWait);
    }
    EXPECT_EQ(closed, (size_t)total);

    const std::string refused = "(WRN0041)Quorvel: CSTA client 127.0.0.1 refused: not in cstaClientAllow\n";
    Deadline deadline(kWait);
    while (accountedFor(daemon.sysLog(), refused, "refused CSTA clients") < (uint64_t)total && !deadline.passed()) {
        usleep(50000);
    }
    std::string sys = daemon.sysLog();
    EXPECT_EQ(accountedFor(sys, refused, "refused CSTA clients"), (uint64_t)total);
    EXPECT_EQ(sys.substr(0, 15), "Brumwel ready.\n");
    EXPECT_LT(lineCount(sys), 50u) << sys;
    std::cout << "Sys.log: " << lineCount(sys) << " lines for " << total << " refused connects\n";
    EXPECT_TRUE(daemon.process().isRunning());
}

} // namespace
} // namespace e2e
