// Plain sockets: one data event per request, reads, end of stream, the listening socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "app/FApplication.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FSocket.h"
#include "runloop/FTimer.h"
#include "runloop/FdEventLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "tools/sim/CstaClient.h"

namespace {

using testsupport::ChannelCapture;
using testsupport::ChannelSwap;

// Records the events the loop dispatches to it.
class Delegate : public FObject {
public:
    void processEvent(FEvent* event) override {
        types.push_back(event->type());
        sources.push_back(event->userData());
    }
    std::vector<int32_t> types;     // event types in order
    std::vector<FObject*> sources;  // their user data, borrowed
};

class FSocketTest : public ::testing::Test {
protected:
    FSocketTest() {
        FEventLoop::resetExitState();
        loop = new FdEventLoop();
        application = new FApplication(loop, false);
        delegate = new Delegate();
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    }
    ~FSocketTest() override {
        if (ends[1] >= 0) close(ends[1]);
        application->release();
        loop->release();
        delegate->release();
        testsupport::drainPool();
    }

    // Lets ready descriptors post their events, then dispatches those (a descriptor that stays
    // ready may post again meanwhile; that event waits for the next call).
    void dispatch() {
        loop->pollDescriptors(POLL_SHORT);
        for (uint32_t n = loop->queuedEventCount(); n > 0; n--) loop->processEvent(loop->nextEvent());
        testsupport::drainPool();
    }

    // Writes 1,000-byte messages to the socket, the peer reading nothing, until at least `waiting`
    // bytes wait in the socket; what was written.
    std::string fillOutput(FSocket* socket, uint32_t waiting) {
        std::string sent;
        for (int i = 0; socket->unsentLength() < waiting; i++) {
            std::string message(1000, (char)('a' + i % 26));
            if (socket->writeData(testsupport::dataOfText(message)) != 0) {
                ADD_FAILURE() << "writeData refused after " << sent.size() << " bytes";
                break;
            }
            sent += message;
        }
        return sent;
    }

    // The peer reads while the loop dispatches, until `expected` bytes have come (or many turns
    // passed); what it read.
    std::string readAtPeer(size_t expected) {
        std::string got;
        for (int turns = 0; got.size() < expected && turns < 100000; turns++) {
            char buffer[65536];
            ssize_t n = read(ends[1], buffer, sizeof(buffer));
            if (n > 0) got.append(buffer, (size_t)n);
            dispatch();
        }
        return got;
    }

    FdEventLoop* loop;
    FApplication* application;
    Delegate* delegate;
    int ends[2] = {-1, -1}; // ends[0] goes into the socket, ends[1] is the peer
};

TEST_F(FSocketTest, OneEventPerWaitAndReadTakesTheBytes) {
    FSocket* socket = new FSocket(ends[0], delegate);
    EXPECT_EQ(socket->waitForData(), 0);
    EXPECT_EQ(socket->waitForData(), 0); // asked twice: still one registration, one event
    ASSERT_EQ(write(ends[1], "abc", 3), 3);
    dispatch();
    dispatch();
    ASSERT_EQ(delegate->types, std::vector<int32_t>{SOCKET_NOTIFY});
    EXPECT_EQ(delegate->sources[0], socket);
    EXPECT_FALSE(loop->isDescriptorRegistered(ends[0])); // until the next waitForData

    FMutableData* buffer = FMutableData::dataWithCapacity(8);
    EXPECT_EQ(socket->read(buffer, 256), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->bytes()), buffer->length()), "abc");
    EXPECT_EQ(socket->read(buffer, 256), -1); // nothing there: open, no bytes
    EXPECT_EQ(buffer->length(), 0u);
    EXPECT_EQ(socket->fileDescriptor(), ends[0]);
    socket->release();
}

TEST_F(FSocketTest, EndOfStreamClosesTheSocket) {
    FSocket* socket = new FSocket(ends[0], delegate);
    socket->waitForData();
    close(ends[1]);
    ends[1] = -1;
    dispatch();
    FMutableData* buffer = FMutableData::dataWithCapacity(8);
    EXPECT_EQ(socket->read(buffer, 256), 0);
    EXPECT_EQ(socket->fileDescriptor(), -1);
    EXPECT_EQ(socket->write(FData::dataWithBytes("x", 1)), -1);
    EXPECT_EQ(socket->waitForData(), -1);
    EXPECT_FALSE(loop->isDescriptorRegistered(ends[0]));
    socket->release();
}

