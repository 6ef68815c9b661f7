/*
 * Prints the outcome of a run for a person to read: settings, message figures each way, faults,
 * sessions, anomalies and last the verdict. A run that never got going prints only its settings,
 * its first failure and where the logs are. Otherwise the figures come out whether it passed or
 * not, and evidence follows only a failure. The verdict rests on the list of failures alone, so
 * that list must be complete, with the main reason first, before print is called.
 */
#include "tools/sim/ChaosReport.h"

namespace quorvelsim {

namespace {
// The type behind uint64_t differs between platforms; the cast makes %llu right on each.
unsigned long long u(uint64_t value) {
    return (unsigned long long)value;
}

// One table holds the fault kinds of both sides, and the flag picks whose are printed. Kinds that
// never fell are printed too, with 0.
void printFaults(FILE* out, const char* who, const ChaosFaultCounts& faults, bool client) {
    fprintf(out, "faults by the %s:", who);
    const char* separator = " ";
    for (int f = 0; f < kChaosFaults; f++) {
        if (kChaosFaultKinds[f].client != client) continue;
        fprintf(out, "%s%s %llu", separator, kChaosFaultKinds[f].text, u(faults.of[f]));
        separator = ", ";
    }
    fprintf(out, "\n");
}
}

void ChaosReport::print(FILE* out) const {
    fprintf(out, "seed %llu (PBX and client; repeat with --seed %llu), %llu messages each way, frames %s\n", u(seed),
            u(seed), u(messages), variant.c_str());
    if (!ran) {
        // A report that was never filled in has no failures either, and front() must not be called
        // on an empty list.
        fprintf(out, "FAIL: %s\n", failures.empty() ? "the run did not start" : failures.front().c_str());
        if (!directory.empty()) fprintf(out, "logs in %s\n", directory.c_str());
        return;
    }
    fprintf(out,
            "client -> PBX: written %llu, not taken by the daemon %llu; sent %llu, delivered %llu, reported dropped %llu "
            "(%llu in flight, %llu of them reached the PBX after all); corrupted %llu, duplicated %llu, reordered %llu\n",
            u(toPbx.written), u(toPbx.notTaken), u(toPbx.sent), u(toPbx.delivered), u(toPbx.droppedByDaemon),
            u(toPbx.inFlight), u(toPbx.inFlightArrived), u(toPbx.corrupted), u(toPbx.duplicated), u(toPbx.reordered));
    fprintf(out,
            "PBX -> client: sent %llu, delivered %llu, reported dropped %llu by the daemon and %llu by the PBX (given up "
            "in flight); corrupted %llu, duplicated %llu, reordered %llu; written to the client and lost %llu\n",
            u(toClient.sent), u(toClient.delivered), u(toClient.droppedByDaemon), u(toClient.givenUpByPbx),
            u(toClient.corrupted), u(toClient.duplicated), u(toClient.reordered), u(toClient.lostAfterWrite));
    printFaults(out, "PBX", faults, false);
    printFaults(out, "client", faults, true);
    fprintf(out, "sessions %llu (client connections %llu, refused %llu); restarts of the line:", u(sessions),
            u(connections), u(refusals));
    if (restarts.empty()) fprintf(out, " none");
    const char* separator = " ";
    for (const auto& restart : restarts) {
        // The map is keyed by cause, so the causes come out in alphabetical order, each after its
        // count.
        fprintf(out, "%s%llu %s", separator, u(restart.second), restart.first.c_str());
        separator = ", ";
    }
    fprintf(out, "\n");
    if (storms) fprintf(out, "log storms (WRN0044): %llu summaries of lines the daemon held back\n", u(storms));
    fprintf(out, "what the PBX met that a correct daemon never gives:");
    separator = " ";
    for (int a = 0; a < kChaosAnomalies; a++) {
        // Unlike the faults, anomalies with a zero count are left out; when all are zero the line
        // ends with "nothing".
        if (!pbx.anomalies[a]) continue;
        fprintf(out, "%s%s %llu", separator, kChaosAnomalyNames[a], u(pbx.anomalies[a]));
        separator = ", ";
    }
    fprintf(out, "%s\n", pbx.anomalyTotal() ? "" : " nothing");
    fprintf(out, "the daemon: %s; %.1f s\n", ending.c_str(), seconds);
    if (passed()) {
        fprintf(out, "PASS\n");
        return;
    }
    // The return above took the case without failures, so front() has an element here.
    fprintf(out, "FAIL: %s\n", failures.front().c_str());
    for (size_t i = 1; i < failures.size(); i++) fprintf(out, "  also: %s\n", failures[i].c_str());
    if (!evidence.empty()) fprintf(out, "%s", evidence.c_str());
    if (!directory.empty()) fprintf(out, "logs in %s\n", directory.c_str());
}

} // namespace quorvelsim
