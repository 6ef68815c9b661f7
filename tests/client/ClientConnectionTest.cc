// The client connection under clients that stall, flood, vanish, come in bursts or are not welcome,
// with the relay hosted in the test process and a real TCP client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include "client/SccLink.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "relay/RouterApplication.h"
#include "runloop/FLogStorm.h"
#include "runloop/FSocket.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/RelayHost.h"
#include "tools/sim/CstaClient.h"

namespace {

using quorvelsim::Bytes;
using quorvelsim::CstaClient;
using quorvelsim::Deadline;
using quorvelsim::fromHex;
using quorvelsim::lanMessage;
using quorvelsim::pattern;
using quorvelsim::toHex;
using quorvelsim::v24Fragment;
using quorvelsim::v24Message;
using testsupport::RecordingPeer;
using testsupport::RelayHost;
using Settings = std::vector<std::pair<std::string, std::string>>;

FData* dataOf(const Bytes& bytes) {
    return FData::dataWithBytes(bytes.data(), (uint32_t)bytes.size());
}

// The relay in this process, set up with the given configuration lines.
struct Relay {
    explicit Relay(const Settings& settings = {}) {
        for (const auto& setting : settings) host.set(setting.first, setting.second);
        host.setUp();
        link = host.clientLink();
    }

    // Connects the client and runs the loop until the link has taken it.
    bool connect(CstaClient& client) {
        return client.connect(host.port()) && host.runUntil([this] { return link->clientSocket() != nullptr; });
    }

    // Runs the loop until the client has read `count` bytes, which it returns (fewer at the deadline).
    Bytes readWhileRunning(CstaClient& client, size_t count, double seconds = 10) {
        Bytes got;
        host.runUntil(
            [&] {
                got += client.read(count - got.size(), 0);
                return got.size() >= count;
            },
            seconds);
        return got;
    }

    // Runs the loop until the daemon has closed the client's connection.
    bool waitClosed(CstaClient& client) {
        return host.runUntil([&] { return client.waitClosed(0); });
    }

    std::string sysLog() { return host.sysLog(); }

    RelayHost host;
    SccLink* link = nullptr; // borrowed from the relay
};

int intOption(int fd, int level, int option) {
    int value = -1;
    socklen_t length = sizeof(value);
    return getsockopt(fd, level, option, &value, &length) == 0 ? value : -2;
}

// An accepted client: non-blocking, no Nagle, keepalive as configured, and unacknowledged output
// given up after the same window.
TEST(ClientConnection, AcceptedSocketIsNonBlockingWithNoDelayAndKeepAlive) {
    struct Case {
        const char* keepAlive; // "clientKeepAlive", or null for the default
        int enabled, idle, userTimeout;
    };
    const Case cases[] = {{nullptr, 1, 30, 60000}, {"1", 1, 1, 31000}, {"7200", 1, 7200, 7230000}, {"0", 0, -1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keepAlive ? c.keepAlive : "default");
        Settings settings;
        if (c.keepAlive) settings.emplace_back("clientKeepAlive", c.keepAlive);
        Relay relay(settings);
        CstaClient client;
        ASSERT_TRUE(relay.connect(client));
        int fd = relay.link->clientSocket()->fileDescriptor();
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), c.enabled);
        if (c.enabled) {
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
            EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
        }
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), c.userTimeout);
    }
}

