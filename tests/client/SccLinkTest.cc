// The client link against a real TCP client in the test process, one loop turn at a time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/SccLink.h"
#include "pbx/V24Link.h"
#include "config/FConfig.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "relay/RouterApplication.h"
#include "runloop/FSocket.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/RelayHost.h"
#include "tools/sim/CstaClient.h"

namespace {

using quorvelsim::Bytes;
using quorvelsim::CstaClient;
using quorvelsim::fromHex;
using quorvelsim::pattern;
using quorvelsim::toHex;
using testsupport::RecordingPeer;
using testsupport::RelayHost;

FData* data(const Bytes& bytes) {
    return FData::dataWithBytes(bytes.data(), (uint32_t)bytes.size());
}

// A listening socket that holds a port, so that the link cannot get it.
class PortHolder {
public:
    explicit PortHolder(int port) : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = bind(_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0 && listen(_fd, 1) == 0;
    }
    ~PortHolder() { close(_fd); }
    bool bound = false; // the port is held

private:
    int _fd; // the listening descriptor
};

class SccLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.setUp();
        link = host.clientLink();
        link->Link::attach(&peer); // messages from the client come here instead of the PBX link
    }

    // Connects the client and runs the loop until the link has accepted it.
    void connect(CstaClient& client) {
        ASSERT_TRUE(client.connect(host.port()));
        ASSERT_TRUE(host.runUntil([this] { return link->clientSocket() != nullptr; }));
    }

    RelayHost host;
    RecordingPeer peer;
    SccLink* link = nullptr;
    CstaClient client;
};

TEST_F(SccLinkTest, StreamIsCutIntoMessagesWhateverThePieces) {
    connect(client);
    ASSERT_TRUE(client.send(fromHex("26 80 02")));
    host.runFor(0.05);
    EXPECT_TRUE(peer.messages.empty());
    ASSERT_TRUE(client.send(fromHex("41 42 00 02 41 42")));
    ASSERT_TRUE(host.runUntil([this] { return peer.messages.size() == 2; }));
    EXPECT_EQ(peer.messages, (std::vector<std::string>{"26 80 02 41 42", "41 42"}));
}

// PBX messages on their way to the client: LAN form, fragments joined, refused ones in raw frames;
// a series of fragments that breaks off is dropped, and never glued to the next message.
struct OutCase {
    const char* name;              // for the test name
    std::vector<Bytes> messages;   // handed to sendMessage in order
    std::vector<int> results;      // what sendMessage answers for each
    Bytes toClient;                // what the client reads
    uint64_t discarded = 0;        // incomplete messages dropped
    friend void PrintTo(const OutCase& c, std::ostream* out) { *out << c.name; }
};

class SccLinkOutTest : public SccLinkTest, public ::testing::WithParamInterface<OutCase> {};

TEST_P(SccLinkOutTest, MessagesReachClientInItsFraming) {
    const OutCase& c = GetParam();
    connect(client);
    std::vector<int> results;
    for (const Bytes& message : c.messages) results.push_back(link->sendMessage(data(message)));
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(toHex(client.read(c.toClient.size(), 5)), toHex(c.toClient));
    EXPECT_EQ(toHex(client.readAvailable(0.05)), "");
    EXPECT_EQ(link->counters().fragmentsDiscarded, c.discarded);
}