TEST_F(FSocketTest, EqualityIsDescriptorAndDelegate) {
    FSocket* socket = new FSocket(ends[0], delegate);
    FSocket* same = new FSocket(ends[0], delegate);
    FSocket* other = new FSocket(ends[0], nullptr);
    EXPECT_TRUE(socket->isEqual(socket));
    EXPECT_TRUE(socket->isEqual(same));
    EXPECT_FALSE(socket->isEqual(other));
    EXPECT_FALSE(socket->isEqual(delegate));
    EXPECT_TRUE(socket->className()->isEqualToCString("FSocket"));
    other->close(); // the descriptor has one owner below
    same->close();
    socket->release();
    same->release();
    other->release();
}

TEST_F(FSocketTest, ServerSocketAcceptsWithPeerAddressAndForgetsItsRegistration) {
    int port = quorvelsim::CstaClient::freePort();
    FServerSocket* server = new FServerSocket(port, delegate);
    ASSERT_FALSE(server->failed());
    quorvelsim::CstaClient client;
    ASSERT_TRUE(client.connect(port));
    dispatch();
    ASSERT_FALSE(delegate->types.empty()); // reported until accepted
    EXPECT_EQ(delegate->types[0], ACCEPT_NOTIFY);
    EXPECT_EQ(delegate->sources[0], server);

    FSocket* accepted = server->accept(delegate);
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->peerHost()->isEqualToCString("127.0.0.1"));
    struct sockaddr_in local = {};
    socklen_t length = sizeof(local);
    getsockname(client.fd(), reinterpret_cast<struct sockaddr*>(&local), &length);
    EXPECT_EQ(accepted->peerPort()->intValue(), ntohs(local.sin_port));
    EXPECT_TRUE(loop->isDescriptorRegistered(accepted->fileDescriptor())); // already waiting for data

    // Nothing waiting (the loop reported the socket once more before the accept took the
    // connection): accept neither blocks the loop nor reports a failure.
    ChannelCapture capture;
    ChannelSwap swap(errorLog, capture.channel());
    EXPECT_EQ(server->accept(delegate), nullptr);
    EXPECT_EQ(capture.text(), "");

    loop->removeMatchingEvents(delegate, ACCEPT_NOTIFY, server); // queued events hold the socket too
    uint32_t registered = loop->descriptorCount();
    server->release();
    EXPECT_EQ(loop->descriptorCount(), registered - 1);
}

// A port another socket holds: failed, nothing registered, and no ERR line from the socket itself.
TEST_F(FSocketTest, PortInUseLeavesServerSocketFailedAndSilent) {
    int port = quorvelsim::CstaClient::freePort();
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ChannelCapture capture;
    ChannelSwap swap(sysLog, capture.channel());
    uint32_t registered = loop->descriptorCount();
    FServerSocket* server = new FServerSocket(port, delegate);
    EXPECT_TRUE(server->failed());
    EXPECT_EQ(server->lastError(), EADDRINUSE); // for the owner's line
    EXPECT_EQ(loop->descriptorCount(), registered);
    EXPECT_EQ(capture.text(), "");
    server->release();
    close(holder);
}

// Output the peer does not take at once waits in the socket, in order, and goes out as the loop
// reports the descriptor writable; the delegate sees no event for it, and the socket's one
// registration asks for writing only while nothing waits for data.
TEST_F(FSocketTest, OutputThatMustWaitGoesOutInOrderWhenWritable) {
    int size = 4096;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    FSocket* socket = new FSocket(ends[0], delegate);
    std::string sent = fillOutput(socket, 100000);
    EXPECT_EQ(loop->descriptorCount(), 1u);
    const FDProcItem* registration = loop->registrationOf(ends[0]);
    ASSERT_NE(registration, nullptr);
    EXPECT_TRUE(registration->wantWrite());
    EXPECT_FALSE(registration->wantRead());
    std::string got = readAtPeer(sent.size());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(socket->unsentLength(), 0u);
    EXPECT_EQ(loop->descriptorCount(), 0u); // nothing waits: nothing is watched
    EXPECT_TRUE(delegate->types.empty());
    socket->release();
}

