// The command-line conventions of quorvel-client and quorvel-pbxsim: -h and --help print the usage
// and end with 0; a misuse says what is wrong in one line, then gives the usage, and ends with 2; a
// failure at run time ends with 1 after one line that names its cause. Arguments are checked
// before anything connects.
#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

using testsupport::DaemonProcess;

// A tool of this build, started with its plain name as argument 0 so that texts are exact.
struct Tool {
    std::string name; // "quorvel-client" or "quorvel-pbxsim"

    bool run(DaemonProcess& process, const std::vector<std::string>& arguments) const {
        process.setProgram(std::string(QUORVEL_BINARY_DIR) + "/" + name);
        process.setArgument0(name);
        return process.start(arguments) && process.waitExit(kWait) && process.exitedNormally();
    }
    // What -h prints on standard output.
    std::string usage() const {
        DaemonProcess process;
        return run(process, {"-h"}) ? process.stdoutText() : "";
    }
};

const Tool kClient{"quorvel-client"};
const Tool kSimulator{"quorvel-pbxsim"};

TEST(ToolOptions, HelpMisuseAndFailures) {
    const std::string closedPort = std::to_string(CstaClient::freePort()); // nobody listens there
    const std::string sample = std::string(QUORVEL_SOURCE_DIR) + "/tools/pbxsim/sample-record.txt";
    struct Case {
        const Tool& tool;
        std::vector<std::string> arguments;
        int status;       // exit status
        std::string line; // the one line on standard error (for a misuse the usage follows it)
    };
    const Case cases[] = {
        {kClient, {"--help"}, 0, ""},
        {kClient, {"-p", "abc"}, 2, "invalid value for --port: abc"},
        {kClient, {"--port", "0"}, 2, "invalid value for --port: 0"},
        {kClient, {"-p", "65536"}, 2, "invalid value for --port: 65536"},
        {kClient, {"-p"}, 2, "missing value for -p"},
        {kClient, {"--wait"}, 2, "missing value for --wait"},
        {kClient, {"-w", "soon"}, 2, "invalid value for --wait: soon"},
        {kClient, {"-x"}, 2, "unknown option -x"},
        {kClient, {"--lan=1"}, 2, "unknown option --lan=1"},
        {kClient, {"-p", closedPort, "41 4g"}, 1, "not a hexadecimal message: 41 4g"},
        {kClient, {"-p", closedPort, "41"}, 1, "cannot connect to 127.0.0.1:" + closedPort + ": Connection refused"},
        {kSimulator, {"--help"}, 0, ""},
        {kSimulator, {"--variant", "a7"}, 2, "invalid value for --variant: a7"},
        {kSimulator, {"--corrupt", "0"}, 2, "invalid value for --corrupt: 0"},
        {kSimulator, {"--record"}, 2, "missing value for --record"},
        {kSimulator, {"-v"}, 2, "unknown option -v"}, // the daemon's version switch, never the variant
        {kSimulator, {"-v", "a6"}, 2, "unknown option -v"},
        {kSimulator, {"--mode", "0999"}, 2, "invalid value for --mode: 0999"},
        {kSimulator, {"--mode", "rw"}, 2, "invalid value for --mode: rw"},
        {kSimulator, {"--mode", "-1"}, 2, "invalid value for --mode: -1"},
        {kSimulator, {"--mode", "10000"}, 2, "invalid value for --mode: 10000"},
        {kSimulator, {"--group", "no-such-group-here"}, 2, "invalid value for --group: no-such-group-here"},
        {kSimulator, {"--group", ""}, 2, "invalid value for --group: "},
        {kSimulator, {"--group"}, 2, "missing value for --group"},
        {kSimulator, {"--record", sample, "--echo"}, 2, "--record and --echo exclude each other"},
        {kSimulator, {"--unknown"}, 2, "unknown option --unknown"},
        {kSimulator, {"extra"}, 2, "unexpected argument: extra"},
        {kSimulator, {"--record", "/nonexistent/record.txt"}, 1,
         "/nonexistent/record.txt: cannot be read: No such file or directory"},
    };
    const std::string clientUsage = kClient.usage(), simulatorUsage = kSimulator.usage();
    EXPECT_EQ(clientUsage.rfind("Usage: quorvel-client [options] [hex ...]\n", 0), 0u) << clientUsage;
    EXPECT_EQ(simulatorUsage.rfind("Usage: quorvel-pbxsim [options]\n", 0), 0u) << simulatorUsage;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool.name + " " + (c.arguments.empty() ? "" : c.arguments[0]) + " -> " + c.line);
        const std::string& usage = &c.tool == &kClient ? clientUsage : simulatorUsage;
        DaemonProcess process;
        ASSERT_TRUE(c.tool.run(process, c.arguments));
        EXPECT_EQ(process.exitStatus(), c.status);
        if (c.status == 0) {
            EXPECT_EQ(process.stdoutText(), usage);
            EXPECT_EQ(process.stderrText(), "");
        } else {
            EXPECT_EQ(process.stdoutText(), "");
            EXPECT_EQ(process.stderrText(), c.tool.name + ": " + c.line + "\n" + (c.status == 2 ? usage : ""));
        }
    }
}

// The relay serves one client: a second one is closed at once, and the client says so and ends
// with 1; with the relay's answers taken, it ends with 0.
TEST(ToolOptions, ClientTurnedAwayByTheRelayFails) {
    testsupport::RelayDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.stderrText();
    CstaClient first;
    ASSERT_TRUE(daemon.connectClient(first));

    DaemonProcess second;
    ASSERT_TRUE(kClient.run(second, {"-p", std::to_string(daemon.port()), "-w", "30"})); // no input: waits
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_EQ(second.stderrText(),
              "quorvel-client: the relay closed the connection (it serves one client at a time: is another "
              "connected?)\n");
    EXPECT_EQ(second.stdoutText(), "");
    EXPECT_TRUE(daemon.stop());
}

} // namespace
} // namespace e2e