INSTANTIATE_TEST_SUITE_P(
    Client, SccLinkOutTest,
    ::testing::Values(
        OutCase{"Whole", {fromHex("26 80 02 41 42")}, {1}, fromHex("26 80 02 41 42")},
        OutCase{"Fragments",
                {fromHex("26 01 f7") + pattern(247, 0), fromHex("26 00 01 f7")},
                {0, 1},
                fromHex("26 80 f8") + pattern(247, 0) + fromHex("f7")},
        OutCase{"NoLayer5", {fromHex("10 20")}, {1}, fromHex("00 02 10 20")},
        OutCase{"Refused255", {pattern(255, 0x41)}, {1}, fromHex("00 ff") + pattern(255, 0x41)},
        OutCase{"Refused256", {pattern(256, 0x41)}, {1}, fromHex("00 ff") + pattern(255, 0x41) + fromHex("00 01") +
                                                             pattern(1, 0x40)},
        OutCase{"RefusedEmpty", {Bytes()}, {1}, fromHex("00 00")},
        OutCase{"WholeAfterAnOrphanedFirstFragment",
                {fromHex("26 01 f7") + pattern(247, 0), fromHex("26 80 02 41 42")},
                {0, 1},
                fromHex("26 80 02 41 42"),
                1},
        OutCase{"OrphanedLastFragmentIsDropped", {fromHex("26 00 01 f7"), fromHex("26 80 01 31")}, {0, 1},
                fromHex("26 80 01 31"), 1},
        OutCase{"NewFirstFragmentStartsAfresh",
                {fromHex("26 01 f7") + pattern(247, 0), fromHex("26 01 f7") + pattern(247, 1), fromHex("26 00 01 f7")},
                {0, 0, 1},
                fromHex("26 80 f8") + pattern(247, 1) + fromHex("f7"),
                1}),
    [](const ::testing::TestParamInfo<OutCase>& info) { return std::string(info.param.name); });

TEST_F(SccLinkTest, SecondClientIsClosedAtOnce) {
    connect(client);
    FSocket* first = link->clientSocket();
    CstaClient second;
    ASSERT_TRUE(second.connect(host.port()));
    host.runFor(0.05);
    EXPECT_TRUE(second.waitClosed(5));
    EXPECT_NE(host.sysLog().find("(WRN0043)Quorvel: CSTA client 127.0.0.1 refused: another client is being served\n"),
              std::string::npos)
        << host.sysLog();
    EXPECT_EQ(link->counters().clientsRefused, 1u);
    EXPECT_EQ(link->clientSocket(), first);
    EXPECT_EQ(link->sendMessage(data(fromHex("26 80 01 31"))), 1);
    EXPECT_EQ(toHex(client.read(4, 5)), "26 80 01 31");
}

// Until the relay restarts the links the old connection stays (closed); afterwards there is none.
TEST_F(SccLinkTest, DepartedClientLosesMessagesBeforeAndAfterRestart) {
    connect(client);
    host.line().setAutoAcknowledge(false); // a message of the client still waits for the PBX
    host.pbxLink()->sendMessage(data(fromHex("26 80 01 30")));
    client.close();
    ASSERT_TRUE(host.runUntil([this] { return host.application()->linkDown(); }));
    EXPECT_NE(host.sysLog().find("Quorvel Closing TCP-client connection\n"), std::string::npos);
    ASSERT_NE(link->clientSocket(), nullptr);
    EXPECT_EQ(link->clientSocket()->fileDescriptor(), -1);
    EXPECT_EQ(link->sendMessage(data(fromHex("26 80 01 31"))), 0);

    link->reinit();
    EXPECT_EQ(link->clientSocket(), nullptr);
    EXPECT_EQ(link->sendMessage(data(fromHex("26 80 01 31"))), 0);
    EXPECT_NE(host.linkLog().find("(ASSERTION FAILED) RouterApplication::send_TCPMessage: no clientsocket\n"),
              std::string::npos);
    CstaClient next;
    connect(next); // listening as before
}

