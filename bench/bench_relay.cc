// End to end: request/response exchanges of 50-byte LAN messages between a CSTA client and a PBX
// on a pseudo-terminal, through the daemon (Release build, trace logs off) and, for comparison,
// through socat relaying the same kind of line to TCP with no protocol at all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <poll.h>
#include <string>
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

const int kRelayExchanges = 100000; // also the span of the memory check
const int kSocatExchanges = 100000;
const int kWarmUp = 1000;           // exchanges before the first memory reading
const size_t kMessageSize = 50;     // bytes of a LAN message, header included
const double kReadSeconds = 5;      // an answer later than this is a failure

// The figures of one series of exchanges.
struct Figures {
    int exchanges = 0;       // completed exchanges
    double seconds = 0;      // wall time of the series
    double median = 0;       // round trip, microseconds
    double p99 = 0;          // round trip, microseconds
    long rssBefore = -1;     // KiB after the warm-up
    long rssAfter = -1;      // KiB after the series
    bool failed = false;     // an exchange went wrong
};

Figures relayFigures;
Figures socatFigures;

Bytes request() {
    return quorvelsim::lanMessage(quorvelsim::pattern(kMessageSize - 3, 0x20));
}

// A whole V.24 message of up to 247 payload bytes has the same bytes as its LAN form.
Bytes response() {
    return quorvelsim::v24Message(quorvelsim::pattern(kMessageSize - 3, 0x60));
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

double percentile(std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    size_t at = (size_t)(fraction * (double)(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

// Runs the exchanges of one benchmark; `pid` is the relaying process whose memory is watched.
void exchange(benchmark::State& state, CstaClient& client, pid_t pid, const Bytes& expected, Figures& figures) {
    const Bytes ask = request();
    for (int i = 0; i < kWarmUp; i++) {
        if (!client.send(ask) || client.read(kMessageSize, kReadSeconds).size() != kMessageSize) {
            state.SkipWithError("warm-up exchange failed");
            figures.failed = true;
            return;
        }
    }
    figures.rssBefore = residentKiB(pid);
    std::vector<double> trips;
    trips.reserve((size_t)state.max_iterations);
    auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto sent = std::chrono::steady_clock::now();
        Bytes answer;
        if (client.send(ask)) answer = client.read(kMessageSize, kReadSeconds);
        auto done = std::chrono::steady_clock::now();
        if (answer != expected) {
            state.SkipWithError("exchange failed");
            figures.failed = true;
            break;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(done - sent).count());
    }
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    figures.rssAfter = residentKiB(pid);
    figures.exchanges = (int)trips.size();
    std::sort(trips.begin(), trips.end());
    figures.median = percentile(trips, 0.5);
    figures.p99 = percentile(trips, 0.99);
    state.counters["exchanges_per_s"] = figures.seconds > 0 ? figures.exchanges / figures.seconds : 0;
    state.counters["median_us"] = figures.median;
    state.counters["p99_us"] = figures.p99;
    state.counters["rss_before_KiB"] = (double)figures.rssBefore;
    state.counters["rss_after_KiB"] = (double)figures.rssAfter;
}

void BM_RelayExchange(benchmark::State& state) {
    RelayDaemon daemon;
    daemon.set("debugLevel", "0"); // trace logs stay off (their enable keys default to 0)
    pid_t responder = startProtocolResponder(daemon.line());
    CstaClient client;
    if (!daemon.start() || !client.connect(daemon.port())) {
        state.SkipWithError("the daemon did not start");
        relayFigures.failed = true;
    } else {
        exchange(state, client, daemon.process().pid(), response(), relayFigures);
    }
    client.close();
    daemon.stop();
    stopResponder(responder);
}

void BM_SocatExchange(benchmark::State& state) {
    testsupport::TempDir dir;
    PbxLine line;
    line.open();
    pid_t responder = startRawResponder(line.masterFd());
    int port = CstaClient::freePort();
    DaemonProcess socat;
    socat.setProgram("/usr/bin/socat");
    socat.setArgument0("socat");
    socat.setWorkingDirectory(dir.path());
    CstaClient client;
    if (!socat.start({"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                      "FILE:" + line.slavePath() + ",rawer"}) ||
        !client.connect(port, 10)) {
        state.SkipWithError("socat did not start (is it installed?)");
        socatFigures.failed = true;
    } else {
        exchange(state, client, socat.pid(), request(), socatFigures);
    }
    client.close();
    socat.sendSignal(SIGTERM);
    socat.waitExit(5);
    stopResponder(responder);
}

BENCHMARK(BM_RelayExchange)->Iterations(kRelayExchanges)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SocatExchange)->Iterations(kSocatExchanges)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printFigures(const char* name, const Figures& f) {
    if (f.failed || f.exchanges == 0) {
        printf("%-6s: no figures (the run failed)\n", name);
        return;
    }
    printf("%-6s: %d exchanges in %.2f s = %.0f exchanges/s; round trip median %.1f us, p99 %.1f us; "
           "RSS %ld KiB before, %ld KiB after (%+ld KiB)\n",
           name, f.exchanges, f.seconds, f.exchanges / f.seconds, f.median, f.p99, f.rssBefore, f.rssAfter,
           f.rssAfter - f.rssBefore);
}

} // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    printf("\nEnd-to-end exchanges of %zu-byte LAN messages (client -> relay -> PBX on a pseudo-terminal -> back)\n",
           kMessageSize);
    printFigures("relay", relayFigures);
    printFigures("socat", socatFigures);
    const Figures& r = relayFigures;
    const Figures& s = socatFigures;
    if (r.failed || s.failed || r.exchanges == 0 || s.exchanges == 0) return 1;
    double ratio = r.median / s.median;
    double rate = r.exchanges / r.seconds;
    long growth = r.rssAfter - r.rssBefore;
    printf("median round trip relay/socat: %.2f\n", ratio);
    printf("targets: >= 2000 exchanges/s: %s; median <= 3 x socat: %s; RSS growth < 1024 KiB over %d exchanges: %s\n",
           rate >= 2000 ? "met" : "MISSED", ratio <= 3 ? "met" : "MISSED", r.exchanges,
           growth < 1024 ? "met" : "MISSED");
    return 0;
}
