// quorvel-pbxsim: a PBX on a pseudo-terminal, for trying and testing the daemon without a PBX.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <grp.h>
#include <string>

#include "config/FCheckedNumber.h"
#include "tools/pbxsim/ChaosMode.h"
#include "tools/pbxsim/PbxSimulator.h"
#include "tools/pbxsim/Recording.h"
#include "tools/sim/ToolOptions.h"

using namespace quorvelsim;

namespace {

// The one link between the signal handler and the main flow: serve() and runChaosMode() get it by
// reference, and main reads it afterwards to tell a requested stop from a lost line. The type is
// the one a handler may portably write, and volatile forces a fresh read on each test.
volatile sig_atomic_t stopRequested = 0; // set by SIGINT, SIGTERM and SIGHUP

// Sets the flag and nothing more, since little else may be done inside a signal handler. Logging
// and cleanup happen in the normal flow once the serving loop has seen the flag.
void requestStop(int) {
    stopRequested = 1;
}

// Also handed to misuse() as a function, so its parameters must stay as that call expects. Being a
// printf format, the text needs any literal percent sign doubled.
void usage(FILE* out, const char* program) {
    // The arguments follow the order of the %s marks: program name, fault table, then the program
    // name twice for the examples. A new mark in the middle shifts all that come after it.
    fprintf(out,
            "Usage: %s [options]\n"
            "\n"
            "Plays a PBX on a pseudo-terminal for the quorvel daemon: configure the daemon's serialDevice\n"
            "with the path this program prints (or with --link). It speaks the V.24 link procedure as a\n"
            "PBX does: every correct data frame is acknowledged at once, ACK0 and ACK1 alternating from\n"
            "ACK0 (each setup frame of the daemon begins the alternation anew); a frame with a wrong\n"
            "checksum is answered with NAK; an ENQ with the last acknowledgement; a NAK or a wrong\n"
            "acknowledgement makes it send its frame again, and a frame of its own left unacknowledged\n"
            "is asked after with ENQ (--ack-timeout). It sends one frame at a time.\n"
            "\n"
            "Answers:\n"
            "  -r, --record FILE     answer from a recording in the daemon's record.txt format: the Nth\n"
            "                        request of a session gets the \"U \" lines that follow the Nth \"D \"\n"
            "                        line, whatever the request holds; when the recording is used up it\n"
            "                        starts again from its first exchange. Each new session (the daemon\n"
            "                        opens the line for each client) starts at the first exchange.\n"
            "                        A \"U \" line holding a LAN message of more than 247 bytes of payload\n"
            "                        goes out as V.24 fragments; any other line goes out as it is.\n"
            "  -e, --echo            answer each request with its own bytes\n"
            "                        (neither: acknowledge only, answer nothing)\n"
            "\n"
            "Line:\n"
            "  --variant NAME        frame format: varno720 (one-byte checksum, the daemon's default\n"
            "                        linkedPbx) or a6 (two-byte checksum; linkedPbx = anything else)\n"
            "  -l, --link PATH       keep a symbolic link PATH to the line, also across a new line\n"
            "                        after a hang-up: configure serialDevice = PATH\n"
            "  -d, --device-file FILE  write the device path to configure (PATH of --link, or the\n"
            "                        pseudo-terminal) into FILE; removed at the end\n"
            "  --group GROUP         give the pseudo-terminal (each new one too) this group, a name or\n"
            "                        a number: a daemon running as another user, say in dialout\n"
            "  --mode MODE           give it these octal permissions, for example 0660\n"
            "  --ack-timeout SECONDS seconds before asking with ENQ for an acknowledgement (default 3)\n"
            "\n"
            "Faults (received frames are the daemon's data frames, setup frames included, numbered from\n"
            "1 as the log shows them; sent frames are the simulator's data frames, numbered from 1):\n"
            "  --withhold-ack N      do not acknowledge received frame N, nor answer it: the daemon asks\n"
            "                        with ENQ after 20 seconds and sends it again\n"
            "  --corrupt N           send frame N with a wrong checksum: the daemon answers NAK, and the\n"
            "                        frame goes again intact\n"
            "  --garbage TEXT|N      send TEXT (or N bytes 0xff when it is a number) once, after received\n"
            "                        frame --garbage-after N (default 1): the daemon discards it, with\n"
            "                        whatever it buffered\n"
            "  --hangup-after N      hang up after received frame N (the daemon loses the line and drops\n"
            "                        its client), then open a new line (see --link)\n"
            "\n"
            "Chaos (for quorvel-chaos, which checks what arrives; excludes answers and the faults above):\n"
            "  --chaos SEED          send numbered messages (5 to 4000 bytes; longer than 247 as V.24\n"
            "                        fragments) and check every client message (numbered, intact, in\n"
            "                        order, once), with faults drawn from SEED, keeping to the link\n"
            "                        procedure; one line per fault and event on standard error, progress\n"
            "                        lines and, when stopped, a line of figures on standard output\n"
            "  --messages N          messages to send (default 1000)\n"
            "  --enquiry-interval S  the daemon's enquiryInterval in seconds (default 20): late\n"
            "                        acknowledgements come later than that\n"
            "  --rate KIND=P         a fault falls on one in every 1/P chances, at a place drawn from the\n"
            "                        seed (repeatable; 0 switches it off); KIND, default P and chances:\n"
            "%s"
            "\n"
            "  -h, --help            this text\n"
            "\n"
            "The slave's path goes to standard output (again after each new line); one line per frame\n"
            "goes to standard error: \"<-\" from the daemon, \"->\" to it. SIGINT or SIGTERM end it cleanly.\n"
            "\n"
            "Exit status: 0 ended by SIGINT or SIGTERM; 1 the recording could not be read or the line\n"
            "could not be opened or was lost; 2 the command line is wrong.\n"
            "\n"
            "Example:\n"
            "  %s --record tools/pbxsim/sample-record.txt --link /tmp/ttyPBX\n"
            "  (and serialDevice = /tmp/ttyPBX in the daemon's configuration)\n"
            "  %s --echo --group dialout --mode 0660 --link /run/quorvel-sim/ttyPBX\n"
            "  (for the service, which runs as the user quorvel in the group dialout)\n",
            program, chaosRateTable(false, 6, 15).c_str(), program, program);
}

// A whole number from 1 up, or false.
bool parseCount(const char* text, uint64_t& value) {
    // 0 is refused because the fault options use it for "none" or "never"; leaving the option out
    // is the way to say that.
    return parseCheckedUnsigned(text, 1, UINT64_MAX, &value);
}

bool parseSeconds(const char* text, double& value) {
    char* end = nullptr;
    double number = strtod(text, &end);
    // The test is written !(number > 0) so that NaN, which compares false with everything, is
    // refused along with 0 and negatives; infinity falls to the upper limit. "2.5" passes, "2.5s"
    // stops at the s and fails, and an empty text is caught by end == text.
    if (!end || *end || end == text || !(number > 0) || number > 3600) return false;
    value = number;
    return true;
}

// A group name, or a group number.
bool parseGroup(const char* text, long& value) {
    uint64_t number = 0;
    // A number is tried before a name, so a group whose name is all digits can be given only by
    // its number. The largest 32-bit value is kept out because chown takes it, as (gid_t)-1, to
    // mean "leave the group alone".
    if (parseCheckedUnsigned(text, 0, UINT32_MAX - 1, &number)) {
        value = (long)number;
        return true;
    }
    // getgrnam returns storage that a later call may overwrite, so the number is copied out at
    // once and the entry is not kept.
    struct group* entry = *text ? getgrnam(text) : nullptr;
    if (!entry) return false;
    value = (long)entry->gr_gid;
    return true;
}

// Permission bits in octal, 0 to 07777.
bool parseMode(const char* text, long& value) {
    char* end = nullptr;
    long number = strtol(text, &end, 8);
    // strtol would accept leading blanks and a sign; requiring an octal digit in front rules these
    // out, so the result can't be negative and be mistaken for the -1 of "not given". "0660" gives
    // 432 decimal, "0680" stops at the 8 and fails, and an overflowing number comes back as
    // LONG_MAX, above the limit.
    if (!end || *end || end == text || text[0] < '0' || text[0] > '7' || number > 07777) return false;
    value = number;
    return true;
}

// "--garbage 12" means twelve bytes of 0xff; any other text is sent as its own bytes.
Bytes garbageBytes(const char* text) {
    uint64_t count = 0;
    // Numbers outside 1 to 65536 fall through and are sent as text: "70000" goes out as its five
    // digits and "0" as one character. The limit keeps a mistyped count from allocating a huge
    // buffer.
    if (parseCount(text, count) && count <= 65536) return Bytes((size_t)count, '\xff');
    return Bytes(text);
}

// Values start above the range of a character, so they can't collide with the short option letters
// or with the '?' and ':' that getopt_long returns for errors.
enum LongOption {
    OPT_WITHHOLD_ACK = 1000,
    OPT_CORRUPT,
    OPT_GARBAGE,
    OPT_GARBAGE_AFTER,
    OPT_HANGUP_AFTER,
    OPT_ACK_TIMEOUT,
    OPT_CHAOS,
    OPT_MESSAGES,
    OPT_ENQUIRY_INTERVAL,
    OPT_RATE,
    OPT_VARIANT,
    OPT_GROUP,
    OPT_MODE,
};

// An entry with a letter as its value returns the same code as the short option, so both spellings
// share one case in parseOptions. A letter added here also needs its place in the short option
// string there. The all-zero entry must stay last: getopt_long and optionName both stop at it.
const struct option kOptions[] = {
    {"record", required_argument, nullptr, 'r'},
    {"echo", no_argument, nullptr, 'e'},
    {"variant", required_argument, nullptr, OPT_VARIANT},
    {"link", required_argument, nullptr, 'l'},
    {"device-file", required_argument, nullptr, 'd'},
    {"group", required_argument, nullptr, OPT_GROUP},
    {"mode", required_argument, nullptr, OPT_MODE},
    {"withhold-ack", required_argument, nullptr, OPT_WITHHOLD_ACK},
    {"corrupt", required_argument, nullptr, OPT_CORRUPT},
    {"garbage", required_argument, nullptr, OPT_GARBAGE},
    {"garbage-after", required_argument, nullptr, OPT_GARBAGE_AFTER},
    {"hangup-after", required_argument, nullptr, OPT_HANGUP_AFTER},
    {"ack-timeout", required_argument, nullptr, OPT_ACK_TIMEOUT},
    {"chaos", required_argument, nullptr, OPT_CHAOS},
    {"messages", required_argument, nullptr, OPT_MESSAGES},
    {"enquiry-interval", required_argument, nullptr, OPT_ENQUIRY_INTERVAL},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// "--variant" for the option's value in the table.
std::string optionName(int option) {
    // Searches by value, so a message can name the option from the code alone: 1000 gives
    // "--withhold-ack".
    for (const struct option* entry = kOptions; entry->name; entry++) {
        if (entry->val == option) return std::string("--") + entry->name;
    }
    return "?";
}

// A seed: any whole number, 0 included.
bool parseSeed(const char* text, uint64_t& value) {
    // Unlike parseCount, 0 is accepted here, which is why a seed can't double as the sign that the
    // chaos mode is on.
    return parseCheckedUnsigned(text, 0, UINT64_MAX, &value);
}

// What the chaos mode was given besides the simulator's options.
struct ChaosSettings {
    bool on = false;           // --chaos was given
    // Only noted while parsing and judged after the last option, so --messages may stand before
    // --chaos.
    bool chaosOnly = false;    // an option that only the chaos mode takes was given
    ChaosPbxOptions options;   // the chaos PBX's own options
};

// "noise=0.01" for a fault kind of the PBX; false for anything else.
bool setPbxRate(ChaosRates& rates, const std::string& assignment) {
    std::string error;
    // Without an "=" find returns npos and substr takes the whole text as the name; rates.set then
    // has the last word on the assignment.
    ChaosFault fault = chaosFaultNamed(assignment.substr(0, assignment.find('=')));
    // The order of the tests matters: kChaosFaults is the answer for an unknown name and must be
    // ruled out before it serves as an index into the table. Kinds marked as client faults are
    // refused too. The error text is dropped because the caller words its own message.
    return fault != kChaosFaults && !kChaosFaultKinds[fault].client && rates.set(assignment, error);
}

// Who may open the pseudo-terminal besides its owner.
struct SlaveAccess {
    // 0 is a valid group and a valid mode, so "not given" needs a value of its own.
    long group = -1; // --group as a number; -1 not given
    long mode = -1;  // --mode; -1 not given
};

// Fills the options; -1 to go on, otherwise the exit status (after the message).
int parseOptions(int argc, char** argv, SimulatorOptions& options, std::string& recordPath, ChaosSettings& chaos,
                 SlaveAccess& access) {
    const char* program = argv[0];
    opterr = 0; // the conventions' own messages instead of getopt's
    int option;
    // The leading colon makes getopt_long return ':' for a missing argument and '?' for an unknown
    // option; both land in the default case, where optionProblem words the message.
    while ((option = getopt_long(argc, argv, ":r:el:d:h", kOptions, nullptr)) != -1) {
        bool valid = true;
        switch (option) {
        case 'r': recordPath = optarg; break;
        case 'e': options.mode = ANSWER_ECHO; break;
        case OPT_VARIANT:
            if (strcmp(optarg, "varno720") == 0) options.variant = PbxLine::ONE_BYTE_SUM;
            else if (strcmp(optarg, "a6") == 0) options.variant = PbxLine::TWO_BYTE_SUM;
            else valid = false;
            break;
        case 'l': options.linkPath = optarg; break;
        case 'd': options.deviceFile = optarg; break;
        case OPT_GROUP: valid = parseGroup(optarg, access.group); break;
        case OPT_MODE: valid = parseMode(optarg, access.mode); break;
        case OPT_WITHHOLD_ACK: valid = parseCount(optarg, options.withholdAck); break;
        case OPT_CORRUPT: valid = parseCount(optarg, options.corrupt); break;
        case OPT_GARBAGE:
            options.garbage = garbageBytes(optarg);
            // Empty garbage means "none" in the options, so an empty text is refused instead of
            // silently switching the fault off.
            valid = !options.garbage.empty();
            break;
        case OPT_GARBAGE_AFTER: valid = parseCount(optarg, options.garbageAfter); break;
        case OPT_HANGUP_AFTER: valid = parseCount(optarg, options.hangupAfter); break;
        case OPT_ACK_TIMEOUT: valid = parseSeconds(optarg, options.ackTimeout); break;
        case OPT_CHAOS:
            chaos.on = true;
            valid = parseSeed(optarg, chaos.options.seed);
            break;
        case OPT_MESSAGES:
            chaos.chaosOnly = true;
            valid = parseCount(optarg, chaos.options.messages);
            break;
        case OPT_ENQUIRY_INTERVAL:
            chaos.chaosOnly = true;
            valid = parseSeconds(optarg, chaos.options.enquiryInterval);
            break;
        case OPT_RATE:
            chaos.chaosOnly = true;
            valid = setPbxRate(chaos.options.rates, optarg);
            break;
        // Help ends parsing at once: options after it are not looked at, while a wrong one before
        // it has already ended with its own message.
        case 'h': usage(stdout, program); return 0;
        default: return misuse(program, optionProblem(option, argv), usage);
        }
        // optarg is set whenever this is reached, as only options with a required argument can
        // clear valid.
        if (!valid) return misuse(program, "invalid value for " + optionName(option) + ": " + optarg, usage);
    }
    if (optind < argc) return misuse(program, std::string("unexpected argument: ") + argv[optind], usage);
    if (!recordPath.empty() && options.mode == ANSWER_ECHO) {
        return misuse(program, "--record and --echo exclude each other", usage);
    }
    // The mode is chosen after the exclusion check, not in the loop; set there, it could overwrite
    // the echo mode or be overwritten by it, and the conflict would go unnoticed.
    if (!recordPath.empty()) options.mode = ANSWER_RECORDING;
    if (chaos.chaosOnly && !chaos.on) return misuse(program, "--messages, --enquiry-interval and --rate need --chaos", usage);
    // garbageAfter is left out because it has a default of 1 and so can't show whether a fault was
    // asked for.
    bool fixedFaults = options.withholdAck || options.corrupt || !options.garbage.empty() || options.hangupAfter;
    if (chaos.on && (options.mode != ANSWER_NOTHING || fixedFaults)) {
        return misuse(program, "--chaos excludes --record, --echo and the numbered faults", usage);
    }
    return -1;
}

// The recording's text is left open at the end, for main to add the path and the number of
// exchanges.
const char* modeText(const SimulatorOptions& options) {
    switch (options.mode) {
    case ANSWER_NOTHING: return "acknowledging only";
    case ANSWER_ECHO: return "echoing each request";
    case ANSWER_RECORDING: return "answering from";
    }
    return "";
}

} // namespace

int main(int argc, char** argv) {
    SimulatorOptions options;
    std::string recordPath;
    ChaosSettings chaos;
    SlaveAccess access;
    int status = parseOptions(argc, argv, options, recordPath, chaos, access);
    // Help returns 0, so the test has to include it; only -1 goes on.
    if (status >= 0) return status;
    // Set on the class, not on one line, and before either mode opens anything, so it is in force
    // for the first pseudo-terminal.
    PbxLine::setSlaveAccess(access.group, access.mode);

    // Declared before the simulator, which borrows it: locals are destroyed in reverse order, so
    // the recording outlives its user. In the other modes it stays empty.
    Recording recording;
    if (options.mode == ANSWER_RECORDING) {
        std::string error;
        // Loading comes before the line is opened, so an unreadable recording ends the program
        // before any device or link is made.
        if (!recording.load(recordPath, error)) return failure(argv[0], error);
    }

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = requestStop; // no SA_RESTART: a wait returns at once
    sigemptyset(&action.sa_mask);
    // Installed before the line is opened: from here on a signal sets the flag instead of killing
    // the process, so main can return normally and destructors run.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // With the signal ignored, a write to a closed pipe fails with EPIPE instead of ending the
    // program.
    signal(SIGPIPE, SIG_IGN); // standard output may be a pipe that a script has closed

    // The chaos mode opens a line of its own, so it branches off before the simulator exists. An
    // option that both modes share must be copied here by hand, or the chaos mode runs with its
    // own default.
    if (chaos.on) {
        chaos.options.variant = options.variant;
        chaos.options.linkPath = options.linkPath;
        chaos.options.deviceFile = options.deviceFile;
        chaos.options.ackTimeout = options.ackTimeout;
        return runChaosMode(argv[0], chaos.options, stopRequested);
    }

    PbxSimulator simulator(options, options.mode == ANSWER_RECORDING ? &recording : nullptr, stderr);
    std::string error;
    if (!simulator.open(error)) return failure(argv[0], error);
    if (options.mode == ANSWER_RECORDING) {
        simulator.log("frames %s, %s %s (%zu exchanges)",
                options.variant == PbxLine::ONE_BYTE_SUM ? "varno720" : "a6", modeText(options),
                recording.path().c_str(), recording.exchanges().size());
        // Such answers are reported, not refused: a recording that begins in the middle of a
        // session can still be used from its first request on.
        if (recording.answersBeforeFirstRequest()) {
            simulator.log("%zu \"U \" lines before the first \"D \" line are not used",
                    recording.answersBeforeFirstRequest());
        }
    } else {
        simulator.log("frames %s, %s", options.variant == PbxLine::ONE_BYTE_SUM ? "varno720" : "a6",
                modeText(options));
    }
    simulator.serve(stopRequested);
    // Both conditions count: a line that is gone without a stop request means failure, while a
    // stop request gives status 0 even if the line was lost as well.
    if (!simulator.isOpen() && !stopRequested) return 1;
    simulator.log("stopped");
    return 0;
}
