// Clients whose trouble shows only over time: one whose host vanishes without a word, found by the
// keepalive, and one that floods the daemon with messages. Both take tens of seconds (the suite
// names mark them slow).
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/FObject.h"
#include "tests/e2e/E2eSupport.h"

extern char** environ;

namespace e2e {
namespace {

// Runs `ip` (iproute2) with the arguments, its output discarded; true when it ends with status 0.
bool ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{"ip"};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int result = posix_spawnp(&pid, "ip", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A network namespace for the client's host, joined to this one by a veth pair: the daemon's side
// is 10.254.N.1, the client's 10.254.N.2. Needs root and iproute2.
class ClientHost {
public:
    ClientHost()
        : _pid(std::to_string(getpid())),
          _name("qvka" + _pid),
          _near("qvn" + _pid.substr(_pid.size() > 8 ? _pid.size() - 8 : 0)),
          _far("qvf" + _pid.substr(_pid.size() > 8 ? _pid.size() - 8 : 0)),
          _net("10.254." + std::to_string(getpid() % 250)) {
        if (geteuid() != 0) return;
        _ready = ip({"netns", "add", _name}) && ip({"link", "add", _near, "type", "veth", "peer", "name", _far}) &&
                 ip({"link", "set", _far, "netns", _name}) && ip({"addr", "add", _net + ".1/30", "dev", _near}) &&
                 ip({"link", "set", _near, "up"}) &&
                 ip({"netns", "exec", _name, "ip", "addr", "add", _net + ".2/30", "dev", _far}) &&
                 ip({"netns", "exec", _name, "ip", "link", "set", _far, "up"});
    }
    ~ClientHost() {
        ip({"link", "del", _near}); // takes its peer along
        ip({"netns", "del", _name});
    }

    bool ready() const { return _ready; }
    std::string daemonAddress() const { return _net + ".1"; }

    // A TCP socket that lives in the client's namespace (a socket keeps the namespace it was made in).
    int makeSocket() const {
        int fd = -1;
        std::thread maker([&] {
            int ns = open(("/run/netns/" + _name).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (ns >= 0) close(ns);
        });
        maker.join();
        return fd;
    }

    // The host vanishes: its link goes down, nothing it had is sent, not even a FIN.
    bool vanish() const { return ip({"netns", "exec", _name, "ip", "link", "set", _far, "down"}); }

private:
    std::string _pid;   // this process's id, for unique names
    std::string _name;  // the namespace
    std::string _near;  // the veth end in this namespace
    std::string _far;   // the veth end in the client's namespace
    std::string _net;   // the first three parts of the /30's addresses
    bool _ready = false; // everything was set up
};

class SlowVanishedClientTest : public RelayTest {};

// The client's host disappears without closing: while it is unknown the slot stays taken, then the
// keepalive finds the connection dead, the links restart and a new client is served.
TEST_F(SlowVanishedClientTest, SlotIsFreedByKeepAliveAndNextClientIsServed) {
    ClientHost host;
    if (!host.ready()) GTEST_SKIP() << "needs root and iproute2 (ip) to put the client in a network namespace";
    daemon.set("clientKeepAlive", "1"); // probes after 1 s, then every 10 s, 3 of them: about 31 s
    ASSERT_TRUE(daemon.start());
    int fd = host.makeSocket();
    ASSERT_GE(fd, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)daemon.port());
    inet_pton(AF_INET, host.daemonAddress().c_str(), &address.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    EXPECT_EQ(nextFrame(line()), "DATA (setup)");
    ASSERT_TRUE(host.vanish());

    // The slot is still taken: another client is closed at once.
    CstaClient other;
    ASSERT_TRUE(other.connect(daemon.port()));
    EXPECT_TRUE(other.waitClosed(kWait));

    ASSERT_TRUE(daemon.waitSysLog("Quorvel Closing TCP-client connection\n", 1, 90)) << daemon.sysLog();
    EXPECT_NE(daemon.linkLog().find("(ASSERTION FAILED) FSocket::read(): (errno = "), std::string::npos);
    ASSERT_TRUE(daemon.connectClient(client, 30));
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 31")));
    EXPECT_EQ(toHex(client.read(4, kWait)), "26 80 01 31");
    close(fd);
}

long daemonMemoryKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(strlen(field)));
    }
    return -1;
}

class SlowFloodTest : public RelayTest {};

// A client that writes 200,000 messages as fast as it can: it is slowed down by back-pressure, not
// buffered without end, and every message reaches the PBX in order.
TEST_F(SlowFloodTest, FloodingClientIsSlowedDownAndLosesNothing) {
    ASSERT_TRUE(startAndConnect());
    const int count = 200000;
    long before = daemonMemoryKiB(daemon.process().pid(), "VmRSS:");
    bool written = false;
    std::thread writer([&] {
        Bytes flood;
        flood.reserve((size_t)count * 6);
        for (int i = 0; i < count; i++) {
            char message[6] = {0x00, 0x04, (char)(i >> 24), (char)(i >> 16), (char)(i >> 8), (char)i};
            flood.append(message, sizeof(message));
        }
        written = client.send(flood); // blocks while the daemon holds back
    });
    int received = 0;
    bool inOrder = true;
    while (received < count) {
        PbxLine::Frame frame;
        if (!line().readFrame(frame, kWait)) break;
        if (frame.kind != PbxLine::DATA) continue;
        Bytes expected{(char)(received >> 24), (char)(received >> 16), (char)(received >> 8), (char)received};
        inOrder = inOrder && frame.payload == expected;
        received++;
        if (received % 1000 == 0 && currentPool) currentPool->drain();
    }
    writer.join();
    long peak = daemonMemoryKiB(daemon.process().pid(), "VmHWM:");
    EXPECT_TRUE(written);
    EXPECT_EQ(received, count);
    EXPECT_TRUE(inOrder);
    printf("daemon memory: %ld KiB resident after connecting, peak %ld KiB over %d messages\n", before, peak, count);
#if !defined(__SANITIZE_ADDRESS__)
    // An unbounded queue holds every message at once (27 MiB more at its peak when this was written);
    // the bounded one about a thousand.
    EXPECT_LT(peak - before, 8 * 1024);
#endif
}

} // namespace
} // namespace e2e
