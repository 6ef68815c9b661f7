// The status module's Prometheus file read by the Prometheus project's own parser for Python, as
// Debian ships it (python3-prometheus-client): a reader stricter about the format than a test's
// own, that refuses what node_exporter's textfile collector would.
#include <map>
#include <unistd.h>

#include "tests/e2e/E2eSupport.h"
#include "tests/support/Exposition.h"

namespace e2e {
namespace {

// Debian's interpreter: another python3 earlier on the path may not see Debian's packages.
const char* const kPython = "/usr/bin/python3";

// Prints each family as "family NAME TYPE HELP-LENGTH" and each of its samples as
// "NAME{label=value,...} VALUE", labels sorted, whole values without a fraction.
const char* const kParse = R"(
import sys
from prometheus_client.parser import text_string_to_metric_families
with open(sys.argv[1]) as f:
    for family in text_string_to_metric_families(f.read()):
        print("family", family.name, family.type, len(family.documentation))
        for sample in family.samples:
            labels = ",".join("%s=%s" % item for item in sorted(sample.labels.items()))
            value = int(sample.value) if float(sample.value).is_integer() else sample.value
            print("%s{%s} %s" % (sample.name, labels, value))
)";

// Runs the interpreter with the arguments; its standard output, and its end in `status` (-1 when
// it could not be run or did not end).
std::string runPython(const std::vector<std::string>& arguments, int* status, std::string* errors = nullptr) {
    testsupport::DaemonProcess python;
    python.setProgram(kPython);
    python.setArgument0("python3");
    *status = -1;
    if (!python.start(arguments) || !python.waitExit(60)) return "";
    *status = python.exitedNormally() ? python.exitStatus() : -1;
    if (errors) *errors = python.stderrText();
    return python.stdoutText();
}

// What the parser made of the file: families with their type and HELP length, samples with values.
struct Parsed {
    explicit Parsed(const std::string& output) {
        for (const std::string& line : testsupport::splitLines(output)) {
            if (line.rfind("family ", 0) == 0) {
                std::string rest = line.substr(7);
                std::string name = rest.substr(0, rest.find(' '));
                rest = rest.substr(rest.find(' ') + 1);
                types[name] = rest.substr(0, rest.find(' '));
                helpLength[name] = atoi(rest.substr(rest.find(' ') + 1).c_str());
            } else {
                samples[line.substr(0, line.rfind(' '))] = line.substr(line.rfind(' ') + 1);
            }
        }
    }
    std::map<std::string, std::string> types;   // family name to type
    std::map<std::string, int> helpLength;      // family name to the length of its HELP
    std::map<std::string, std::string> samples; // "name{labels}" to value
};

TEST(StatusPrometheusClient, DebiansParserReadsTheFamiliesTypesAndValues) {
    if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
    int status = 0;
    std::string errors;
    runPython({"-I", "-c", "import prometheus_client.parser"}, &status, &errors);
    if (status != 0) {
        std::vector<std::string> lines = testsupport::splitLines(errors);
        GTEST_SKIP() << "the Debian package python3-prometheus-client is not installed for " << kPython << " ("
                     << (lines.empty() ? "no message" : lines.back()) << ")";
    }

    testsupport::RelayDaemon daemon;
    const std::string file = daemon.dir().file("quorvel-pbx1.prom");
    daemon.set("loadModules", QV_STATUS_MODULE);
    daemon.set("statusFile", file);
    daemon.set("statusFormat", "prometheus");
    daemon.set("statusPoll", "1");
    daemon.set("statusRefresh", "3600");
    daemon.set("serviceName", "pbx1");
    ASSERT_TRUE(daemon.start());
    CstaClient client;
    ASSERT_TRUE(daemon.connectClient(client));
    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    ASSERT_EQ(nextFrame(daemon.line()), "DATA 26 80 02 41 42");
    ASSERT_TRUE(daemon.line().sendData(fromHex("26 80 03 43 44 45")));
    ASSERT_EQ(toHex(client.read(6, kWait)), "26 80 03 43 44 45");
    ASSERT_EQ(nextFrame(daemon.line()), "ACK0");

    // Out: the setup frame (5), the client's frame (10), ACK0 (2); in: two acknowledgements (2
    // each) and the PBX's frame (11).
    const std::string label = "service=\"pbx1\"";
    quorvelsim::Deadline deadline(kWait);
    for (;;) {
        testsupport::Exposition now(testsupport::readFile(file));
        if (now.value("quorvel_pbx_bytes_sent_total", label) == "17" &&
            now.value("quorvel_pbx_bytes_received_total", label) == "15" &&
            now.value("quorvel_client_bytes_sent_total", label) == "6") {
            break;
        }
        ASSERT_FALSE(deadline.passed()) << testsupport::readFile(file);
        usleep(50000);
    }

    std::string output = runPython({"-I", "-c", kParse, file}, &status, &errors);
    ASSERT_EQ(status, 0) << errors << testsupport::readFile(file);
    Parsed parsed(output);
    // The parser names a counter's family without "_total", its sample with it.
    const std::vector<std::pair<std::string, std::string>> families = {
        {"quorvel_info", "gauge"},
        {"quorvel_up", "gauge"},
        {"quorvel_link_up", "gauge"},
        {"quorvel_line_up", "gauge"},
        {"quorvel_client_connected", "gauge"},
        {"quorvel_serial_line", "gauge"},
        {"quorvel_pbx_bytes_sent", "counter"},
        {"quorvel_pbx_bytes_received", "counter"},
        {"quorvel_client_bytes_sent", "counter"},
        {"quorvel_client_bytes_received", "counter"},
        {"quorvel_pbx_queue_messages", "gauge"},
        {"quorvel_client_send_buffer_bytes", "gauge"},
        {"quorvel_frames_to_pbx", "counter"},
    };
    for (const auto& family : families) {
        EXPECT_EQ(parsed.types[family.first], family.second) << family.first << "\n" << output;
        EXPECT_GT(parsed.helpLength[family.first], 0) << family.first;
    }
    EXPECT_EQ(parsed.types.size(), 25u) << output;
    const std::vector<std::pair<std::string, std::string>> samples = {
        {"quorvel_info{service=pbx1,version=3.7.0.12}", "1"},
        {"quorvel_up{service=pbx1}", "1"},
        {"quorvel_line_up{service=pbx1}", "1"},
        {"quorvel_client_connected{service=pbx1}", "1"},
        {"quorvel_serial_line{service=pbx1,state=up}", "1"},
        {"quorvel_serial_line{service=pbx1,state=unavailable}", "0"},
        {"quorvel_pbx_bytes_sent_total{service=pbx1}", "17"},
        {"quorvel_pbx_bytes_received_total{service=pbx1}", "15"},
        {"quorvel_client_bytes_sent_total{service=pbx1}", "6"},
        {"quorvel_client_bytes_received_total{service=pbx1}", "5"},
        {"quorvel_pbx_queue_messages{service=pbx1}", "0"},
        {"quorvel_client_send_buffer_bytes{service=pbx1}", "0"},
        {"quorvel_frames_to_pbx_total{service=pbx1}", "1"},
    };
    for (const auto& sample : samples) EXPECT_EQ(parsed.samples[sample.first], sample.second) << sample.first;
    ASSERT_TRUE(daemon.stop());
}

} // namespace
} // namespace e2e
