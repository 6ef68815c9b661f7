// `make run`, the newcomer's first command: its script starts the PBX simulator and the daemon,
// relays a client's request, keeps a status file whose counters follow it, and a Ctrl-C stops
// everything it started.
#include "tests/e2e/E2eSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace e2e {
namespace {

using testsupport::DaemonProcess;
using testsupport::readFile;

// The text between the first pair of single quotes on the line that holds the marker.
std::string quotedOnLine(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return "";
    size_t open = text.find('\'', at), close = open == std::string::npos ? open : text.find('\'', open + 1);
    if (close == std::string::npos || text.find('\n', at) < close) return "";
    return text.substr(open + 1, close - open - 1);
}

// The value of a key in a "key=value" file, or "absent".
std::string statusValue(const std::string& path, const std::string& key) {
    for (const std::string& line : testsupport::splitLines(readFile(path))) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return "absent";
}

// Polls until the status file holds every value, or the time is up.
bool waitForStatus(const std::string& path, const std::vector<std::pair<std::string, std::string>>& wanted) {
    quorvelsim::Deadline deadline(kWait);
    for (;;) {
        bool all = true;
        for (const auto& entry : wanted) all = all && statusValue(path, entry.first) == entry.second;
        if (all) return true;
        if (deadline.passed()) return false;
        usleep(50000);
    }
}

TEST(MakeRun, RelaysTheSampleAndStopsEverythingOnInterrupt) {
    testsupport::TempDir dir;
    std::string port = std::to_string(CstaClient::freePort());
    DaemonProcess run;
    run.setProgram("/bin/bash");
    run.setArgument0("bash");
    // The script reads its settings from the environment, which the started process inherits.
    setenv("RUN_DIR", dir.path().c_str(), 1);
    setenv("PORT", port.c_str(), 1);
    setenv("BUILD_DIR", QUORVEL_BINARY_DIR, 1);
    bool started = run.start({std::string(QUORVEL_SOURCE_DIR) + "/tools/run.sh"});
    unsetenv("RUN_DIR");
    unsetenv("PORT");
    unsetenv("BUILD_DIR");
    ASSERT_TRUE(started);
    ASSERT_TRUE(run.waitForStdout("CSTA clients connect to 127.0.0.1:" + port + " ", 1, 60))
        << run.stdoutText() << run.stderrText();
    std::string banner = run.stdoutText();
    EXPECT_NE(banner.find("Stop with Ctrl-C.\n"), std::string::npos) << banner;
    EXPECT_NE(banner.find("quorvel-client -p " + port + " --lan '"), std::string::npos) << banner;
    const std::string status = dir.file("status.txt");
    EXPECT_NE(banner.find("\n  Status: " + status + " (counters; updated every second; try: watch -n 1 cat " + status +
                          ")\n"),
              std::string::npos)
        << banner;
    ASSERT_TRUE(waitForStatus(status, {{"state", "running"}, {"Client", "none"}, {"MessagesFromClient", "0"}}))
        << readFile(status);

    // The printed example gets the recorded answer: the MonitorStart result of invoke id 1.
    std::string request = quotedOnLine(banner, "quorvel-client");
    ASSERT_FALSE(request.empty()) << banner;
    DaemonProcess client;
    client.setProgram(std::string(QUORVEL_BINARY_DIR) + "/quorvel-client");
    ASSERT_TRUE(client.start({"-p", port, "-w", "1", "--lan", request}));
    ASSERT_TRUE(client.waitExit(kWait));
    EXPECT_EQ(client.exitStatus(), 0) << client.stderrText();
    EXPECT_EQ(client.stdoutText(), "> 26 80 12 " + request +
                                       "\n  invoke id=1 monitorStart device=3001\n"
                                       "< 26 80 12 a2 10 02 01 01 30 0b 02 01 47 30 06 55 04 00 00 00 01\n"
                                       "  returnResult id=1 monitorStart crossRef=00000001\n");
    // The counters have moved: one message of 21 bytes each way.
    EXPECT_TRUE(waitForStatus(status, {{"MessagesFromClient", "1"}, {"MessagesToClient", "1"},
                                       {"BytesFromClient", "21"}, {"BytesToClient", "21"}}))
        << readFile(status);

    // Ctrl-C reaches the whole foreground group: the script, the daemon and the simulator.
    ASSERT_TRUE(run.sendGroupSignal(SIGINT));
    ASSERT_TRUE(run.waitExit(30));
    EXPECT_EQ(run.exitStatus(), 0);
    EXPECT_NE(run.stdoutText().find("Stopped."), std::string::npos) << run.stdoutText();
    EXPECT_EQ(statusValue(status, "state"), "stopped");
    std::string sys = testsupport::withoutStamps(readFile(dir.file("logs/Sys.log")));
    EXPECT_NE(sys.find("Brumwel ready.\nQuorvel: CSTA client "), std::string::npos) << sys;
    EXPECT_NE(sys.find(" connected\nQuorvel Serial Device initialized.\nQuorvel Closing TCP-client connection\n"),
              std::string::npos)
        << sys;
    EXPECT_NE(sys.find("disconnected: closed by the client; connected for "), std::string::npos) << sys;
    EXPECT_NE(sys.find("Server shutdown\n"), std::string::npos) << sys;
    EXPECT_NE(readFile(dir.file("logs/pbxsim.log")).find("stopped\n"), std::string::npos);
    EXPECT_NE(readFile(dir.file("logs/SerialTokenizer.log")).find("sending to V24"), std::string::npos);
    EXPECT_FALSE(testsupport::fileExists(dir.file("ttyPBX")));
    // Nothing the script started is left: its process group is empty.
    EXPECT_EQ(kill(-run.pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// The output of a shell command line run to its end, standard error after standard output.
std::string outputOf(const std::string& commandLine) {
    DaemonProcess shell;
    shell.setProgram("/bin/sh");
    shell.setArgument0("sh");
    if (!shell.start({"-c", commandLine}) || !shell.waitExit(60)) return "";
    return shell.stdoutText() + shell.stderrText();
}

// A newcomer's first start builds only what it starts: no test, in a folder of its own, and every
// target it names is one the build knows.
TEST(MakeRun, BuildsOnlyWhatItStarts) {
    std::string plan = outputOf(std::string("make -n -C ") + QUORVEL_SOURCE_DIR + " run RUN_BUILD=/tmp/run-build PORT=2999");
    EXPECT_NE(plan.find("cmake -S . -B /tmp/run-build -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_TESTS=OFF"), std::string::npos)
        << plan;
    const std::string build = "cmake --build /tmp/run-build -j ";
    size_t at = plan.find(build);
    ASSERT_NE(at, std::string::npos) << plan;
    std::string targets = plan.substr(plan.find("--target ", at) + 9);
    targets = targets.substr(0, targets.find('\n'));
    EXPECT_EQ(targets, "quorvel quorvel-client quorvel-pbxsim quorvel_status");
    EXPECT_NE(plan.find("PORT=\"2999\" BUILD_DIR=\"/tmp/run-build\" bash tools/run.sh"), std::string::npos) << plan;

    std::string known = outputOf(std::string("make -C ") + QUORVEL_BINARY_DIR + " help");
    for (const char* target : {"quorvel", "quorvel-client", "quorvel-pbxsim", "quorvel_status"}) {
        EXPECT_NE(known.find(std::string("... ") + target + "\n"), std::string::npos) << target;
    }
}

} // namespace
} // namespace e2e