// A series the PBX had begun is dropped whenever the line or the client starts afresh (the relay
// asks before a restart, the restart itself, a client connecting), with one line naming its size,
// and the next client gets the next messages in its framing, whole.
TEST_F(SccLinkTest, PartialMessageIsDroppedWhenTheLineOrTheClientStartsAfresh) {
    const Bytes firstFragment = fromHex("26 01 f7") + pattern(247, 0);
    const std::string dropped =
        "SccLink: partial PBX message of 247 bytes discarded: the line or the client starts afresh\n";
    connect(client);
    EXPECT_FALSE(link->discardPartialMessage()) << "nothing to drop";
    EXPECT_EQ(link->sendMessage(data(firstFragment)), 0);
    EXPECT_TRUE(link->discardPartialMessage()); // as the relay asks before a restart
    EXPECT_FALSE(link->discardPartialMessage());
    EXPECT_EQ(link->counters().fragmentsDiscarded, 1u);

    EXPECT_EQ(link->sendMessage(data(firstFragment)), 0);
    link->reinit();
    EXPECT_EQ(link->counters().fragmentsDiscarded, 2u);

    EXPECT_EQ(link->sendMessage(data(firstFragment)), 0); // while no client is there
    CstaClient next;
    connect(next);
    EXPECT_EQ(link->counters().fragmentsDiscarded, 3u);
    EXPECT_EQ(testsupport::countOccurrences(host.linkLog(), dropped), 3u) << host.linkLog();

    EXPECT_EQ(link->sendMessage(data(fromHex("26 80 01 31"))), 1);
    EXPECT_EQ(link->sendMessage(data(fromHex("26 01 f7") + pattern(247, 2))), 0);
    EXPECT_EQ(link->sendMessage(data(fromHex("26 00 01 32"))), 1);
    Bytes expected = fromHex("26 80 01 31 26 80 f8") + pattern(247, 2) + fromHex("32");
    EXPECT_EQ(toHex(next.read(expected.size(), 5)), toHex(expected));
    EXPECT_EQ(link->counters().fragmentsDiscarded, 3u);
}

// An empty raw frame would reach the PBX framed exactly as the setup frame: it is dropped with a
// line, and the stream goes on.
TEST_F(SccLinkTest, EmptyRawFrameFromTheClientIsDropped) {
    connect(client);
    ASSERT_TRUE(client.send(fromHex("00 00 00 01 31")));
    ASSERT_TRUE(host.runUntil([this] { return !peer.messages.empty(); }));
    host.runFor(0.05);
    EXPECT_EQ(peer.messages, (std::vector<std::string>{"31"}));
    EXPECT_EQ(testsupport::countOccurrences(host.linkLog(),
                                            "SccLink::forwardClientMessage Empty raw frame from the client dropped\n"),
              1u);
}

TEST_F(SccLinkTest, StoppedLinkNoLongerListensEvenAfterReinit) {
    link->stop();
    EXPECT_EQ(link->serverSocket(), nullptr);
    link->reinit();
    EXPECT_EQ(link->serverSocket(), nullptr);
    EXPECT_FALSE(client.connect(host.port(), 0.1));
}

TEST_F(SccLinkTest, PortTakenAtAttachFailsWithErr0025) {
    int port = quorvelsim::CstaClient::freePort();
    PortHolder holder(port);
    ASSERT_TRUE(holder.bound);
    configuration->setObjectForCStringKey(FNumber::numberWithInt(port), "cstaLinkPort");
    Link* other = Link::create(LINK_CLIENT, host.application());
    EXPECT_FALSE(other->attach(&peer));
    EXPECT_EQ(static_cast<SccLink*>(other)->serverSocket(), nullptr);
    EXPECT_NE(host.sysLog().find("(ERR0025)Quorvel: could not get TCP port " + std::to_string(port) + "\n"),
              std::string::npos);
    other->release();
}

using SccLinkDeathTest = SccLinkTest;

TEST_F(SccLinkDeathTest, PortTakenAtReinitEndsProcessWithStatus1) {
    int port = quorvelsim::CstaClient::freePort();
    PortHolder holder(port);
    ASSERT_TRUE(holder.bound);
    configuration->setObjectForCStringKey(FNumber::numberWithInt(port), "cstaLinkPort");
    Link* other = Link::create(LINK_CLIENT, host.application());
    ASSERT_FALSE(other->attach(&peer));
    EXPECT_EXIT(other->reinit(), ::testing::ExitedWithCode(1), "");
    other->release();
    EXPECT_NE(host.sysLog().find("(ERR0025)Quorvel: could not get TCP port " + std::to_string(port) +
                                 ".Killing Process.\n"),
              std::string::npos);
    EXPECT_NE(host.linkLog().find("reinit: CSTA-TCP not available.\nKilling Process\n"), std::string::npos);
}

} // namespace
