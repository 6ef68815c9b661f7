// quorvel-chaos: the daemon between a PBX and a client that inject seeded faults, and the proof that
// every message each way arrived once, intact and in order, or was dropped where the daemon said so.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <time.h>
#include <unistd.h>

#include "config/FCheckedNumber.h"
#include "tools/sim/ChaosRandom.h"
#include "tools/sim/ChaosRun.h"
#include "tools/sim/ToolOptions.h"

using namespace quorvelsim;

namespace {

// Passed to misuse() as a callback as well as called for --help, so its signature must stay as it
// is. The two %s take the program name and the rate table in that order.
void usage(FILE* out, const char* program) {
    fprintf(out,
            "Usage: %s [options]\n"
            "\n"
            "Runs the daemon (quorvel) on a pseudo-terminal between quorvel-pbxsim --chaos and a client of\n"
            "its own, both sending numbered messages and injecting faults drawn from one seed, and checks\n"
            "that every message each way arrived once, intact and in order, or was dropped at a restart or\n"
            "disconnect that the daemon logged and counted, and that the link never stays stuck.\n"
            "\n"
            "  -s, --seed N          the seed of every draw (default: a new one, printed)\n"
            "  -n, --messages N      messages each way (default 100000)\n"
            "  -v, --variant NAME    frame format: varno720 (default) or a6\n"
            "  -r, --rate KIND=P     a fault falls on one in every 1/P chances, at a place drawn from the\n"
            "                        seed (repeatable; 0 switches it off); KIND, default P and chances:\n"
            "%s"
            "  -w, --window N        client messages ahead of what the PBX has had (default 32)\n"
            "  --receive-buffer BYTES  the client's socket receive buffer (default: the system's); a small\n"
            "                        one fills while the client pauses, so that the daemon holds output\n"
            "                        unsent when a restart closes the connection\n"
            "  --stall SECONDS       nothing delivered either way for this long counts as stuck (default 30)\n"
            "  -d, --dir DIR         configuration and logs there (default: a temporary directory, removed\n"
            "                        after a run that passed)\n"
            "  -k, --keep            keep the temporary directory\n"
            "  --daemon PATH         the daemon (default: quorvel beside this program)\n"
            "  --pbxsim PATH         the PBX simulator (default: quorvel-pbxsim beside this program)\n"
            "  -q, --quiet           no progress lines\n"
            "  -h, --help            this text\n"
            "\n"
            "The daemon runs with enquiryInterval = 1, disconnectDrainSeconds = 1 and pbxQueueMax = 10.\n"
            "The last lines give, each way, the messages sent, delivered, reported dropped, corrupted,\n"
            "duplicated and reordered, the faults injected by kind, the seed, and PASS or FAIL with the\n"
            "reason and the log lines around the first failure.\n"
            "\n"
            "Exit status: 0 passed; 1 failed (or could not run); 2 the command line is wrong.\n",
            program, chaosRateTable(true, 4, 18).c_str());
}

// The bounds are 0 or 1 up to the whole 64-bit range, so a caller that stores the number in a
// narrower type must check its own upper limit, as --receive-buffer does.
bool parseNumber(const char* text, uint64_t& value, bool zeroAllowed) {
    return parseCheckedUnsigned(text, zeroAllowed ? 0 : 1, UINT64_MAX, &value);
}

// The directory of this executable, with a "/" at the end; empty when unknown.
std::string ownDirectory() {
    // readlink() writes no terminating zero, so the string below is built from the returned
    // length.
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "";
    std::string text(path, (size_t)n);
    // The slash is kept: "/opt/bin/quorvel-chaos" gives "/opt/bin/". Without a slash, rfind()
    // gives npos, and adding 1 wraps it to 0, which leaves an empty string.
    return text.substr(0, text.rfind('/') + 1);
}

// Numbering starts above every character code, so these long-only options cannot collide with the
// letters of the short ones in the switch.
enum LongOption { OPT_STALL = 1000, OPT_DAEMON, OPT_PBXSIM, OPT_RECEIVE_BUFFER };

// Each last field must match a case in main(), and the letters must also stand in its short option
// string. The zero entry ends the table for getopt_long() and for optionName().
const struct option kOptions[] = {
    {"seed", required_argument, nullptr, 's'},   {"messages", required_argument, nullptr, 'n'},
    {"variant", required_argument, nullptr, 'v'}, {"rate", required_argument, nullptr, 'r'},
    {"window", required_argument, nullptr, 'w'},  {"stall", required_argument, nullptr, OPT_STALL},
    {"dir", required_argument, nullptr, 'd'},     {"keep", no_argument, nullptr, 'k'},
    {"daemon", required_argument, nullptr, OPT_DAEMON}, {"pbxsim", required_argument, nullptr, OPT_PBXSIM},
    {"receive-buffer", required_argument, nullptr, OPT_RECEIVE_BUFFER},
    {"quiet", no_argument, nullptr, 'q'},         {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// "--seed" for the option's value in the table.
std::string optionName(int option) {
    for (const struct option* entry = kOptions; entry->name; entry++) {
        if (entry->val == option) return std::string("--") + entry->name;
    }
    return "?";
}

} // namespace

int main(int argc, char** argv) {
    const char* program = argv[0];
    ChaosRunOptions options;
    // Time and process id together let runs started within the same second draw different seeds.
    // The remainder keeps the default to nine digits at most; --seed replaces it and may be any
    // 64-bit number.
    options.seed = ChaosRandom::mix((uint64_t)time(nullptr), (uint64_t)getpid()) % 1000000000;
    // Progress goes to standard error, which leaves standard output to the seed line and the
    // report.
    options.progress = stderr;
    std::string here = ownDirectory();
    options.daemon = here + "quorvel";
    options.pbxsim = here + "quorvel-pbxsim";
    opterr = 0;
    int option;
    // The leading colon makes getopt_long() return ':' for a missing argument and '?' for an
    // unknown option. Both reach the default case, where optionProblem() words the message that
    // opterr = 0 keeps getopt from printing.
    while ((option = getopt_long(argc, argv, ":s:n:v:r:w:d:kqh", kOptions, nullptr)) != -1) {
        bool valid = true;
        uint64_t value = 0;
        std::string error;
        switch (option) {
        case 's': valid = parseNumber(optarg, options.seed, true); break;
        case 'n': valid = parseNumber(optarg, options.messages, false); break;
        case 'v':
            if (strcmp(optarg, "varno720") == 0) options.variant = PbxLine::ONE_BYTE_SUM;
            else if (strcmp(optarg, "a6") == 0) options.variant = PbxLine::TWO_BYTE_SUM;
            else valid = false;
            break;
        case 'r': valid = options.rates.set(optarg, error); break;
        case 'w': valid = parseNumber(optarg, options.window, false); break;
        case OPT_STALL:
            valid = parseNumber(optarg, value, false);
            // Stored even when parsing failed; the check after the switch returns before the
            // options are used.
            options.stallSeconds = (double)value;
            break;
        case OPT_RECEIVE_BUFFER:
            // The limit of 67108864 bytes keeps the cast to int below from overflowing for an
            // accepted value.
            valid = parseNumber(optarg, value, false) && value <= (1 << 26);
            options.receiveBuffer = (int)value;
            break;
        case 'd': options.directory = optarg; break;
        case 'k': options.keep = true; break;
        case OPT_DAEMON: options.daemon = optarg; break;
        case OPT_PBXSIM: options.pbxsim = optarg; break;
        case 'q': options.progress = nullptr; break;
        case 'h': usage(stdout, program); return 0;
        default: return misuse(program, optionProblem(option, argv), usage);
        }
        // Only options that require an argument can clear the flag, so optarg is never null here.
        if (!valid) return misuse(program, "invalid value for " + optionName(option) + ": " + optarg, usage);
    }
    // getopt_long() moves plain words behind the options, so a stray word is caught here wherever
    // it stood on the command line.
    if (optind < argc) return misuse(program, std::string("unexpected argument: ") + argv[optind], usage);
    // Writing to a connection or pipe whose other end has closed then fails with EPIPE instead of
    // killing this process in the middle of a run.
    signal(SIGPIPE, SIG_IGN);
    printf("quorvel-chaos: seed %llu, %llu messages each way\n", (unsigned long long)options.seed,
           (unsigned long long)options.messages);
    // Standard output is buffered in full when it goes to a file or pipe; flushing now shows the
    // seed, needed to repeat the run with --seed, even if the run never finishes.
    fflush(stdout);
    ChaosReport report = ChaosRun(options).run();
    report.print(stdout);
    return report.passed() ? 0 : kExitFailure;
}