// 250-byte PBX messages for a client that reads nothing: taken while the output bound holds, then
// the client is let go as if it had disconnected, with what it was sent until then intact.
TEST(ClientConnection, ClientThatDoesNotReadIsDroppedAtTheOutputBound) {
    Relay relay(Settings{{"clientSendBufferMax", "65536"}});
    CstaClient client;
    client.setReceiveBufferSize(4096);
    ASSERT_TRUE(relay.connect(client));
    Bytes taken;            // what the link accepted for the client, in order
    uint32_t waiting = 0;   // bytes waiting in the link when it gave up
    bool dropped = false;
    for (int i = 0; i < 20000 && !dropped; i++) {
        Bytes message = v24Message(pattern(247, (uint8_t)i));
        uint32_t before = relay.link->clientSocket()->unsentLength();
        if (relay.link->sendMessage(dataOf(message)) == 1) {
            taken += message;
            continue;
        }
        dropped = true;
        waiting = before;
        EXPECT_GT(waiting + message.size(), 65536u);
    }
    ASSERT_TRUE(dropped);
    EXPECT_GT(waiting, 0u);
    EXPECT_NE(relay.sysLog().find("(ERR0041)Quorvel: CSTA client is not reading, " + std::to_string(waiting) +
                                  " bytes waiting for it; closing the client connection\n"
                                  "Quorvel Closing TCP-client connection\n"),
              std::string::npos)
        << relay.sysLog();
    // Nothing was queued for the PBX: the session ends at once, and its line names what the client
    // missed: the messages still waiting for it, and the one that did not fit.
    std::smatch figures;
    std::string sys = relay.sysLog();
    ASSERT_TRUE(std::regex_search(sys, figures, std::regex("disconnected: not reading; connected for [0-9.]+ s, 0 "
                                                           "messages from it, ([0-9]+) to it; messages dropped: 0 for "
                                                           "the PBX \\(0 in flight\\), ([0-9]+) for the client\n")))
        << sys;
    size_t messages = taken.size() / 250;
    size_t toClient = std::stoul(figures[1]);
    EXPECT_EQ(toClient + std::stoul(figures[2]), messages + 1);
    EXPECT_GE(std::stoul(figures[2]), (waiting + 249) / 250 + 1); // the system's queue is dropped too
    EXPECT_FALSE(relay.host.application()->linkDown());
    EXPECT_EQ(relay.link->sendMessage(dataOf(v24Message(pattern(3)))), 0); // gone: nothing more is taken

    // The client gets, intact, at least every message the line says it got, and no whole one more,
    // then the end of the connection: what the system still held for it went with a reset.
    Bytes got = client.read(taken.size(), 10);
    EXPECT_GE(got.size(), toClient * 250);
    EXPECT_LT(got.size(), (toClient + 1) * 250);
    EXPECT_TRUE(got == taken.substr(0, got.size()));
    EXPECT_TRUE(client.waitClosed(10));
}

// Output that had to wait reaches a client that reads late, whole and in order.
TEST(ClientConnection, WaitingOutputReachesClientThatReadsLate) {
    Relay relay;
    CstaClient client;
    client.setReceiveBufferSize(4096);
    ASSERT_TRUE(relay.connect(client));
    Bytes sent;
    for (int i = 0; i < 100000 && relay.link->clientSocket()->unsentLength() < 50000; i++) {
        Bytes message = v24Message(pattern(247, (uint8_t)i));
        ASSERT_EQ(relay.link->sendMessage(dataOf(message)), 1);
        sent += message;
    }
    ASSERT_GT(relay.link->clientSocket()->unsentLength(), 0u);
    Bytes got = relay.readWhileRunning(client, sent.size());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(relay.link->clientSocket()->unsentLength(), 0u);
    EXPECT_FALSE(relay.host.application()->linkDown());
}

// A held link reads nothing, whatever the client sends; reading goes on when no hold is left.
TEST(ClientConnection, HeldLinkReadsNothingUntilEveryHoldIsReleased) {
    Relay relay;
    RecordingPeer peer;
    relay.link->Link::attach(&peer);
    CstaClient client;
    ASSERT_TRUE(relay.connect(client));
    const uint32_t other = 2; // a second reason, as another part of the relay may take
    relay.link->holdReading(SccLink::HOLD_PBX_QUEUE);
    relay.link->holdReading(other);
    ASSERT_TRUE(client.send(fromHex("00 01 31")));
    relay.host.runFor(0.2);
    relay.link->releaseReading(SccLink::HOLD_PBX_QUEUE);
    relay.host.runFor(0.2);
    EXPECT_TRUE(peer.messages.empty());
    EXPECT_TRUE(relay.link->readingHeld());
    relay.link->releaseReading(other);
    ASSERT_TRUE(relay.host.runUntil([&] { return peer.messages.size() == 1; }));
    ASSERT_TRUE(client.send(fromHex("00 01 32")));
    ASSERT_TRUE(relay.host.runUntil([&] { return peer.messages.size() == 2; }));
    EXPECT_EQ(peer.messages, (std::vector<std::string>{"31", "32"}));
}

