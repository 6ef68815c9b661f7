// The daemon with its status module: the status file as a monitoring system reads it, through a
// client session, its traffic, a NAK, a failure of the line and a client that leaves; the same
// facts in the Prometheus text format; a serial device that is missing; and the settings taken up
// again on SIGHUP.
#include <csignal>
#include <functional>
#include <map>
#include <unistd.h>

#include "tests/e2e/E2eSupport.h"
#include "tests/support/Exposition.h"

namespace e2e {
namespace {

using testsupport::Exposition;
using Status = std::map<std::string, std::string>;

// The file's "key=value" lines.
Status readStatus(const std::string& path) {
    Status status;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(path))) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) status[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return status;
}

// Polls the condition until it holds or the time is up.
bool waitUntil(const std::function<bool()>& done, double timeoutSeconds) {
    quorvelsim::Deadline deadline(timeoutSeconds);
    while (!done()) {
        if (deadline.passed()) return false;
        usleep(50000);
    }
    return true;
}

// The FileVersion that `quorvel --version` prints, which the status reports as Version.
std::string fileVersion() {
    testsupport::DaemonProcess version;
    if (!version.start({"--version"}) || !version.waitExit(kWait)) return "not printed";
    for (const std::string& line : testsupport::splitLines(version.stdoutText())) {
        if (line.rfind("FileVersion ", 0) == 0) return line.substr(line.find_last_of(' ') + 1);
    }
    return "not printed";
}

class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.set("loadModules", QV_STATUS_MODULE);
        daemon.set("statusPoll", "1");
        daemon.set("statusRefresh", "3600");
    }
    // Waits until the file holds all the given values (it is polled every second); on failure
    // the file as it was is shown.
    bool waitFor(const Status& wanted) {
        bool done = waitUntil(
            [&] {
                Status status = readStatus(file);
                for (const auto& entry : wanted) {
                    if (status[entry.first] != entry.second) return false;
                }
                return true;
            },
            kWait);
        EXPECT_TRUE(done) << testsupport::readFile(file);
        return done;
    }
    PbxLine& line() { return daemon.line(); }

    testsupport::RelayDaemon daemon; // with the status module
    std::string file = daemon.dir().file("status.txt");
};

TEST_F(StatusFileTest, FollowsConnectSetupTrafficNakRestartAndDisconnect) {
    daemon.set("statusFile", file);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(waitFor({{"state", "running"}, {"LinkStatus", "LinkUp"}, {"Client", "none"}, {"SerialLine", "closed"},
                         {"LastRestart", "never"}, {"FramesToPbx", "0"}, {"Restarts", "0"}, {"BytesToPbx", "0"},
                         {"BytesFromPbx", "0"}, {"BytesToClient", "0"}, {"BytesFromClient", "0"},
                         {"MessagesQueuedForPbx", "0"}, {"BytesWaitingForClient", "0"}, {"Taps", "0"},
                         {"TapsDropped", "0"}, {"Version", fileVersion()}}));

    line().setAutoAcknowledge(false); // the setup frame stays unanswered for a while
    CstaClient client;
    ASSERT_TRUE(daemon.connectClient(client));
    const std::string peer = testsupport::localName(client.fd());
    ASSERT_TRUE(waitFor({{"Client", peer}, {"SerialLine", "setup"}}));
    ASSERT_TRUE(line().acknowledge());
    ASSERT_TRUE(waitFor({{"SerialLine", "up"}}));

    line().setAutoAcknowledge(true);
    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    ASSERT_EQ(nextFrame(line()), "DATA 26 80 02 41 42");
    ASSERT_TRUE(line().sendData(fromHex("26 80 02 43 44")));
    ASSERT_EQ(toHex(client.read(5, kWait)), "26 80 02 43 44");
    ASSERT_TRUE(line().sendDataWithWrongChecksum(fromHex("26 80 01 45")));
    // Bytes on the line: the setup frame (5), the client's frame (10), the acknowledgement of the
    // PBX's frame (2) and the NAK (1) out; two acknowledgements (2 each), the PBX's frame (10) and
    // the damaged one (9) in.
    ASSERT_TRUE(waitFor({{"FramesToPbx", "1"}, {"MessagesFromClient", "1"}, {"FramesFromPbx", "1"},
                         {"MessagesToClient", "1"}, {"Naks", "1"}, {"LinkStatus", "LinkUp"}, {"BytesToPbx", "18"},
                         {"BytesFromPbx", "23"}, {"BytesToClient", "5"}, {"BytesFromClient", "5"},
                         {"MessagesQueuedForPbx", "0"}, {"BytesWaitingForClient", "0"}}));

    line().hangUp(); // the line fails: both links restart
    ASSERT_TRUE(waitFor({{"Restarts", "1"}, {"Client", "none"}, {"SerialLine", "closed"}}));
    EXPECT_NE(readStatus(file)["LastRestart"], "never");
    EXPECT_TRUE(client.waitClosed(kWait));

    // A client leaves while its message awaits the PBX's acknowledgement: the link is down until
    // the PBX takes it; that restart is in order, not a failure.
    ASSERT_TRUE(line().reopen());
    CstaClient second;
    ASSERT_TRUE(daemon.connectClient(second));
    line().setAutoAcknowledge(false);
    ASSERT_TRUE(second.send(fromHex("26 80 01 46")));
    ASSERT_EQ(nextFrame(line()), "DATA 26 80 01 46");
    second.close();
    ASSERT_TRUE(waitFor({{"LinkStatus", "LinkDown"}, {"Client", "none"}, {"SerialLine", "up"}}));
    ASSERT_TRUE(line().acknowledge());
    ASSERT_TRUE(waitFor({{"LinkStatus", "LinkUp"}, {"SerialLine", "closed"}, {"FramesToPbx", "2"}, {"Restarts", "1"}}));

    ASSERT_TRUE(daemon.stop());
    EXPECT_EQ(readStatus(file)["state"], "stopped");
}

