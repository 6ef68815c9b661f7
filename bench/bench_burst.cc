// End to end: a burst of PBX events toward a CSTA client that reads them. The PBX on a
// pseudo-terminal sends 10,000 events of 200 bytes as fast as the line procedure allows (each data
// frame waits for its acknowledgement); the daemon (Release build, trace logs off) relays them to
// the client. Figures: events per second and the daemon's peak resident memory.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/FObject.h"
#include "tests/support/RelayDaemon.h"

namespace {

using quorvelsim::Bytes;
using quorvelsim::CstaClient;
using quorvelsim::PbxLine;
using testsupport::RelayDaemon;

const int kEvents = 10000;     // events in the burst
const size_t kEventSize = 200; // bytes of one event, header included
const double kReadSeconds = 10; // a client read waiting longer than this has failed

Bytes event(int number) {
    return quorvelsim::v24Message(quorvelsim::pattern(kEventSize - 3, (uint8_t)number));
}

long memoryKiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t length = std::string(field).size();
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) return std::stol(line.substr(length));
    }
    return -1;
}

// The PBX in a child process: each event goes out once the one before it was acknowledged.
pid_t startPbx(PbxLine& line) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (int i = 0; i < kEvents; i++) {
        if (!line.sendData(event(i))) _exit(1);
        while (line.inFlight()) {
            PbxLine::Frame frame;
            if (!line.readFrame(frame, kReadSeconds)) _exit(2);
        }
        if (currentPool && i % 100 == 0) currentPool->drain();
    }
    _exit(0);
}

void BM_PbxEventBurst(benchmark::State& state) {
    RelayDaemon daemon;
    daemon.set("debugLevel", "0"); // trace logs stay off (their enable keys default to 0)
    CstaClient client;
    if (!daemon.start() || !daemon.connectClient(client)) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    Bytes expected;
    for (int i = 0; i < kEvents; i++) expected += event(i);
    long startKiB = memoryKiB(daemon.process().pid(), "VmRSS:");
    double seconds = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        pid_t pbx = startPbx(daemon.line());
        Bytes got = client.read(expected.size(), kReadSeconds * 10);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        int status = 0;
        waitpid(pbx, &status, 0);
        if (got != expected || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the burst did not arrive whole");
            return;
        }
    }
    state.counters["events_per_s"] = kEvents / seconds;
    state.counters["rss_start_KiB"] = (double)startKiB;
    state.counters["peak_rss_KiB"] = (double)memoryKiB(daemon.process().pid(), "VmHWM:");
    client.close();
    daemon.stop();
}

BENCHMARK(BM_PbxEventBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