// A flooding client: while the queue toward a silent PBX is over "pbxQueueMax" the client is not
// read; once the PBX acknowledges, every message reaches it in order and reading goes on.
TEST(ClientConnection, FloodingClientIsHeldBackWhileThePbxQueueIsFull) {
    Relay relay(Settings{{"pbxQueueMax", "10"}});
    CstaClient client;
    ASSERT_TRUE(relay.connect(client));
    ASSERT_EQ(relay.host.nextFrame(), "DATA (setup)"); // acknowledged by the line
    relay.host.line().setAutoAcknowledge(false);
    const int count = 400;
    Bytes flood;
    std::vector<std::string> expected;
    for (int i = 0; i < count; i++) {
        Bytes payload = fromHex("00 00") + (char)(i >> 8) + (char)(i & 0xFF);
        flood += Bytes("\x00\x04", 2) + payload;
        expected.push_back("DATA " + toHex(payload));
    }
    ASSERT_TRUE(client.send(flood));
    ASSERT_TRUE(relay.host.runUntil([&] { return relay.link->readingHeld(); }));
    relay.host.runFor(0.3);
    V24Link* pbx = relay.host.pbxLink();
    EXPECT_TRUE(relay.link->readingHeld());
    // At most the bound plus what one read of the client can hold.
    EXPECT_LE(pbx->pendingCount(), 10 + SccLink::kReceiveSize / 6);
    EXPECT_GT(pbx->pendingCount(), 10);

    relay.host.line().setAutoAcknowledge(true);
    ASSERT_TRUE(relay.host.line().acknowledge()); // the frame in flight
    std::vector<std::string> frames;
    while ((int)frames.size() < count) {
        std::string frame = relay.host.nextFrame();
        if (frame == "nothing") break;
        frames.push_back(frame);
    }
    EXPECT_EQ(frames, expected);
    EXPECT_FALSE(relay.link->readingHeld());
    EXPECT_EQ(pbx->pendingCount(), 0);
}