// A peer that has gone makes the write fail: what waited is dropped with one line, and nothing
// more is taken. Closing drops waiting output and the registration with it.
TEST_F(FSocketTest, FailedOrClosedOutputTakesNothingMore) {
    ChannelCapture errors;
    ChannelSwap swap(errorLog, errors.channel());
    FSocket* socket = new FSocket(ends[0], delegate);
    close(ends[1]);
    ends[1] = -1;
    EXPECT_EQ(socket->writeData(testsupport::dataOfText("abc")), -1);
    EXPECT_EQ(socket->writeData(testsupport::dataOfText("abc")), -1);
    EXPECT_EQ(errors.text(), "(ASSERTION FAILED) FSocket::writeData(): (errno = 32): Broken pipe \n");
    socket->release();

    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    FSocket* waiting = new FSocket(pair[0], delegate);
    while (waiting->unsentLength() == 0) {
        ASSERT_EQ(waiting->writeData(testsupport::dataOfText(std::string(65536, 'x'))), 0);
    }
    waiting->waitForData();
    EXPECT_EQ(loop->descriptorCount(), 1u); // reading and writing, one registration
    waiting->close();
    EXPECT_EQ(waiting->unsentLength(), 0u);
    EXPECT_EQ(loop->descriptorCount(), 0u);
    EXPECT_EQ(waiting->writeData(testsupport::dataOfText("abc")), -1);
    waiting->release();
    close(pair[1]);
}

// Output waits while the owner holds its reading (no waitForData) and the peer has sent bytes
// that nobody reads now: the loop is not told of them, so it sleeps instead of reporting the same
// input on every wait. A waitForData then gets its one event beside the waiting output, and the
// output still goes out when the peer reads.
TEST_F(FSocketTest, WaitingOutputWithoutReadInterestLeavesTheLoopAsleep) {
    int size = 4096;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    FSocket* socket = new FSocket(ends[0], delegate);
    std::string sent = fillOutput(socket, 1);
    ASSERT_EQ(write(ends[1], "abc", 3), 3); // input the owner does not ask for now

    // The loop's own turns until a timer ends the wait: asleep, that is a few; a loop woken by the
    // unread input over and over would turn thousands of times first.
    FTimer* timer = new FTimer(delegate, 0.1);
    timer->start();
    int turns = 0;
    while (delegate->types.empty() && turns < 1000) {
        if (FEvent* event = loop->nextEvent()) loop->processEvent(event);
        testsupport::drainPool();
        turns++;
    }
    EXPECT_EQ(delegate->types, std::vector<int32_t>{TIMER_EVENT}); // nothing else was reported
    EXPECT_LE(turns, 10);
    timer->release();
    delegate->types.clear();
    delegate->sources.clear();
    EXPECT_TRUE(loop->registrationOf(ends[0])->wantWrite());
    EXPECT_FALSE(loop->registrationOf(ends[0])->wantRead());

    socket->waitForData();
    ASSERT_TRUE(loop->registrationOf(ends[0])->wantRead());
    dispatch();
    dispatch(); // the input stays unread: still one event for one waitForData
    EXPECT_EQ(delegate->types, std::vector<int32_t>{SOCKET_NOTIFY});
    ASSERT_NE(loop->registrationOf(ends[0]), nullptr);
    EXPECT_FALSE(loop->registrationOf(ends[0])->wantRead()); // what remains: the waiting output
    EXPECT_TRUE(loop->registrationOf(ends[0])->wantWrite());

    EXPECT_TRUE(readAtPeer(sent.size()) == sent);
    EXPECT_FALSE(loop->isDescriptorRegistered(ends[0])); // wants nothing more
    EXPECT_EQ(delegate->types, std::vector<int32_t>{SOCKET_NOTIFY});
    FMutableData* buffer = FMutableData::dataWithCapacity(8);
    EXPECT_EQ(socket->read(buffer, 256), 3); // the input waited where it was
    socket->release();
}

// Takes every free descriptor of the process, with its soft limit lowered just above those in use
// so that this stays cheap; gives them back, and the limit, when asked or when it goes.
class DescriptorExhaustion {
public:
    DescriptorExhaustion() {
        getrlimit(RLIMIT_NOFILE, &_saved);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        }
        struct rlimit lowered = _saved;
        if ((rlim_t)highest + 64 < lowered.rlim_cur) lowered.rlim_cur = (rlim_t)highest + 64;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) _fillers.push_back(fd);
        exhausted = errno == EMFILE;
    }
    ~DescriptorExhaustion() { giveBack(); }

    void giveBack(size_t count = SIZE_MAX) {
        for (; count > 0 && !_fillers.empty(); count--) {
            close(_fillers.back());
            _fillers.pop_back();
        }
        if (_fillers.empty()) setrlimit(RLIMIT_NOFILE, &_saved);
    }

    bool exhausted = false; // the last open failed with EMFILE

private:
    struct rlimit _saved;     // the limit before
    std::vector<int> _fillers; // descriptors taken
};

