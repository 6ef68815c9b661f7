// The capture files as Wireshark reads them: tshark alone, and with the project's Lua dissector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sys/wait.h>

#include "capture/CaptureFile.h"
#include "csta/CstaCodes.h"
#include "tests/capture/PcapngBlocks.h"
#include "tests/support/TestSupport.h"

using capturetest::Bytes;
using capturetest::lanForm;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::TempDir;
using Direction = CaptureStream::Direction;

namespace {

const uint64_t kTime = 1700000000000000; // microseconds since 1970
const std::string kScript = std::string(QUORVEL_SOURCE_DIR) + "/dist/quorvel-csta.lua";

// The example messages: who sends each, its ROSE APDU, and the line the dissector gives it.
struct Example {
    Direction direction;
    const char* payload;
    const char* summary;
};
const Example kExamples[] = {
    {Direction::ClientToPbx, "a10f020101020147300730058003323031", "invoke id=1 monitorStart device=201"},
    {Direction::PbxToClient, "a210020101300b0201473006550400000001", "returnResult id=1 monitorStart crossRef=00000001"},
    {Direction::PbxToClient,
     "a145020105020115303d550400000001a035a4336b0f300d8002002aa10730058003323031630730058003323031610730058003313030"
     "620730058003323031640287000a0116",
     "invoke id=5 cSTAEventReport delivered crossRef=00000001"},
    {Direction::ClientToPbx, "a11602010202010a300e3005800332303130058003313030", "invoke id=2 makeCall calling=201 called=100"},
    {Direction::PbxToClient, "a30b020102020101a0030a010c", "returnError id=2 universalFailure invalidDeviceID"},
    {Direction::PbxToClient, "a406020103800101", "reject id=3 general mistypedPDU"},
};

struct CommandResult {
    int status;         // exit status, -1 when it did not run
    std::string output; // standard output
    std::string errors; // standard error
};

// Runs tshark with a home of its own, so that no personal preference or plugin changes what it prints.
CommandResult tshark(const TempDir& dir, const std::string& arguments) {
    std::string errors = dir.file("tshark.err");
    std::string command = "HOME='" + dir.path() + "' XDG_CONFIG_HOME='" + dir.path() + "/.config' tshark " + arguments +
                          " 2>'" + errors + "'";
    CommandResult result{-1, "", ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.errors = readFile(errors);
    return result;
}

std::string withScript(const std::string& file, const std::string& more) {
    return "-X lua_script:'" + kScript + "' -r '" + file + "' " + more;
}

// Standard error without the warning tshark gives whenever it runs as root.
std::string realErrors(const std::string& errors) {
    std::string out;
    for (const std::string& line : splitLines(errors)) {
        if (line.find("Running as user") == std::string::npos && !line.empty()) out += line + "\n";
    }
    return out;
}

// Why the dissector of the source tree cannot be checked here, or empty: tshark is missing, or an
// installed copy that differs from the source is loaded first (Wireshark keeps the first).
std::string reasonToSkip(const TempDir& dir) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) return "tshark is not installed";
    CommandResult plugins = tshark(dir, "-G plugins");
    std::smatch match;
    for (const std::string& line : splitLines(plugins.output)) {
        if (std::regex_search(line, match, std::regex("(/\\S*/quorvel-csta\\.lua)")) &&
            readFile(match[1]) != readFile(kScript)) {
            return "an installed quorvel-csta.lua (" + match[1].str() + ") differs from the source and is loaded first";
        }
    }
    return "";
}

void appendMessage(CaptureFile& file, Direction direction, int number, const Bytes& message) {
    ASSERT_TRUE(file.append(direction, kTime + 1000 * (uint64_t)number, message.data(), message.size()));
}

Bytes join(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The examples, each once and in order; then two messages in one segment, a message split over two
// segments (the second also carrying the next message), a payload that is no APDU, and the
// alternative forms: an IMPLICIT universalFailure and a reject without an invoke id.
std::vector<std::string> writeExamples(CaptureFile& file) {
    std::vector<std::string> lines;
    int number = 0;
    for (const Example& e : kExamples) {
        appendMessage(file, e.direction, ++number, lanForm(e.payload));
        lines.push_back(e.summary);
    }
    appendMessage(file, Direction::ClientToPbx, ++number, join(lanForm(kExamples[0].payload), lanForm(kExamples[3].payload)));
    lines.push_back(std::string(kExamples[0].summary) + " | " + kExamples[3].summary);
    Bytes event = lanForm(kExamples[2].payload);
    appendMessage(file, Direction::PbxToClient, ++number, Bytes(event.begin(), event.begin() + 10));
    appendMessage(file, Direction::PbxToClient, ++number,
                  join(Bytes(event.begin() + 10, event.end()), lanForm(kExamples[5].payload)));
    lines.push_back(std::string(kExamples[2].summary) + " | " + kExamples[5].summary);
    const Example more[] = {
        {Direction::PbxToClient, "deadbeef", "undecoded 4 bytes"},
        {Direction::PbxToClient, "a309020102020101820104", "returnError id=2 universalFailure noActiveCall"},
        {Direction::PbxToClient, "a41002010380", "undecoded 6 bytes"}, // claims more than it has
        {Direction::PbxToClient, "a4050500800100", "reject id=absent general unrecognizedPDU"},
    };
    for (const Example& e : more) {
        appendMessage(file, e.direction, ++number, lanForm(e.payload));
        lines.push_back(e.summary);
    }
    return lines;
}

// A capture of the example messages for tshark with the dissector; skipped when tshark cannot run it.
class DissectorExamples : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = reasonToSkip(dir);
        if (!reason.empty()) GTEST_SKIP() << reason;
        CaptureFile file(path, 0, 1);
        ASSERT_TRUE(file.start(kTime));
        expected = writeExamples(file);
    }

    TempDir dir;                                      // holds the capture
    const std::string path = dir.file("relay.pcapng"); // the capture file
    std::vector<std::string> expected;                // the summary line of each packet
};

} // namespace

