// What naming the CSTA costs per relayed message: the walk of one message, and all the relay does
// with it besides passing it on (walk, count, match the answer to its invoke) with the trace off.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "csta/CstaSummary.h"
#include "csta/CstaWalker.h"
#include "relay/CstaObserver.h"

namespace {

// The example messages of the code tables, by what they are.
const struct {
    const char* name; // as the benchmark's argument label shows it
    const char* hex;  // the ROSE APDU
} kMessages[] = {
    {"monitorStart", "a10f020101020147300730058003323031"},
    {"monitorStartResult", "a210020101300b0201473006550400000001"},
    {"delivered", "a145020105020115303d550400000001a035a4336b0f300d8002002aa10730058003323031630730058003323031610730"
                  "058003313030620730058003323031640287000a0116"},
    {"makeCall", "a11602010202010a300e3005800332303130058003313030"},
    {"returnError", "a30b020102020101a0030a010c"},
    {"reject", "a406020103800101"},
};

std::vector<uint8_t> bytesOf(const char* hex) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) bytes.push_back((uint8_t)std::stoi(std::string(hex + i, 2), nullptr, 16));
    return bytes;
}

void BM_WalkMessage(benchmark::State& state) {
    const auto& message = kMessages[state.range(0)];
    std::vector<uint8_t> payload = bytesOf(message.hex);
    for (auto _ : state) benchmark::DoNotOptimize(csta::CstaWalker::walk(payload.data(), payload.size()));
    state.SetLabel(message.name);
}
BENCHMARK(BM_WalkMessage)->DenseRange(0, sizeof(kMessages) / sizeof(kMessages[0]) - 1);

// A monitor's round: monitorStart, its result and an event report, as they reach the observer in
// LAN form; time per message.
void BM_ObserveMessageTraceOff(benchmark::State& state) {
    CstaObserver observer(nullptr);
    std::vector<std::vector<uint8_t>> round;
    for (size_t i : {0, 1, 2}) round.push_back(CstaObserver::lanFormOf(bytesOf(kMessages[i].hex)));
    const bool toClient[] = {false, true, true};
    for (auto _ : state) {
        for (size_t i = 0; i < round.size(); i++) observer.messageRelayed(toClient[i], round[i].data(), round[i].size());
    }
    state.SetItemsProcessed(state.iterations() * (int64_t)round.size());
}
BENCHMARK(BM_ObserveMessageTraceOff);

} // namespace