TEST_F(StatusFileTest, PrometheusFormatForTheTextfileCollector) {
    file = daemon.dir().file("quorvel.prom");
    daemon.set("statusFile", file);
    daemon.set("statusFormat", "prometheus");
    daemon.set("serviceName", "pbx1");
    ASSERT_TRUE(daemon.start());
    CstaClient client;
    ASSERT_TRUE(daemon.connectClient(client));
    ASSERT_TRUE(client.send(fromHex("26 80 02 41 42")));
    ASSERT_EQ(nextFrame(line()), "DATA 26 80 02 41 42");

    const std::string label = "service=\"pbx1\"";
    ASSERT_TRUE(waitUntil(
        [&] {
            Exposition now(testsupport::readFile(file));
            return now.value("quorvel_frames_to_pbx_total", label) == "1" &&
                   now.value("quorvel_pbx_bytes_received_total", label) == "4";
        },
        kWait))
        << testsupport::readFile(file);
    Exposition exposition(testsupport::readFile(file));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"quorvel_up", "1"},
        {"quorvel_link_up", "1"},
        {"quorvel_client_connected", "1"},
        {"quorvel_last_restart_timestamp_seconds", "0"},
        {"quorvel_frames_to_pbx_total", "1"},
        {"quorvel_frames_from_pbx_total", "0"},
        {"quorvel_messages_to_client_total", "0"},
        {"quorvel_messages_from_client_total", "1"},
        {"quorvel_naks_total", "0"},
        {"quorvel_enquiries_total", "0"},
        {"quorvel_restarts_total", "0"},
        {"quorvel_clients_refused_total", "0"},
        {"quorvel_messages_dropped_total", "0"},
        {"quorvel_fragments_discarded_total", "0"},
        {"quorvel_line_up", "1"},
        {"quorvel_pbx_bytes_sent_total", "15"},    // the setup frame and the client's frame
        {"quorvel_pbx_bytes_received_total", "4"}, // their acknowledgements
        {"quorvel_client_bytes_sent_total", "0"},
        {"quorvel_client_bytes_received_total", "5"},
        {"quorvel_pbx_queue_messages", "0"},
        {"quorvel_client_send_buffer_bytes", "0"},
        {"quorvel_taps", "0"},
        {"quorvel_taps_dropped_total", "0"},
    };
    for (const auto& e : expected) EXPECT_EQ(exposition.value(e.first, label), e.second) << e.first;
    EXPECT_EQ(exposition.value("quorvel_serial_line", label + ",state=\"up\""), "1");
    EXPECT_EQ(exposition.value("quorvel_serial_line", label + ",state=\"unavailable\""), "0");
    EXPECT_EQ(exposition.value("quorvel_info", label + ",version=\"3.7.0.12\""), "1");
    EXPECT_EQ(exposition.types["quorvel_naks_total"], "counter");
    EXPECT_EQ(exposition.types["quorvel_link_up"], "gauge");
    EXPECT_EQ(exposition.types["quorvel_pbx_bytes_sent_total"], "counter");
    EXPECT_EQ(exposition.types["quorvel_client_send_buffer_bytes"], "gauge");
    EXPECT_EQ(exposition.types["quorvel_taps"], "gauge");
    EXPECT_EQ(exposition.types["quorvel_taps_dropped_total"], "counter");
    EXPECT_EQ(exposition.types["quorvel_csta_result_seconds"], "histogram");
    // Every status key of the relay has its family (SerialLine two), the CSTA counts there from
    // the start four (rejects, outstanding, unanswered, the result histogram), and the daemon adds
    // three of its own.
    EXPECT_EQ(exposition.order.size(), 31u);

    ASSERT_TRUE(daemon.stop());
    EXPECT_EQ(Exposition(testsupport::readFile(file)).value("quorvel_up", label), "0");
}