// Long client messages go to the PBX side as V.24 fragments, each its own message; everything else
// goes unchanged.
TEST(ClientConnection, LongLanMessagesLeaveAsV24Fragments) {
    struct Case {
        const char* name;
        Bytes fromClient;                  // one frame on the stream
        std::vector<Bytes> toPeer;         // what the PBX side is handed
    };
    const Bytes p247 = pattern(247, 0x00), p248 = pattern(248, 0x10), p600 = pattern(600, 0x20);
    const Case cases[] = {
        {"247 bytes: one whole message", lanMessage(p247), {v24Message(p247)}},
        {"248 bytes: two fragments",
         lanMessage(p248),
         {v24Fragment(1, p248.substr(0, 247)), v24Fragment(0, p248.substr(247))}},
        {"600 bytes: three fragments",
         lanMessage(p600),
         {v24Fragment(2, p600.substr(0, 247)), v24Fragment(1, p600.substr(247, 247)),
          v24Fragment(0, p600.substr(494))}},
        {"no LAN flag: unchanged", fromHex("26 01 03 41 42 43"), {fromHex("26 01 03 41 42 43")}},
        {"raw frame: its content", fromHex("00 ff") + pattern(255), {pattern(255)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay;
        RecordingPeer peer;
        relay.link->Link::attach(&peer);
        CstaClient client;
        ASSERT_TRUE(relay.connect(client));
        ASSERT_TRUE(client.send(c.fromClient + fromHex("00 01 7f")));
        ASSERT_TRUE(relay.host.runUntil([&] { return peer.messages.size() == c.toPeer.size() + 1; }));
        std::vector<std::string> expected;
        for (const Bytes& message : c.toPeer) expected.push_back(toHex(message));
        expected.push_back("7f");
        EXPECT_EQ(peer.messages, expected);
    }
}

// A peer outside "cstaClientAllow" is accepted and closed at once, with one line naming it; the
// PBX line stays closed, and a client that is served is not disturbed.
TEST(ClientConnection, PeerOutsideTheAllowListIsRefused) {
    const std::string refusal = "(WRN0041)Quorvel: CSTA client 127.0.0.1 refused: not in cstaClientAllow\n";
    {
        Relay relay(Settings{{"cstaClientAllow", "\"10.0.0.0/8, 192.168.7.7\""}}); // blanks need quotes
        CstaClient client;
        ASSERT_TRUE(client.connect(relay.host.port()));
        EXPECT_TRUE(relay.waitClosed(client));
        EXPECT_EQ(relay.link->clientSocket(), nullptr);
        EXPECT_EQ(relay.sysLog(), "Brumwel ready.\n" + refusal);
        EXPECT_TRUE(relay.host.line().quietFor(0.1)); // no setup frame: the line was not opened
    }
    {
        Relay relay(Settings{{"cstaClientAllow", "10.0.0.0/8,127.0.0.0/8"}});
        CstaClient client;
        ASSERT_TRUE(relay.connect(client)) << relay.sysLog() << relay.host.linkLog();
        EXPECT_EQ(relay.host.nextFrame(), "DATA (setup)");
        EXPECT_EQ(relay.link->clientSocket()->peerHost()->cString(), std::string("127.0.0.1"));
    }
}

// "cstaLinkAddress": the address the client port listens on; "::" takes IPv4 clients too. An address
// that is not local, or a name that does not resolve, leaves the relay without its port.
TEST(ClientConnection, ListenAddressIsTheConfiguredOne) {
    struct Case {
        const char* address;
        int family;              // of the listening socket; 0 when it cannot listen
        const char* local;       // its printed address
        const char* sysLogStart; // the relay's first Sys.log text
    };
    const std::string longName(300, 'q');
    const Case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1", "Brumwel ready.\n"},
        {"::", AF_INET6, "::", "Brumwel ready.\n"},
        {"192.0.2.1", 0, nullptr, "(ERR0025)Quorvel: could not get TCP port "},
        {longName.c_str(), 0, nullptr, "(ERR0042)Can't resolve address "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address).substr(0, 20));
        Relay relay(Settings{{"cstaLinkAddress", c.address}});
        std::string sys = relay.sysLog();
        EXPECT_EQ(sys.substr(0, std::string(c.sysLogStart).size()), c.sysLogStart) << sys;
        if (!c.family) {
            EXPECT_EQ(relay.link->serverSocket(), nullptr);
            EXPECT_NE(sys.find("(ERR0025)Quorvel: could not get TCP port " + std::to_string(relay.host.port()) + "\n"),
                      std::string::npos);
            continue;
        }
        ASSERT_NE(relay.link->serverSocket(), nullptr);
        struct sockaddr_storage local = {};
        socklen_t length = sizeof(local);
        ASSERT_EQ(getsockname(relay.link->serverSocket()->fileDescriptor(), reinterpret_cast<struct sockaddr*>(&local),
                              &length),
                  0);
        EXPECT_EQ(local.ss_family, c.family);
        char text[INET6_ADDRSTRLEN] = "";
        const void* bytes = &reinterpret_cast<struct sockaddr_in*>(&local)->sin_addr;
        if (c.family == AF_INET6) bytes = &reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_addr;
        inet_ntop(c.family, bytes, text, sizeof(text));
        EXPECT_STREQ(text, c.local);
        CstaClient client; // over IPv4 loopback, in both cases
        ASSERT_TRUE(relay.connect(client));
        EXPECT_EQ(relay.link->clientSocket()->peerHost()->cString(), std::string("127.0.0.1"));
    }
}

// A burst of connection attempts while the client is served: the system completes each at once (no
// attempt waits in its queue for a retry), and each is then accepted and closed, with a line for
// each of the first few only.
TEST(ClientConnection, BurstOfConnectionAttemptsIsAnsweredEachOne) {
    Relay relay;
    CstaClient client;
    ASSERT_TRUE(relay.connect(client));
    const int burst = 200;
    static_assert(FServerSocket::kBacklog >= burst, "the whole burst fits the listen queue");
    std::vector<int> fds;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)relay.host.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < burst; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    }
    // No turn of the loop yet: completion is the system's, from its listen queue.
    for (int fd : fds) {
        struct pollfd out = {fd, POLLOUT, 0};
        EXPECT_EQ(poll(&out, 1, 5000), 1);
        EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ERROR), 0);
    }
    size_t closed = 0;
    EXPECT_TRUE(relay.host.runUntil([&] {
        closed = 0;
        for (int fd : fds) {
            char byte;
            closed += recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 1 : 0;
        }
        return closed == fds.size();
    }));
    for (int fd : fds) close(fd);
    EXPECT_NE(relay.link->clientSocket()->fileDescriptor(), -1); // the first client is still served
    EXPECT_EQ(relay.link->counters().clientsRefused, (uint64_t)burst);
    size_t lines = testsupport::countOccurrences(relay.sysLog(), "(WRN0043)Quorvel: CSTA client 127.0.0.1 refused: "
                                                                 "another client is being served\n");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, FLogStorm::kLinesPerSecond) << relay.sysLog();
}

} // namespace
