// End to end: request/response exchanges of 50-byte LAN messages (a CSTA makeCall invoke and its
// returnResult) between a CSTA client and a PBX on a pseudo-terminal, through four relays started
// side by side in one run:
//   relay: the daemon (Release build, trace logs off);
//   csta:  the daemon with the CSTA trace log and the capture file on;
//   floor: the smallest relay of the same line procedure (floor_relay.cc: epoll, no framework);
//   socat: socat moving the same kind of bytes between TCP and the line, with no protocol at all.
// They take turns in several rounds, so that the machine's noise reaches all of them alike; the
// round trip of each is the median of its round medians. Then the system calls per exchange of
// each, counted by strace attached to the relaying process during a further series.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/FObject.h"
#include "tests/support/RelayDaemon.h"

namespace {

using quorvelsim::Bytes;
using quorvelsim::CstaClient;
using quorvelsim::PbxLine;
using testsupport::DaemonProcess;
using testsupport::RelayDaemon;

const int kRounds = 10;               // alternating rounds
const int kExchangesPerRound = 10000; // per relay and round; the daemon's total is the memory span
const int kWarmUp = 1000;             // exchanges before the first memory reading
const int kCountedExchanges = 2000;   // exchanges under strace
const size_t kMessageSize = 50;       // bytes of a LAN message, header included
const double kReadSeconds = 5;        // an answer later than this is a failure

// invoke id=1 makeCall calling=<15 digits> called=<14 digits>: 47 payload bytes.
Bytes request() {
    return quorvelsim::lanMessage(quorvelsim::fromHex("a12d02010102010a3025"
                                                      "3011800f313233343536373839303132333435"
                                                      "3010800e3938373635343332313039383736"));
}

// returnResult id=1 makeCall carrying a connection with a 23-digit device, 47 payload bytes. A
// whole V.24 message of up to 247 payload bytes has the same bytes as its LAN form.
Bytes response() {
    return quorvelsim::v24Message(quorvelsim::fromHex("a22d020101302802010a30236b21800400000001a1198017"
                                                      "3132333435363738393031323334353637383930313233"));
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Runs `serve` in a child process until the parent is gone or ends it; the PBX needs no thread.
template <class Serve>
pid_t startResponder(Serve serve) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0) return pid;
    while (getppid() == parent) {
        serve();
        if (currentPool) currentPool->drain();
    }
    _exit(0);
}