// A serial device that cannot be opened: the client is let go, and the status says why the line
// is not there, in both forms.
TEST_F(StatusFileTest, AMissingSerialDeviceShowsAsUnavailable) {
    const std::string missing = daemon.dir().file("ttyUSB9");
    daemon.set("serialDevice", missing);
    daemon.set("statusFile", file);
    ASSERT_TRUE(daemon.start());
    CstaClient client;
    ASSERT_TRUE(client.connect(daemon.port()));
    EXPECT_TRUE(client.waitClosed(kWait));
    ASSERT_TRUE(waitFor({{"SerialLine", "unavailable: No such file or directory"}, {"Client", "none"}}));

    // The same outage as the Prometheus collector reads it, after a reload to that format.
    const std::string prom = daemon.dir().file("quorvel.prom");
    daemon.set("statusFile", prom);
    daemon.set("statusFormat", "prometheus");
    testsupport::writeFile(daemon.dir().file("quorvel.conf"), daemon.configurationText());
    ASSERT_TRUE(daemon.process().sendSignal(SIGHUP));
    const std::string label = "service=\"quorvel\"";
    ASSERT_TRUE(waitUntil([&] { return testsupport::fileExists(prom); }, kWait)) << daemon.sysLog();
    Exposition exposition(testsupport::readFile(prom));
    EXPECT_EQ(exposition.value("quorvel_serial_line", label + ",state=\"unavailable\""), "1");
    EXPECT_EQ(exposition.value("quorvel_serial_line", label + ",state=\"closed\""), "0");
    EXPECT_EQ(exposition.value("quorvel_line_up", label), "0");
    EXPECT_EQ(exposition.value("quorvel_client_connected", label), "0");
    ASSERT_TRUE(daemon.stop());
}

// SIGHUP: the module takes up its settings again. A new statusPoll applies at once (with the
// hour-long one a connecting client would not show), and a new file name and format move the file.
TEST_F(StatusFileTest, FollowsItsSettingsOnSighup) {
    daemon.set("statusFile", file);
    daemon.set("statusPoll", "3600");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(waitFor({{"state", "running"}, {"Client", "none"}}));
    const std::string path = daemon.dir().file("quorvel.conf");
    auto reload = [&](const std::string& changed) {
        testsupport::writeFile(path, daemon.configurationText());
        EXPECT_TRUE(daemon.process().sendSignal(SIGHUP));
        return daemon.waitSysLog("Configuration reloaded from " + path + ": changed " + changed + "\n");
    };

    daemon.set("statusPoll", "1");
    ASSERT_TRUE(reload("statusPoll")) << daemon.sysLog();
    CstaClient client;
    ASSERT_TRUE(daemon.connectClient(client));
    ASSERT_TRUE(waitFor({{"Client", testsupport::localName(client.fd())}}));

    const std::string prom = daemon.dir().file("quorvel-pbx1.prom");
    daemon.set("statusFile", prom);
    daemon.set("statusFormat", "prometheus");
    ASSERT_TRUE(reload("statusFile, statusFormat")) << daemon.sysLog();
    const std::string label = "service=\"quorvel\"";
    ASSERT_TRUE(waitUntil(
        [&] { return Exposition(testsupport::readFile(prom)).value("quorvel_client_connected", label) == "1"; }, kWait))
        << testsupport::readFile(prom);
    EXPECT_FALSE(testsupport::fileExists(file)); // no stale twin left behind
    client.close();
    ASSERT_TRUE(waitUntil(
        [&] { return Exposition(testsupport::readFile(prom)).value("quorvel_client_connected", label) == "0"; }, kWait));

    ASSERT_TRUE(daemon.stop());
    EXPECT_EQ(Exposition(testsupport::readFile(prom)).value("quorvel_up", label), "0");
}

} // namespace
} // namespace e2e