TEST_F(DissectorExamples, GiveEachMessageItsSummaryLine) {
    CommandResult info = tshark(dir, withScript(path, "-Y quorvelcsta -T fields -e _ws.col.Info"));
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(realErrors(info.errors), "");
    EXPECT_EQ(splitLines(info.output), expected);
}

TEST_F(DissectorExamples, FieldsSelectMessages) {
    struct Case {
        std::string filter;
        std::string fields;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"quorvelcsta.operation == 10", "-e quorvelcsta.invoke_id -e quorvelcsta.calling -e quorvelcsta.called",
         {"2\t201\t100", "1,2\t201\t100"}}, // alone, then beside a monitorStart in one segment
        {"quorvelcsta.event == \"delivered\"", "-e quorvelcsta.cross_ref -e quorvelcsta.calling",
         {"00000001\t100", "00000001\t100"}},
        {"quorvelcsta.error_value", "-e quorvelcsta.error -e quorvelcsta.error_group -e quorvelcsta.error_value",
         {"1\toperation\tinvalidDeviceID", "1\tstateIncompatibility\tnoActiveCall"}},
        {"quorvelcsta.rose == 4", "-e quorvelcsta.problem_group -e quorvelcsta.problem",
         {"general\tmistypedPDU", "general\tmistypedPDU", "general\tunrecognizedPDU"}},
        {"quorvelcsta.undecoded", "-e quorvelcsta.undecoded", {"deadbeef", "a41002010380"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        CommandResult result = tshark(dir, withScript(path, "-Y '" + c.filter + "' -T fields " + c.fields));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(splitLines(result.output), c.lines);
    }
}

// Without the dissector the files are plain captures: readable, checksums right, no TCP anomaly,
// the file rotated out as much as the one that follows it.
TEST(Dissector, EveryFileIsACleanCaptureWithoutTheScript) {
    TempDir dir;
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    std::string path = dir.file("relay.pcapng");
    CaptureFile file(path, 1000, 1);
    ASSERT_TRUE(file.start(kTime));
    writeExamples(file);
    ASSERT_TRUE(testsupport::fileExists(dir.file("relay-last1.pcapng")));

    for (const std::string& name : {path, dir.file("relay-last1.pcapng")}) {
        SCOPED_TRACE(name);
        CommandResult plain = tshark(dir, "-r '" + name + "'");
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(realErrors(plain.errors), "");
        std::vector<std::string> lines = splitLines(plain.output);
        std::string text = readFile(name);
        EXPECT_EQ(lines.size(), capturetest::blocksOf(Bytes(text.begin(), text.end())).size() - 2); // one per packet
        ASSERT_GE(lines.size(), 4u);
        EXPECT_NE(lines[0].find("49152 → 2555 [SYN] Seq=0"), std::string::npos) << lines[0];
        CommandResult anomalies = tshark(dir, "-r '" + name +
                                                  "' -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                                                  " -Y 'tcp.analysis.flags || ip.checksum.status != 1 ||"
                                                  " tcp.checksum.status != 1'");
        EXPECT_EQ(anomalies.status, 0);
        EXPECT_EQ(anomalies.output, "");
    }
}

// The operation table is one row per line, so that it can be held against the daemon's own.
TEST(Dissector, OperationTableHasOneRowPerOperation) {
    std::string script = readFile(kScript);
    size_t begin = script.find("local OPERATIONS = {\n");
    ASSERT_NE(begin, std::string::npos);
    size_t end = script.find("\n}\n", begin);
    ASSERT_NE(end, std::string::npos);
    std::vector<std::string> rows = splitLines(script.substr(begin, end - begin));
    rows.erase(rows.begin());
    std::set<int> codes;
    std::set<std::string> names;
    std::regex row("    \\[([0-9]+)\\] = \"([a-zA-Z]+)\",");
    std::smatch match;
    for (const std::string& line : rows) {
        ASSERT_TRUE(std::regex_match(line, match, row)) << line;
        codes.insert(std::stoi(match[1]));
        names.insert(match[2]);
    }
    EXPECT_EQ(rows.size(), 174u);
    EXPECT_EQ(codes.size(), 174u);
    EXPECT_EQ(names.size(), 174u);
    // The dissector names every operation as the daemon's own trace does, row for row.
    std::vector<std::string> daemonRows;
    for (const csta::CstaOperation& operation : csta::CstaCodes::operations()) {
        daemonRows.push_back("    [" + std::to_string(operation.code) + "] = \"" + operation.name + "\",");
    }
    std::vector<std::string> sortedRows = rows;
    std::sort(sortedRows.begin(), sortedRows.end());
    std::sort(daemonRows.begin(), daemonRows.end());
    EXPECT_EQ(sortedRows, daemonRows);
}