// A socket connected to the port without a descriptor of its own at accept time (made beforehand).
int connectTo(int fd, int port) {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
}

// The peer of a connection turned away sees its end at once.
bool closedAtOnce(int fd) {
    struct pollfd in = {fd, POLLIN, 0};
    char byte;
    return poll(&in, 1, 5000) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Out of descriptors, waiting connections can no longer be taken: each is closed at once with the
// spare descriptor instead of staying queued (which kept the loop reporting it, at full CPU), with
// one Sys.log line per episode; once descriptors are free again connections are taken as before.
TEST_F(FSocketTest, OutOfDescriptorsWaitingConnectionsAreTurnedAwayWithOneLinePerEpisode) {
    ChannelCapture sys;
    ChannelSwap swap(sysLog, sys.channel());
    int port = quorvelsim::CstaClient::freePort();
    FServerSocket* server = new FServerSocket(port, delegate);
    ASSERT_FALSE(server->failed());
    const std::string line = "(ERR0043)Could not accept a connection on port " + std::to_string(port) +
                             ": Too many open files; new connections are refused while it lasts\n";
    quorvelsim::CstaClient first, second;
    ASSERT_TRUE(first.connect(port));
    ASSERT_TRUE(second.connect(port));
    int late = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int nextEpisode = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        DescriptorExhaustion none;
        ASSERT_TRUE(none.exhausted);
        EXPECT_EQ(server->accept(delegate), nullptr);
        EXPECT_TRUE(first.waitClosed(5));
        EXPECT_TRUE(second.waitClosed(5));
        ASSERT_EQ(connectTo(late, port), 0);
        EXPECT_EQ(server->accept(delegate), nullptr);
        EXPECT_TRUE(closedAtOnce(late));
        EXPECT_TRUE(loop->isDescriptorRegistered(server->fileDescriptor())); // still listening
        EXPECT_FALSE(server->isPaused());
    }
    EXPECT_EQ(sys.text(), line) << "one line for the episode";

    quorvelsim::CstaClient taken;
    ASSERT_TRUE(taken.connect(port));
    FSocket* accepted = server->accept(delegate);
    ASSERT_NE(accepted, nullptr);
    accepted->close();
    {
        DescriptorExhaustion none;
        ASSERT_EQ(connectTo(nextEpisode, port), 0);
        EXPECT_EQ(server->accept(delegate), nullptr);
        EXPECT_TRUE(closedAtOnce(nextEpisode));
    }
    EXPECT_EQ(sys.text(), line + line) << "a new episode is said again";
    close(late);
    close(nextEpisode);
    loop->removeMatchingEvents(delegate, ACCEPT_NOTIFY, server);
    server->release();
}

// Without even the spare descriptor (none could be had when the socket began to listen) a waiting
// connection cannot be turned away: the port is not watched for a second, so that the loop sleeps
// instead of spinning, and is taken once descriptors are free.
TEST_F(FSocketTest, OutOfDescriptorsWithoutSpareThePortRestsForASecond) {
    testsupport::StderrCapture err; // the line itself finds no descriptor for its file
    int port = quorvelsim::CstaClient::freePort();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' type checks open a pipe to probe memory: with no descriptor left at all they
    // report a fault of their own. The plain build runs this case.
    GTEST_SKIP() << "needs every descriptor taken, which the sanitizers' own checks cannot bear";
#endif
    int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FServerSocket* server = nullptr;
    {
        DescriptorExhaustion none;
        ASSERT_TRUE(none.exhausted);
        none.giveBack(1); // for the listening socket alone
        server = new FServerSocket(port, delegate);
        ASSERT_FALSE(server->failed());
        ASSERT_EQ(connectTo(waiting, port), 0);
        EXPECT_EQ(server->accept(delegate), nullptr);
        EXPECT_TRUE(server->isPaused());
        EXPECT_FALSE(loop->isDescriptorRegistered(server->fileDescriptor()));
    }
    quorvelsim::Deadline deadline(5);
    while (delegate->types.empty() && !deadline.passed()) dispatch();
    EXPECT_FALSE(server->isPaused());
    ASSERT_EQ(delegate->types, std::vector<int32_t>{ACCEPT_NOTIFY});
    FSocket* accepted = server->accept(delegate);
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(accepted->peerHost()->cString(), std::string("127.0.0.1"));
    accepted->close();
    close(waiting);
    err.text();
    loop->removeMatchingEvents(delegate, ACCEPT_NOTIFY, server);
    server->release();
}

} // namespace
