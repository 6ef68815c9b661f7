// Chaos: the daemon between a PBX and a client that inject seeded faults. What the two send each
// other arrives once, intact and in order, or is dropped where the daemon logged and counted it; no
// fault leaves the link stuck. First the check itself, on made-up books, is shown to catch every way
// of losing a message (after the pieces it is made of); then the simulator's chaos mode as shipped;
// then the real daemon runs under it with fixed seeds, both frame formats.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "tests/e2e/E2eSupport.h"
#include "tools/sim/ChaosAccounting.h"
#include "tools/sim/ChaosRandom.h"
#include "tools/sim/ChaosRun.h"
#include "tools/sim/FaultSchedule.h"
#include "tools/sim/NoiseMaker.h"
#include "tools/sim/V24Assembly.h"

namespace e2e {
namespace {

using quorvelsim::AbandonedMessage;
using quorvelsim::ChaosAccounting;
using quorvelsim::ChaosPbxFigures;
using quorvelsim::ChaosReport;
using quorvelsim::ChaosRun;
using quorvelsim::ChaosRunOptions;
using quorvelsim::ClientBooks;
using quorvelsim::ClientConnection;
using quorvelsim::NumberedMessages;
using quorvelsim::SessionLog;
using quorvelsim::kChaosFaultKinds;
using quorvelsim::kChaosFaults;
using testsupport::TempDir;
using testsupport::writeFile;

// --- The pieces the chaos is made of ----------------------------------------------------------------

// A fault kind falls on n·p of n chances, give or take one, and the seed repeats the places.
TEST(ChaosPiecesTest, FaultsFallAsOftenAsTheirRateSays) {
    const double rates[] = {1, 0.5, 0.2, 0.01, 0.0003, 0};
    const uint64_t chances = 20000;
    for (double rate : rates) {
        quorvelsim::ChaosRandom first(9), second(9);
        quorvelsim::FaultSchedule one(rate), two(rate);
        uint64_t falls = 0;
        bool same = true;
        for (uint64_t i = 0; i < chances; i++) {
            bool fell = one.draw(first);
            same = same && fell == two.draw(second);
            falls += fell;
        }
        double expected = chances * rate;
        EXPECT_GE((double)falls, expected - 1) << rate;
        EXPECT_LE((double)falls, expected + 1) << rate;
        EXPECT_TRUE(same) << rate;
    }
}

// Noise starts no frame, acts on nothing and leaves the line at a frame boundary, and the NAKs it
// draws are counted; the proof is the daemon's codec, so that a burst it would act on is never sent.
TEST(ChaosPiecesTest, NoiseIsHarmlessAndItsNaksAreCounted) {
    for (PbxLine::Variant variant : {PbxLine::ONE_BYTE_SUM, PbxLine::TWO_BYTE_SUM}) {
        quorvelsim::NoiseMaker noise(variant);
        quorvelsim::ChaosRandom random(3);
        size_t dleRich = 0;
        for (int i = 0; i < 500; i++) {
            uint32_t naks = 0, counted = 0;
            Bytes burst = noise.burst(random, naks);
            ASSERT_FALSE(burst.empty());
            EXPECT_NE(burst[0], '\x10');
            EXPECT_NE(burst[0], '\x15');
            EXPECT_TRUE(noise.harmless(burst, counted));
            EXPECT_EQ(counted, naks);
            EXPECT_GE(naks, 1u);
            if (std::count(burst.begin(), burst.end(), '\x10') >= 8) dleRich++;
        }
        EXPECT_GT(dleRich, 100u); // many bursts hold DLE after DLE
    }
    // An acknowledgement at a boundary, or a correct frame, would be acted on.
    quorvelsim::NoiseMaker noise(PbxLine::ONE_BYTE_SUM);
    uint32_t naks = 0;
    EXPECT_FALSE(noise.harmless(fromHex("41 10 02 41 10 03 95 10 30"), naks));
    EXPECT_FALSE(noise.harmless(fromHex("41 10 02 41 10 03 54"), naks)); // the right sum: a data frame
    EXPECT_TRUE(noise.harmless(fromHex("41 10 02 41 10 03 55 03 10 02 42 10 03 56"), naks)); // two bad frames
    EXPECT_EQ(naks, 2u);
    EXPECT_FALSE(noise.harmless(fromHex("41 10 02 41"), naks)); // a frame left open
}

// A message is recognised by its number and must be that message to the byte; the V.24 pieces of a
// long one join again, and a piece out of turn breaks the message being joined.
TEST(ChaosPiecesTest, MessagesAreCheckedToTheByteAndJoinedStrictly) {
    NumberedMessages toPbx(5, quorvelsim::TO_PBX), toClient(5, quorvelsim::TO_CLIENT);
    size_t longest = 0;
    for (uint64_t n = 1; n <= 300; n++) {
        Bytes message = toPbx.payload(n);
        uint64_t number = 0;
        ASSERT_TRUE(toPbx.intact(message, number));
        EXPECT_EQ(number, n);
        EXPECT_FALSE(toClient.intact(message, number)) << "the other way's message passes";
        Bytes damaged = message;
        damaged[damaged.size() - 1] ^= 0x01;
        EXPECT_FALSE(toPbx.intact(damaged, number));
        EXPECT_EQ(number, n);
        longest = std::max(longest, message.size());
        std::vector<Bytes> pieces = quorvelsim::V24Assembly::piecesOf(message);
        EXPECT_EQ(pieces.size(), message.size() <= 247 ? 1u : (message.size() + 246) / 247);
        quorvelsim::V24Assembly assembly;
        for (size_t i = 0; i < pieces.size(); i++) {
            quorvelsim::V24Assembly::Outcome outcome = assembly.take(pieces[i]);
            EXPECT_EQ(outcome.broken, 0u);
            EXPECT_EQ(outcome.whole, i + 1 == pieces.size());
            if (!outcome.whole) continue;
            EXPECT_EQ(outcome.payload, message);
        }
    }
    EXPECT_GT(longest, 2000u);
    std::vector<Bytes> pieces = quorvelsim::V24Assembly::piecesOf(quorvelsim::pattern(600));
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(toHex(pieces[0].substr(0, 3)), "26 02 f7");
    EXPECT_EQ(toHex(pieces[2].substr(0, 3)), "26 00 6a");
    quorvelsim::V24Assembly assembly;
    assembly.take(pieces[0]);
    EXPECT_EQ(assembly.take(pieces[2]).broken, 2u); // the message joined so far, and the piece out of turn
    EXPECT_FALSE(assembly.assembling());
}

// --- The check on made-up books -----------------------------------------------------------------

const uint64_t kSeed = 77; // of the made-up messages

// One session as the PBX, the client and the daemon's log would tell it.
struct SessionPlan {
    std::string client;                // "127.0.0.1:port"
    uint64_t firstWritten;             // first client message number written on the connection
    uint64_t wholeWritten;             // client messages written whole on it
    uint64_t taken;                    // n: what the daemon took from it
    uint64_t droppedForPbx;            // p
    uint64_t inFlight;                 // f
    std::vector<uint64_t> toClient;    // numbers the client received on it, in order
    uint64_t writtenToClient;          // m
    uint64_t droppedForClient;         // c
    std::string restart;               // the cause of a restart that ended it; empty: the client left
    bool logged;                       // the daemon logged the session at all
    uint64_t restartExtra = 0;         // client messages the restart line counts beyond the session's
    bool connected = true;             // the client had the connection
};

// A whole run in miniature, consistent as it stands; each case below breaks it in one place.
struct Books {
    std::vector<SessionPlan> sessions;   // in time order
    std::string toPbxRanges;             // client messages the PBX had
    uint64_t toClientSent;               // messages the PBX sent
    std::vector<AbandonedMessage> abandoned; // messages the PBX gave up
    uint64_t toPbxDuplicated = 0;        // client messages the PBX had twice
    std::vector<uint64_t> repeated;      // messages to the client received a second time (in the last session)
};

// Two sessions: the first ends in a hang-up that drops client messages 5 and 6 (queued) and the
// PBX's message 5 (acknowledged, still waiting for the client); the second ends in order.
Books consistentBooks() {
    Books books;
    books.sessions.push_back({"127.0.0.1:1001", 1, 6, 6, 2, 0, {1, 2, 3, 4}, 4, 1, "hang-up of the serial line", true});
    books.sessions.push_back({"127.0.0.1:1002", 7, 4, 4, 0, 0, {6, 7, 8}, 3, 0, "", true});
    books.toPbxRanges = "1-4,7-10";
    books.toClientSent = 8;
    return books;
}

// The failures the check finds in the books; none when they balance.
std::vector<std::string> check(const Books& books) {
    ChaosPbxFigures pbx;
    pbx.toClientSent = books.toClientSent;
    pbx.toClientConfirmed = books.toClientSent - books.abandoned.size();
    pbx.abandoned = books.abandoned;
    pbx.toPbxRanges = books.toPbxRanges;
    pbx.toPbxDuplicated = books.toPbxDuplicated;
    NumberedMessages toClient(kSeed, quorvelsim::TO_CLIENT);
    ClientBooks client(toClient);
    std::string sysLog = "819146932.074075: Brumwel ready.\n";
    for (const SessionPlan& plan : books.sessions) {
        if (!plan.connected) {
            sysLog += "819146933.000001: Quorvel: CSTA client " + plan.client + " connected\n";
            continue;
        }
        ClientConnection connection;
        connection.name = plan.client;
        connection.firstNumber = plan.firstWritten;
        connection.wholeWritten = plan.wholeWritten;
        for (uint64_t number : plan.toClient) client.receive(connection, toClient.payload(number));
        if (&plan == &books.sessions.back()) {
            for (uint64_t number : books.repeated) client.receive(connection, toClient.payload(number));
        }
        client.written = std::max(client.written, plan.firstWritten + plan.wholeWritten - 1);
        client.connections.push_back(connection);
        if (!plan.logged) continue;
        char dropped[160];
        snprintf(dropped, sizeof(dropped), "messages dropped: %llu for the PBX (%llu in flight), %llu for the client",
                 (unsigned long long)plan.droppedForPbx, (unsigned long long)plan.inFlight,
                 (unsigned long long)plan.droppedForClient);
        sysLog += "819146933.000001: Quorvel: CSTA client " + plan.client + " connected\n";
        if (!plan.restart.empty()) {
            char restartDropped[160];
            snprintf(restartDropped, sizeof(restartDropped),
                     "messages dropped: %llu for the PBX (%llu in flight), %llu for the client",
                     (unsigned long long)(plan.droppedForPbx + plan.restartExtra), (unsigned long long)plan.inFlight,
                     (unsigned long long)plan.droppedForClient);
            sysLog += "819146934.000001: (ERR0027)Quorvel: PBX line restarted: " + plan.restart + "; " + restartDropped + "\n";
        }
        sysLog += "819146934.000002: Quorvel: CSTA client " + plan.client + " disconnected: " +
                  (plan.restart.empty() ? "closed by the client" : "PBX line restarted") + "; connected for 1.0 s, " +
                  std::to_string(plan.taken) + " messages from it, " + std::to_string(plan.writtenToClient) +
                  " to it; " + dropped + "\n";
    }
    TempDir dir;
    writeFile(dir.file("Sys.log"), sysLog);
    SessionLog log(dir.file("Sys.log"));
    log.poll();
    pbx.toPbxDelivered = 0;
    quorvelsim::ReceiptLedger::Ranges ranges;
    quorvelsim::ReceiptLedger::parseRanges(books.toPbxRanges, ranges);
    for (const auto& range : ranges) pbx.toPbxDelivered += range.second - range.first + 1;
    return ChaosAccounting(pbx, client, log).failures();
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text.empty() ? " (none)" : text;
}

// One way of breaking the books, and what the check must say about it ("" for: nothing).
struct AccountingCase {
    const char* what;                       // the fault, or the allowance
    std::function<void(Books&)> change;     // how the books are changed
    const char* failure;                    // a text the first fitting failure holds; "" when it must pass
};

const AccountingCase kAccountingCases[] = {
    {"books that balance", [](Books&) {}, ""},
    {"a queued client message lost without a count",
     [](Books& b) { b.sessions[0].droppedForPbx = 1; },
     "1 messages of 127.0.0.1:1001 to the PBX were lost without being reported"},
    {"more client messages counted dropped than were lost",
     [](Books& b) { b.sessions[0].droppedForPbx = 3; },
     "the daemon reports 3 messages of 127.0.0.1:1001 dropped (0 in flight), but 4 of the 6 it took reached the PBX"},
    {"the message in flight counted dropped, and arrived all the same",
     [](Books& b) {
         b.sessions[0].droppedForPbx = 3;
         b.sessions[0].inFlight = 1;
     },
     ""},
    {"a client message lost between two that arrived",
     [](Books& b) { b.toPbxRanges = "1-2,4-4,7-10"; },
     "client message 4 of 127.0.0.1:1001 reached the PBX after message 3 of the same session was lost"},
    {"a client message the daemon says it never took arrives",
     [](Books& b) {
         b.sessions[0].taken = 4;
         b.sessions[0].droppedForPbx = 0;
         b.toPbxRanges = "1-5,7-10";
     },
     "client message 5 reached the PBX, though the daemon says it never took it from 127.0.0.1:1001"},
    {"more taken than the client wrote",
     [](Books& b) { b.sessions[1].taken = 5; },
     "the daemon took 5 messages from 127.0.0.1:1002, which wrote 4 whole"},
    {"a client message of a connection the daemon never logged arrives",
     [](Books& b) {
         b.sessions.push_back({"127.0.0.1:1003", 11, 1, 0, 0, 0, {}, 0, 0, "", false});
         b.toPbxRanges = "1-4,7-11";
     },
     "client message 11 of 127.0.0.1:1003 reached the PBX, but the daemon logged no session for that connection"},
    {"a client message twice at the PBX", [](Books& b) { b.toPbxDuplicated = 1; },
     "1 client messages reached the PBX twice"},
    {"a message to the client lost without a count",
     [](Books& b) { b.sessions[0].droppedForClient = 0; },
     "1 messages to the client were lost without being reported"},
    {"more messages to the client counted dropped than were lost",
     [](Books& b) { b.sessions[1].droppedForClient = 1; },
     "the daemon reports 2 messages to the client dropped, but only 1 did not arrive"},
    {"a message to the client lost between two that arrived",
     [](Books& b) {
         b.sessions[1].toClient = {6, 8};
         b.sessions[1].writtenToClient = 2;
         b.sessions[1].droppedForClient = 1;
     },
     "messages to 127.0.0.1:1002 arrived with 1 gaps within its session"},
    {"messages written whole to the client that never reached it",
     [](Books& b) { b.sessions[0].writtenToClient = 5; },
     "the daemon counts 5 messages as written whole to 127.0.0.1:1001, which received 4"},
    {"a message twice at the client", [](Books& b) { b.repeated = {8}; }, "1 messages reached the client twice"},
    {"a message the PBX gave up in flight, with nothing of it acknowledged, need not be counted",
     [](Books& b) {
         b.abandoned.push_back(AbandonedMessage{5, 0, 2, true});
         b.sessions[0].droppedForClient = 0;
     },
     ""},
    {"a message the PBX gave up with a piece acknowledged must be counted",
     [](Books& b) {
         b.abandoned.push_back(AbandonedMessage{5, 1, 2, true});
         b.sessions[0].droppedForClient = 0;
     },
     "1 messages to the client were lost without being reported"},
    {"a restart that drops more than its session", [](Books& b) { b.sessions[0].restartExtra = 1; },
     "the restart \"hang-up of the serial line\" drops more than the session of 127.0.0.1:1001 it ends"},
    {"a session of a client that never connected",
     [](Books& b) { b.sessions.push_back({"127.0.0.1:1009", 11, 0, 0, 0, 0, {}, 0, 0, "", true, 0, false}); },
     "the daemon logged a session of 127.0.0.1:1009 that the client never had"},
};

TEST(ChaosAccountingTest, CatchesEveryWayOfLosingAMessage) {
    for (const AccountingCase& c : kAccountingCases) {
        Books books = consistentBooks();
        c.change(books);
        std::vector<std::string> failures = check(books);
        if (std::string(c.failure).empty()) {
            EXPECT_TRUE(failures.empty()) << c.what << ":" << joined(failures);
            continue;
        }
        bool found = false;
        for (const std::string& failure : failures) found = found || failure.find(c.failure) != std::string::npos;
        EXPECT_TRUE(found) << c.what << ": expected \"" << c.failure << "\", got:" << joined(failures);
    }
}

// --- The simulator's chaos mode as shipped ----------------------------------------------------------

const std::string kSimulator = std::string(QUORVEL_BINARY_DIR) + "/quorvel-pbxsim";

// Its options are checked like every other: one line saying what is wrong, then the usage, status 2.
TEST(ChaosModeTest, OptionsAreChecked) {
    testsupport::DaemonProcess help;
    help.setProgram(kSimulator);
    help.setArgument0("quorvel-pbxsim");
    ASSERT_TRUE(help.start({"--help"}) && help.waitExit(kWait));
    const std::string usage = help.stdoutText();
    for (int f = 0; f < kChaosFaults; f++) {
        if (kChaosFaultKinds[f].client) continue;
        EXPECT_NE(usage.find(kChaosFaultKinds[f].name), std::string::npos) << usage;
    }
    struct Case {
        std::vector<std::string> arguments; // the command line
        std::string line;                   // what is wrong, as said
    };
    const Case cases[] = {
        {{"--messages", "5"}, "--messages, --enquiry-interval and --rate need --chaos"},
        {{"--chaos", "1", "--echo"}, "--chaos excludes --record, --echo and the numbered faults"},
        {{"--chaos", "1", "--corrupt", "3"}, "--chaos excludes --record, --echo and the numbered faults"},
        {{"--chaos", "x"}, "invalid value for --chaos: x"},
        {{"--chaos", "1", "--rate", "noise=2"}, "invalid value for --rate: noise=2"},
        {{"--chaos", "1", "--rate", "client-pause=0.1"}, "invalid value for --rate: client-pause=0.1"},
        {{"--chaos", "1", "--messages", "0"}, "invalid value for --messages: 0"},
    };
    for (const Case& c : cases) {
        testsupport::DaemonProcess process;
        process.setProgram(kSimulator);
        process.setArgument0("quorvel-pbxsim");
        ASSERT_TRUE(process.start(c.arguments) && process.waitExit(kWait));
        EXPECT_TRUE(process.exitedNormally());
        EXPECT_EQ(process.exitStatus(), 2) << c.line;
        EXPECT_EQ(process.stderrText(), "quorvel-pbxsim: " + c.line + "\n" + usage);
    }
}

// Stopped before any daemon came, it still ends with its figures as the last line of its output.
TEST(ChaosModeTest, StoppedItGivesItsFiguresLast) {
    TempDir dir;
    testsupport::DaemonProcess process;
    process.setProgram(kSimulator);
    ASSERT_TRUE(process.start({"--chaos", "5", "--messages", "10", "--link", dir.file("ttyPBX")}));
    ASSERT_TRUE(process.waitForStdout("/dev/pts/", 1, kWait));
    process.sendSignal(SIGTERM);
    ASSERT_TRUE(process.waitExit(kWait));
    EXPECT_TRUE(process.exitedNormally() && process.exitStatus() == 0) << process.stderrText();
    std::vector<std::string> lines = testsupport::splitLines(process.stdoutText());
    ASSERT_FALSE(lines.empty());
    ChaosPbxFigures figures;
    ASSERT_TRUE(figures.parse(lines.back())) << lines.back();
    EXPECT_EQ(figures.seed, 5u);
    EXPECT_EQ(figures.sessions, 0u);
    EXPECT_EQ(figures.toClientSent, 0u);
    EXPECT_EQ(figures.toPbxRanges, "-");
    EXPECT_EQ(figures.line(), lines.back());
}

// --- The daemon under chaos -----------------------------------------------------------------------

const uint64_t kMessages = 2000; // each way: some seconds plain, well under a minute under sanitizers

// The report as printed, for the test's output and for failure messages.
std::string printed(const ChaosReport& report) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    report.print(out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

// A run with the rare faults made frequent enough that each kind comes several times; `rates` change
// the run's further.
ChaosReport runChaos(uint64_t seed, PbxLine::Variant variant, std::vector<std::string> rates = {},
                     int receiveBuffer = 0) {
    ChaosRunOptions options;
    options.seed = seed;
    options.messages = kMessages;
    options.variant = variant;
    options.receiveBuffer = receiveBuffer;
    options.daemon = testsupport::daemonPath();
    options.pbxsim = kSimulator;
    std::string error;
    // Each lost or late acknowledgement holds its way for an enquiry interval (1 s): four of each.
    rates.insert(rates.begin(), {"lost-ack=0.0006", "late-ack=0.0006", "hangup=0.0003", "client-disconnect=0.002",
                                 "client-pause=0.003"});
    for (const std::string& rate : rates) EXPECT_TRUE(options.rates.set(rate, error)) << error;
    ChaosReport report = ChaosRun(options).run();
    std::cout << printed(report);
    return report;
}

// deliveredShare: the share of each way's messages that must arrive, so that the run shows the
// relay at work, not only losses; a client that reads slowly loses much of its output at restarts.
void expectEveryMessageAccounted(const ChaosReport& report, double deliveredShare = 0.5) {
    EXPECT_TRUE(report.passed()) << printed(report);
    EXPECT_EQ(report.toPbx.written, kMessages);
    EXPECT_EQ(report.toPbx.written, report.toPbx.sent + report.toPbx.notTaken);
    EXPECT_EQ(report.toPbx.delivered + report.toPbx.droppedByDaemon - report.toPbx.inFlightArrived, report.toPbx.sent);
    EXPECT_EQ(report.toClient.sent, kMessages);
    EXPECT_EQ(report.toClient.delivered + report.toClient.droppedByDaemon + report.toClient.givenUpByPbx,
              report.toClient.sent);
    for (const quorvelsim::DirectionFigures* way : {&report.toPbx, &report.toClient}) {
        EXPECT_EQ(way->corrupted, 0u);
        EXPECT_EQ(way->duplicated, 0u);
        EXPECT_EQ(way->reordered, 0u);
    }
    EXPECT_EQ(report.toClient.lostAfterWrite, 0u);
    // The chaos was real: every fault switched on came, and sessions ended in restarts and disconnects.
    for (int f = 0; f < kChaosFaults; f++) {
        if (report.rates.of[f] == 0) continue;
        EXPECT_GT(report.faults.of[f], 0u) << kChaosFaultKinds[f].text;
    }
    EXPECT_GT(report.sessions, 2u);
    EXPECT_FALSE(report.restarts.empty());
    EXPECT_GT(report.toPbx.delivered, kMessages * deliveredShare);
    EXPECT_GT(report.toClient.delivered, kMessages * deliveredShare);
}

// The client reads without pauses here: see the test below for one that pauses.
TEST(ChaosTest, EveryMessageEachWayArrivesOnceOrIsReportedDropped) {
    expectEveryMessageAccounted(runChaos(20250601, PbxLine::ONE_BYTE_SUM, {"client-pause=0"}));
}

TEST(ChaosTest, TheTwoByteChecksumLineLosesNothingUnreportedEither) {
    expectEveryMessageAccounted(runChaos(20250602, PbxLine::TWO_BYTE_SUM, {"client-pause=0"}));
}

// A client that reads slowly holds the daemon's output in the daemon's socket and the system's send
// queue. A restart that closes the connection drops what the client has not taken: the daemon
// counts it as dropped for the client, not as written to it.
TEST(ChaosTest, MessagesWrittenToAClientThatReadsSlowlyAreDeliveredOrReportedDropped) {
    expectEveryMessageAccounted(runChaos(20250603, PbxLine::ONE_BYTE_SUM, {"client-pause=0.05"}, 4096), 0.2);
}

} // namespace
} // namespace e2e
