/*
 * Runs one chaos test from the first process to the verdict. It starts the PBX simulator, then the
 * daemon on the simulator's line, and plays the client itself in this process. Each step waits for
 * the one before: the daemon needs the line, and the client needs a ready daemon. A loop then
 * steps the client, reads the simulator's output and polls the daemon's log until the messages are
 * through, a way is stuck or a process ends. Afterwards the session drains, the simulator and the
 * daemon stop in that order, and the accounting compares what all sides recorded.
 */
#include "tools/sim/ChaosRun.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <time.h>
#include <unistd.h>

#include "tools/sim/ChaosAccounting.h"
#include "tools/sim/ChaosClient.h"
#include "tools/sim/ChildProcess.h"
#include "tools/sim/CstaClient.h"
#include "tools/sim/SessionLog.h"

namespace quorvelsim {

namespace {
const double kStartSeconds = 30;    // for the PBX's line and the daemon's readiness (slow under sanitizers)
const double kQuietEnd = 3;         // all sent and nothing moving for this long: what is missing will not come
const double kFinishSeconds = 15;   // for the last session to drain and end
const double kStopSeconds = 30;     // for each process to end on SIGTERM
const double kProgressEvery = 10;   // seconds between progress lines
const size_t kEvidenceLines = 8;    // Sys.log lines shown on each side of the first failure

// The monotonic clock does not jump when the system time is set, so deadlines and stall times
// computed from it hold.
double monotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

// Callback for nftw: a failed remove returns non-zero, which ends the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// Keeps a sliding window of the last lines while reading, so a long log never sits in memory
// whole. A file that cannot be opened gives an empty text.
std::string tail(const std::string& path, size_t lines) {
    std::ifstream file(path);
    std::vector<std::string> kept;
    for (std::string line; std::getline(file, line);) {
        kept.push_back(line);
        if (kept.size() > lines) kept.erase(kept.begin());
    }
    std::string text;
    for (const std::string& line : kept) text += "    " + line + "\n";
    return text;
}

// Lines under a reason, when there are any.
std::string withLines(const std::string& lines) {
    // Moves the line break from the end to the front: "    a\n" becomes "\n    a". The reason then
    // ends without a break, which the report adds when it prints.
    return lines.empty() ? "" : "\n" + lines.substr(0, lines.size() - 1);
}
}

ChaosRun::ChaosRun(const ChaosRunOptions& options) : _options(options) {}

ChaosReport ChaosRun::run() {
    double start = monotonicSeconds();
    ChaosReport report;
    report.seed = _options.seed;
    report.messages = _options.messages;
    report.rates = _options.rates;
    // The same word goes to the simulator's command line and into the daemon's configuration, so
    // both ends of the line use one frame format.
    report.variant = _options.variant == PbxLine::ONE_BYTE_SUM ? "varno720" : "a6";
    std::string dir = _options.directory;
    if (dir.empty()) {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
        char pattern[] = "/tmp/quorvel-chaos.XXXXXX";
        if (!mkdtemp(pattern)) {
            report.failures.push_back("cannot make a temporary directory");
            return report;
        }
        dir = pattern;
    }
    report.directory = dir;
    // Ends a run that could not get going: ran is still false, so the report prints just the
    // reason. The directory is left in place with its logs.
    auto failed = [&](const std::string& why) {
        report.failures.push_back(why);
        report.seconds = monotonicSeconds() - start;
        return report;
    };

    ChildProcess pbx;
    std::vector<std::string> pbxArgs = {_options.pbxsim, "--chaos", std::to_string(_options.seed), "--messages",
                                        std::to_string(_options.messages), "--link", dir + "/ttyPBX",
                                        "--enquiry-interval", "1", "--variant", report.variant};
    for (int f = 0; f < kChaosFaults; f++) {
        // The client's kinds are handed to the client through its options further down; of the
        // PBX's kinds, only rates that differ from the table's default need an argument.
        if (kChaosFaultKinds[f].client || _options.rates.of[f] == kChaosFaultKinds[f].rate) continue;
        char value[64];
        snprintf(value, sizeof(value), "%s=%.9g", kChaosFaultKinds[f].name, _options.rates.of[f]);
        pbxArgs.push_back("--rate");
        pbxArgs.push_back(value);
    }
    std::string error;
    if (!pbx.start(pbxArgs, dir, "", dir + "/pbxsim.log", error)) return failed(error);
    std::string line;
    bool lineUp = false;
    // The first line the simulator prints means that its line is open. The text itself is not
    // used, because the daemon opens the line through the link in the directory. The loop also
    // ends as soon as the simulator does, instead of waiting out the time.
    for (double end = monotonicSeconds() + kStartSeconds; !lineUp && monotonicSeconds() < end && pbx.running();) {
        lineUp = pbx.readLine(line);
        if (!lineUp) usleep(10000);
    }
    if (!lineUp) return failed("the PBX simulator did not open its line: " + pbx.howEnded() + withLines(tail(dir + "/pbxsim.log", 5)));

    int port = CstaClient::freePort();
    {
        // The stream lives in a block of its own so that the file is written out and closed before
        // the daemon starts and reads it. The enquiry interval must stay equal to the one given to
        // the simulator, which times its late acknowledgements by it.
        std::ofstream conf(dir + "/quorvel.conf");
        conf << "# written by quorvel-chaos\n"
             << "serialDevice = " << dir << "/ttyPBX\n"
             << "cstaLinkPort = " << port << "\n"
             << "cstaLinkAddress = 127.0.0.1\n"
             << "logDir = " << dir << "\n"
             << "linkedPbx = " << report.variant << "\n"
             << "enquiryInterval = 1\n"
             << "disconnectDrainSeconds = 1\n"
             << "pbxQueueMax = 10\n"
             << "shutdownDrainSeconds = 1\n"
             << "clientKeepAlive = 0\n"
             << "logFileMaxSize = -1\n"
             << "serialLogEnabled = 0\n"
             << "tcpLogEnabled = 0\n";
    }
    ChildProcess daemon;
    if (!daemon.start({_options.daemon, "-c", dir + "/quorvel.conf"}, dir, dir + "/daemon.out", dir + "/daemon.err", error)) {
        return failed(error);
    }
    SessionLog log(dir + "/Sys.log");
    for (double end = monotonicSeconds() + kStartSeconds; !log.saw("Brumwel ready.") && monotonicSeconds() < end;) {
        if (!daemon.running()) break;
        usleep(10000);
        log.poll();
    }
    // Tested again because the loop also ends on a timeout or when the daemon exits.
    if (!log.saw("Brumwel ready.")) {
        return failed("the daemon did not get ready: " + daemon.howEnded() + withLines(tail(dir + "/daemon.err", 10)));
    }

    report.ran = true;
    ChaosClientOptions clientOptions;
    clientOptions.port = port;
    clientOptions.seed = _options.seed;
    clientOptions.messages = _options.messages;
    clientOptions.rates = _options.rates;
    clientOptions.window = _options.window;
    clientOptions.receiveBuffer = _options.receiveBuffer;
    ChaosClient client(clientOptions);
    ChaosPbxProgress state;
    ChaosPbxFigures figures;
    bool haveFigures = false;
    uint64_t seenToPbx = 0, seenToClient = 0;
    double movedToPbx = monotonicSeconds(), movedToClient = movedToPbx, lastReport = movedToPbx;
    std::string stopReason;
    for (;;) {
        client.step(0.005, state.toPbxHighest);
        while (pbx.readLine(line)) {
            // Progress is tried first, and a line that is neither kind is ignored. Since a
            // progress parse refuses other lines untouched, state keeps the last position
            // reported.
            if (!state.parse(line) && figures.parse(line)) haveFigures = true;
        }
        for (const std::string& name : log.poll()) client.confirm(name);
        double t = monotonicSeconds();
        // Each way has its own time of last movement, renewed only when its count of delivered
        // messages changes, so traffic one way cannot hide a standstill in the other.
        if (state.toPbxDelivered != seenToPbx) {
            seenToPbx = state.toPbxDelivered;
            movedToPbx = t;
        }
        if (client.ledger().delivered() != seenToClient) {
            seenToClient = client.ledger().delivered();
            movedToClient = t;
        }
        if (!daemon.running()) {
            stopReason = "the daemon ended during the run: " + daemon.howEnded();
            break;
        }
        if (!pbx.running()) {
            stopReason = "the PBX simulator ended during the run: " + pbx.howEnded();
            break;
        }
        bool allSent = client.writtenAll() && state.toClientDone;
        // Compares highest numbers, not counts, so a gap does not hold up the end: with 1000
        // written, 997 delivered and number 1000 among them, this way is done. If the last message
        // itself is lost, the quiet time ends the loop instead. Whether a gap is allowed is left
        // to the accounting.
        bool allIn = state.toPbxHighest >= client.written() && client.ledger().highest() >= state.toClientSent;
        double quiet = t - std::max(movedToPbx, movedToClient);
        if (allSent && (allIn || quiet > kQuietEnd)) break;
        // A way with messages on it that moves nothing for so long is stuck, whatever the other does.
        bool toPbxWaits = !client.writtenAll() || state.toPbxHighest < client.written();
        bool toClientWaits = !state.toClientDone || client.ledger().highest() < state.toClientSent;
        // A way counts as stuck only while it still has messages to bring; a finished one may
        // stand still. When both are stuck, the client's way is the one named.
        const char* stuck = toPbxWaits && t - movedToPbx > _options.stallSeconds          ? "client to the PBX"
                            : toClientWaits && t - movedToClient > _options.stallSeconds ? "PBX to the client"
                                                                                         : nullptr;
        if (stuck) {
            stopReason = std::string("stuck: no message from ") + stuck + " for " +
                         std::to_string((int)_options.stallSeconds) + " s (client to PBX " + std::to_string(seenToPbx) +
                         " delivered, PBX to client " + std::to_string(seenToClient) + ")";
            break;
        }
        if (_options.progress && t - lastReport >= kProgressEvery) {
            lastReport = t;
            fprintf(_options.progress, "%6.0f s: client -> PBX %llu of %llu, PBX -> client %llu of %llu, sessions %llu\n",
                    t - start, (unsigned long long)seenToPbx, (unsigned long long)_options.messages,
                    (unsigned long long)seenToClient, (unsigned long long)_options.messages,
                    (unsigned long long)state.sessions);
            fflush(_options.progress);
        }
    }

    // The end: the client leaves in order, the daemon drains and ends the session, then both stop.
    client.finish(kFinishSeconds);
    // Waits until every session in the log has ended, while the PBX still runs to take what the
    // daemon drains. With no session open it ends at the first pass, and after the time limit the
    // run goes on regardless.
    for (double end = monotonicSeconds() + kFinishSeconds; monotonicSeconds() < end;) {
        log.poll();
        bool open = false;
        for (const DaemonSession& session : log.sessions()) open = open || !session.ended;
        if (!open) break;
        usleep(20000);
    }
    pbx.signal(SIGTERM);
    pbx.waitExit(kStopSeconds);
    // The simulator prints its figures as it stops, so its output has to be read once more after
    // it has exited.
    while (pbx.readLine(line)) {
        if (figures.parse(line)) haveFigures = true;
    }
    daemon.signal(SIGTERM);
    // SIGKILL is sent only when the daemon has not ended in time after SIGTERM; the second wait
    // then collects its end.
    if (!daemon.waitExit(kStopSeconds)) daemon.signal(SIGKILL);
    daemon.waitExit(5);
    // Picks up the lines the daemon logged while it was stopping, so that the accounting works
    // from the whole log.
    log.poll();
    report.ending = daemon.howEnded();

    // The order of these checks matters, as the report shows the first failure as the verdict:
    // what stopped the loop comes before what the accounting finds.
    if (!stopReason.empty()) report.failures.push_back(stopReason);
    if (!haveFigures) report.failures.push_back("the PBX simulator gave no figures: " + pbx.howEnded());
    if (!daemon.endedWell()) report.failures.push_back("the daemon did not end with status 0 on SIGTERM: " + report.ending);
    ChaosAccounting accounting(figures, client.books(), log);
    for (const std::string& why : accounting.failures()) report.failures.push_back(why);
    // This one is the simulator's own failure and not the daemon's, so it gets a reason of its
    // own.
    if (figures.anomalies[ANOMALY_SHADOW]) report.failures.push_back("the PBX's own codec read its bytes otherwise than meant");
    report.toPbx = accounting.toPbx();
    report.toClient = accounting.toClient();
    report.pbx = figures;
    report.faults = figures.faults;
    // The simulator's figures know only the faults it injected itself; the client's kinds are
    // counted in this process and are put in their places here.
    for (int f = 0; f < kChaosFaults; f++) {
        if (kChaosFaultKinds[f].client) report.faults.of[f] = client.faults().of[f];
    }
    report.connections = client.books().connections.size();
    report.sessions = log.sessions().size();
    report.refusals = log.refusals();
    report.storms = log.storms();
    for (const DaemonRestart& restart : log.restarts()) report.restarts[restart.cause]++;
    report.seconds = monotonicSeconds() - start;
    if (!report.passed()) {
        size_t at = accounting.firstFailureLine();
        // The value (size_t)-1 means that the accounting points at no line. Then, and whenever the
        // loop was stopped for a reason, the end of the log is shown.
        if (!stopReason.empty() || at == (size_t)-1) at = log.lines().empty() ? 0 : log.lines().size() - 1;
        report.evidence = "Sys.log around it:\n" + log.excerpt(at > kEvidenceLines ? at - kEvidenceLines : 0, at + kEvidenceLines) +
                          "the PBX's last lines:\n" + tail(dir + "/pbxsim.log", 12);
    } else if (!_options.keep && _options.directory.empty()) {
        // Only a directory made here is removed, and only after a pass without the keep option.
        // FTW_DEPTH visits the contents before the directory, which must be empty to be removed,
        // and FTW_PHYS takes a symbolic link as itself, not as its target.
        nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        // Cleared so that the report does not name a directory that is gone.
        report.directory.clear();
    }
    return report;
}

} // namespace quorvelsim