void stopResponder(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// The PBX of the protocol: acknowledges each request and answers with one response frame, which
// goes out after the previous one was acknowledged.
pid_t startProtocolResponder(PbxLine& line) {
    line.setAnswer([](const Bytes&) { return std::vector<Bytes>{response()}; });
    return startResponder([&line] { line.pump(0.5); });
}

// The PBX without protocol: every 50 bytes that arrive are answered with 50 bytes.
pid_t startRawResponder(int master) {
    return startResponder([master] {
        static size_t pending = 0;
        static const Bytes answer = request();
        struct pollfd in = {master, POLLIN, 0};
        if (poll(&in, 1, 500) <= 0) return;
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof(buffer));
        if (n <= 0) {
            usleep(1000);
            return;
        }
        for (pending += (size_t)n; pending >= kMessageSize; pending -= kMessageSize) {
            if (write(master, answer.data(), answer.size()) != (ssize_t)answer.size()) _exit(1);
        }
    });
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t at = (size_t)(fraction * (double)(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// One relay under measurement and what it showed.
struct Relay {
    explicit Relay(const char* name) : name(name) {}

    const char* name;                 // as printed
    pid_t pid = -1;                   // the relaying process
    CstaClient client;                // connected to it
    Bytes expected;                   // the answer to each request
    bool failed = false;              // it did not start, or an exchange went wrong
    std::vector<double> roundMedians; // round trip medians, microseconds, one per round
    std::vector<double> trips;        // every timed round trip, microseconds
    double seconds = 0;               // wall time of the timed exchanges
    long rssBefore = -1;              // KiB after the warm-up
    long rssAfter = -1;               // KiB after the rounds
    double callsPerExchange = -1;     // system calls per exchange; -1 when not counted
    std::string callsDetail;          // "ppoll 2.00, read 2.00, ..."
};

bool exchangeOnce(Relay& relay, const Bytes& ask) {
    return relay.client.send(ask) && relay.client.read(kMessageSize, kReadSeconds) == relay.expected;
}

void warmUp(Relay& relay) {
    const Bytes ask = request();
    for (int i = 0; i < kWarmUp && !relay.failed; i++) relay.failed = !exchangeOnce(relay, ask);
    relay.rssBefore = residentKiB(relay.pid);
}

void runRound(Relay& relay) {
    if (relay.failed) return;
    const Bytes ask = request();
    std::vector<double> trips;
    trips.reserve(kExchangesPerRound);
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kExchangesPerRound; i++) {
        auto sent = std::chrono::steady_clock::now();
        if (!exchangeOnce(relay, ask)) {
            relay.failed = true;
            return;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
    }
    relay.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    relay.roundMedians.push_back(median(trips));
    relay.trips.insert(relay.trips.end(), trips.begin(), trips.end());
}

std::string findProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool traced(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
    }
    return false;
}

// Runs a series of exchanges with strace -c -f attached to the relay; false with a reason when
// the calls could not be counted.
bool countSystemCalls(Relay& relay, const std::string& strace, std::string& reason) {
    if (relay.failed) return reason = "the relay failed", false;
    testsupport::TempDir dir;
    std::string summary = dir.file("strace.txt");
    pid_t tracer = fork();
    if (tracer == 0) {
        std::string pid = std::to_string(relay.pid);
        execl(strace.c_str(), "strace", "-c", "-f", "-o", summary.c_str(), "-p", pid.c_str(), (char*)nullptr);
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!traced(relay.pid) && std::chrono::steady_clock::now() < deadline) usleep(10000);
    bool attached = traced(relay.pid);
    const Bytes ask = request();
    for (int i = 0; attached && i < kCountedExchanges && !relay.failed; i++) relay.failed = !exchangeOnce(relay, ask);
    kill(tracer, SIGINT); // strace detaches and writes its summary
    waitpid(tracer, nullptr, 0);
    if (!attached) return reason = "strace could not attach (is ptrace allowed here?)", false;
    if (relay.failed) return reason = "an exchange failed under strace", false;

    // "% time seconds usecs/call calls [errors] syscall" rows; the calls are the fourth column.
    std::ifstream in(summary);
    std::string line;
    std::map<std::string, long> calls;
    long total = -1;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::vector<std::string> columns;
        for (std::string column; row >> column;) columns.push_back(column);
        if (columns.size() < 5 || columns[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        long count = std::atol(columns[3].c_str());
        if (columns.back() == "total") total = count;
        else calls[columns.back()] = count;
    }
    if (total < 0) return reason = "strace wrote no summary", false;
    relay.callsPerExchange = (double)total / kCountedExchanges;
    char text[64];
    for (const auto& entry : calls) {
        snprintf(text, sizeof(text), "%s%s %.2f", relay.callsDetail.empty() ? "" : ", ", entry.first.c_str(),
                 (double)entry.second / kCountedExchanges);
        relay.callsDetail += text;
    }
    return true;
}

void printRelay(const Relay& r) {
    if (r.failed || r.roundMedians.empty()) {
        printf("%-5s: no figures (the run failed)\n", r.name);
        return;
    }
    printf("%-5s: round trip median %.1f us (rounds:", r.name, median(r.roundMedians));
    for (double m : r.roundMedians) printf(" %.1f", m);
    printf("), p99 %.1f us, %.0f exchanges/s; RSS %ld KiB after the warm-up, %ld KiB after %zu exchanges (%+ld KiB)\n",
           percentile(r.trips, 0.99), (double)r.trips.size() / r.seconds, r.rssBefore, r.rssAfter, r.trips.size(),
           r.rssAfter - r.rssBefore);
}

const char* verdict(bool met) {
    return met ? "met" : "MISSED";
}

} // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    Relay daemonRelay("relay"), cstaRelay("csta"), floorRelay("floor"), socatRelay("socat");
    daemonRelay.expected = cstaRelay.expected = floorRelay.expected = response();
    socatRelay.expected = request();

    RelayDaemon daemon;
    daemon.set("debugLevel", "0"); // trace logs stay off (their enable keys default to 0)
    pid_t relayResponder = startProtocolResponder(daemon.line());
    daemonRelay.failed = !daemon.start() || !daemonRelay.client.connect(daemon.port());
    daemonRelay.pid = daemon.process().pid();

    RelayDaemon cstaDaemon; // the same daemon, naming every message in CSTA.log and capturing it
    cstaDaemon.set("debugLevel", "0");
    cstaDaemon.set("cstaTraceEnabled", "1");
    cstaDaemon.set("captureFile", cstaDaemon.dir().file("relay.pcapng"));
    pid_t cstaResponder = startProtocolResponder(cstaDaemon.line());
    cstaRelay.failed = !cstaDaemon.start() || !cstaRelay.client.connect(cstaDaemon.port());
    cstaRelay.pid = cstaDaemon.process().pid();

    PbxLine floorLine;
    floorLine.open();
    pid_t floorResponder = startProtocolResponder(floorLine);
    DaemonProcess floorProcess;
    floorProcess.setProgram(QUORVEL_FLOOR_RELAY);
    floorProcess.setArgument0("floor_relay");
    int floorPort = CstaClient::freePort();
    floorRelay.failed = !floorProcess.start({std::to_string(floorPort), floorLine.slavePath()}) ||
                   !floorRelay.client.connect(floorPort, 10);
    floorRelay.pid = floorProcess.pid();

    testsupport::TempDir socatDir;
    PbxLine socatLine;
    socatLine.open();
    pid_t socatResponder = startRawResponder(socatLine.masterFd());
    DaemonProcess socatProcess;
    socatProcess.setProgram(findProgram("socat").empty() ? "/usr/bin/socat" : findProgram("socat"));
    socatProcess.setArgument0("socat");
    socatProcess.setWorkingDirectory(socatDir.path());
    int socatPort = CstaClient::freePort();
    socatRelay.failed = !socatProcess.start({"TCP-LISTEN:" + std::to_string(socatPort) + ",bind=127.0.0.1,reuseaddr",
                                        "FILE:" + socatLine.slavePath() + ",rawer"}) ||
                   !socatRelay.client.connect(socatPort, 10);
    socatRelay.pid = socatProcess.pid();

    Relay* relays[] = {&daemonRelay, &cstaRelay, &floorRelay, &socatRelay};
    const int kRelays = sizeof(relays) / sizeof(relays[0]);
    for (Relay* r : relays) warmUp(*r);
    for (int round = 0; round < kRounds; round++) {
        for (int k = 0; k < kRelays; k++) runRound(*relays[(round + k) % kRelays]); // each leads a round in turn
    }
    for (Relay* r : relays) r->rssAfter = residentKiB(r->pid);

    std::string strace = findProgram("strace");
    std::string reason = strace.empty() ? "strace is not installed (make deps-bench installs it)" : "";
    bool counted = false;
    if (!strace.empty()) {
        counted = true;
        for (Relay* r : relays) {
            std::string why;
            if (!countSystemCalls(*r, strace, why) && r == &daemonRelay) counted = false, reason = why;
        }
    }

    for (Relay* r : relays) r->client.close();
    daemon.stop();
    cstaDaemon.stop();
    std::vector<std::string> traced = testsupport::splitLines(testsupport::readFile(cstaDaemon.dir().file("CSTA.log")));
    floorProcess.sendSignal(SIGTERM);
    floorProcess.waitExit(5);
    socatProcess.sendSignal(SIGTERM);
    socatProcess.waitExit(5);
    for (pid_t responder : {relayResponder, cstaResponder, floorResponder, socatResponder}) stopResponder(responder);

    printf("\nEnd-to-end exchanges of %zu-byte LAN messages (client -> relay -> PBX on a pseudo-terminal -> back), "
           "%d alternating rounds of %d per relay\n",
           kMessageSize, kRounds, kExchangesPerRound);
    for (Relay* r : relays) printRelay(*r);
    printf("System calls per exchange (strace -c -f, %d exchanges):", kCountedExchanges);
    if (!counted) printf(" not counted: %s", reason.c_str());
    printf("\n");
    for (Relay* r : relays) {
        if (r->callsPerExchange >= 0) printf("  %-5s: %.2f (%s)\n", r->name, r->callsPerExchange, r->callsDetail.c_str());
    }
    for (Relay* r : relays) {
        if (r->failed || r->roundMedians.empty()) return 1;
    }

    double daemonMedian = median(daemonRelay.roundMedians);
    double toFloor = daemonMedian / median(floorRelay.roundMedians);
    double toSocat = daemonMedian / median(socatRelay.roundMedians);
    double rate = (double)daemonRelay.trips.size() / daemonRelay.seconds;
    long growth = daemonRelay.rssAfter - daemonRelay.rssBefore;
    double cstaOn = median(cstaRelay.roundMedians) / daemonMedian;
    printf("daemon median / floor median: %.2f; daemon median / socat median: %.2f; with the CSTA trace and capture "
           "on / off: %.2f\n",
           toFloor, toSocat, cstaOn);
    for (size_t i = traced.size() < 2 ? 0 : traced.size() - 2; i < traced.size(); i++) {
        printf("  CSTA.log, last lines: %s\n", traced[i].c_str());
    }
    printf("targets: median <= 1.25 x floor: %s; median <= 1.25 x socat: %s; CSTA trace and capture on <= 1.1 x off: "
           "%s; system calls <= 10 per exchange: %s; >= 2000 exchanges/s: %s; RSS growth < 1024 KiB over %zu "
           "exchanges: %s\n",
           verdict(toFloor <= 1.25), verdict(toSocat <= 1.25), verdict(cstaOn <= 1.1),
           counted ? verdict(daemonRelay.callsPerExchange <= 10) : "not counted", verdict(rate >= 2000),
           daemonRelay.trips.size(), verdict(growth < 1024));
    return 0;
}
