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

// Why the parser cannot be run here, or "" when it can.
std::string parserMissing() {
    if (access(kPython, X_OK) != 0) return std::string(kPython) + " is not installed";
    int status = 0;
    std::string errors;
    runPython({"-I", "-c", "import prometheus_client.parser"}, &status, &errors);
    if (status == 0) return "";
    std::vector<std::string> lines = testsupport::splitLines(errors);
    return "the Debian package python3-prometheus-client is not installed for " + std::string(kPython) + " (" +
           (lines.empty() ? "no message" : lines.back()) + ")";
}

// Starts the daemon with the status module writing the Prometheus format to `file` for the
// service "pbx1", and connects the client; false when either fails.
bool startWithPrometheusStatus(testsupport::RelayDaemon& daemon, const std::string& file, CstaClient& client) {
    daemon.set("loadModules", QV_STATUS_MODULE);
    daemon.set("statusFile", file);
    daemon.set("statusFormat", "prometheus");
    daemon.set("statusPoll", "1");
    daemon.set("statusRefresh", "3600");
    daemon.set("serviceName", "pbx1");
    return daemon.start() && daemon.connectClient(client);
}

TEST(StatusPrometheusClient, DebiansParserReadsTheFamiliesTypesAndValues) {
    std::string missing = parserMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    int status = 0;
    std::string errors;

    testsupport::RelayDaemon daemon;
    const std::string file = daemon.dir().file("quorvel-pbx1.prom");
    CstaClient client;
    ASSERT_TRUE(startWithPrometheusStatus(daemon, file, client));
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
        {"quorvel_taps", "gauge"},
        {"quorvel_taps_dropped", "counter"},
    };
    for (const auto& family : families) {
        EXPECT_EQ(parsed.types[family.first], family.second) << family.first << "\n" << output;
        EXPECT_GT(parsed.helpLength[family.first], 0) << family.first;
    }
    EXPECT_EQ(parsed.types.size(), 31u) << output; // with the CSTA families that are there from the start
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
        {"quorvel_taps{service=pbx1}", "0"},
        {"quorvel_taps_dropped_total{service=pbx1}", "0"},
    };
    for (const auto& sample : samples) EXPECT_EQ(parsed.samples[sample.first], sample.second) << sample.first;
    ASSERT_TRUE(daemon.stop());
}

// The CSTA the relay carried, by name, as Prometheus reads it: a monitor started and answered, an
// event, a makeCall answered by an error, and a reject from the client.
TEST(StatusPrometheusClient, DebiansParserReadsTheCstaMetrics) {
    std::string missing = parserMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    testsupport::RelayDaemon daemon;
    const std::string file = daemon.dir().file("quorvel-pbx1.prom");
    CstaClient client;
    ASSERT_TRUE(startWithPrometheusStatus(daemon, file, client));
    auto lan = [](const char* payloadHex) {
        Bytes payload = fromHex(payloadHex);
        return Bytes{'\x26', (char)(0x80 | (payload.size() >> 8)), (char)(payload.size() & 0xFF)} + payload;
    };
    auto toPbx = [&](const char* payloadHex) {
        ASSERT_TRUE(client.send(lan(payloadHex)));
        ASSERT_EQ(nextFrame(daemon.line()), "DATA " + toHex(lan(payloadHex)));
    };
    auto toClient = [&](const char* payloadHex) {
        ASSERT_TRUE(daemon.line().sendData(lan(payloadHex)));
        ASSERT_EQ(toHex(client.read(lan(payloadHex).size(), kWait)), toHex(lan(payloadHex)));
        std::string acknowledgement = nextFrame(daemon.line());
        ASSERT_TRUE(acknowledgement == "ACK0" || acknowledgement == "ACK1") << acknowledgement;
    };
    toPbx("a10f020101020147300730058003323031");                  // invoke id=1 monitorStart
    toClient("a210020101300b0201473006550400000001");             // its returnResult
    toClient("a145020105020115303d550400000001a035a4336b0f300d8002002aa10730058003323031630730058003323031610730"
             "058003313030620730058003323031640287000a0116");      // invoke id=5 cSTAEventReport delivered
    toPbx("a11602010202010a300e3005800332303130058003313030");     // invoke id=2 makeCall
    toClient("a30b020102020101a0030a010c");                       // returnError id=2 invalidDeviceID
    toPbx("a406020103800101");                                    // reject id=3 mistypedPDU

    quorvelsim::Deadline deadline(kWait);
    while (testsupport::Exposition(testsupport::readFile(file))
               .value("quorvel_csta_rejects_total", "service=\"pbx1\",direction=\"to_pbx\"") != "1") {
        ASSERT_FALSE(deadline.passed()) << testsupport::readFile(file);
        usleep(50000);
    }
    int status = 0;
    std::string errors;
    std::string output = runPython({"-I", "-c", kParse, file}, &status, &errors);
    ASSERT_EQ(status, 0) << errors << testsupport::readFile(file);
    Parsed parsed(output);
    EXPECT_EQ(parsed.types["quorvel_csta_invokes"], "counter") << output;
    EXPECT_EQ(parsed.types["quorvel_csta_result_seconds"], "histogram") << output;
    const std::vector<std::pair<std::string, std::string>> samples = {
        {"quorvel_csta_invokes_total{direction=to_pbx,operation=monitorStart,service=pbx1}", "1"},
        {"quorvel_csta_invokes_total{direction=to_pbx,operation=makeCall,service=pbx1}", "1"},
        {"quorvel_csta_invokes_total{direction=to_client,operation=cSTAEventReport,service=pbx1}", "1"},
        {"quorvel_csta_events_total{event=delivered,service=pbx1}", "1"},
        {"quorvel_csta_errors_total{error=universalFailure,service=pbx1,value=invalidDeviceID}", "1"},
        {"quorvel_csta_rejects_total{direction=to_pbx,service=pbx1}", "1"},
        {"quorvel_csta_rejects_total{direction=to_client,service=pbx1}", "0"},
        {"quorvel_csta_invokes_outstanding{service=pbx1}", "0"},
        {"quorvel_csta_invokes_unanswered_total{service=pbx1}", "0"},
        {"quorvel_csta_result_seconds_bucket{le=+Inf,service=pbx1}", "2"},
        {"quorvel_csta_result_seconds_count{service=pbx1}", "2"},
    };
    for (const auto& sample : samples) EXPECT_EQ(parsed.samples[sample.first], sample.second) << sample.first << output;
    ASSERT_TRUE(daemon.stop());
}

} // namespace
} // namespace e2e
