// The status module shipped with the daemon, loaded through the module host: the status file it
// writes, rewrites on a change and on its refresh, leaves behind on a clean stop, and moves or
// reshapes when the configuration is reloaded.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

#include "app/FLoadModule.h"
#include "app/FLoadModuleHandler.h"
#include "tests/app/ModuleTestSupport.h"
#include "tests/support/Exposition.h"

using moduletest::ModuleFixture;
using moduletest::runLoopUntil;
using testsupport::Exposition;
using testsupport::StderrCapture;
using testsupport::fileExists;
using testsupport::readFile;
using testsupport::splitLines;
using testsupport::stripTimeStamps;

namespace {

// The same macro value is handed to the host as loadModules and expected back word for word inside
// the error texts, so the two uses have to stay the same string.
const std::string kStatusModule = QV_STATUS_MODULE;

// Prepares the settings and status but loads nothing. A test adds its own configuration and status
// first, then calls start(), lets the loop run while it reads the file back from disk, and ends
// with stop(). Nothing is asked of the module about its output: the file is the evidence, and the
// loop has to run for the module to act on a change.
class StatusModuleTest : public ModuleFixture {
protected:
    void SetUp() override {
        // The base part comes first because dir, configuration, app and configFile belong to it
        // and the lines below already use them.
        ModuleFixture::SetUp();
        statusFile = dir.file("status.txt");
        // These two go into configuration directly, so a test that never calls readConfiguration
        // still has a module to load and a directory for its file.
        configuration->setObjectForCStringKey(FString::stringWithCString(kStatusModule.c_str()), "loadModules");
        configuration->setObjectForCStringKey(FString::stringWithCString(dir.path().c_str()), "logDir");
        // Set before any start, so the first file already carries one status key. Tests count on
        // it: the exact key order and the later move to LinkUp both begin from LinkDown.
        app->setStatus("LinkStatus", "LinkDown");
    }
    // Loads and starts the module; true once it has reported STARTED.
    bool start() {
        host()->start();
        // A module that fails to start is removed from the host's list, so index 0 is asked for
        // only when the list holds something.
        FLoadModule* module = host()->modules()->count() ? static_cast<FLoadModule*>(host()->modules()->objectAtIndex(0))
                                                        : nullptr;
        // The null check comes first: without a module the result is false at once, and the loop
        // is not run on a null pointer.
        return module && runLoopUntil([&] { return module->modState() == MODULE_STARTED; });
    }
    bool stop() {
        // This starts the stop; running the loop until the modules report stopped completes it.
        // Tests read the final file only after this has returned true.
        app->stopAllModules();
        return runLoopUntil([] { return FEventLoop::modulesStopped(); });
    }
    // The file's keys and values; keys in file order in `order`.
    std::map<std::string, std::string> read(const std::string& file, std::vector<std::string>* order = nullptr) {
        // A key that occurs twice keeps its last value here but is listed twice in order, so a
        // comparison of order also shows duplicates.
        std::map<std::string, std::string> values;
        for (const std::string& line : splitLines(readFile(file))) {
            // Cut at the first equals sign, so a value may hold more of them: "a=b=c" gives key
            // "a" and value "b=c".
            size_t equals = line.find('=');
            if (equals == std::string::npos) continue;
            values[line.substr(0, equals)] = line.substr(equals + 1);
            if (order) order->push_back(line.substr(0, equals));
        }
        return values;
    }
    // Reads the file anew on each call, so two calls can see two versions if the loop ran between
    // them. A missing key gives an empty text and so 0.
    long epoch(const std::string& key) { return atol(read(statusFile)[key].c_str()); }
    // The loaded status module, or null.
    FLoadModule* module() {
        // Looked up again on each call rather than kept, so a module the host has dropped
        // meanwhile shows as null.
        return host()->modules()->count() ? static_cast<FLoadModule*>(host()->modules()->objectAtIndex(0)) : nullptr;
    }
    // Sets the file's settings and posts the notification of a reload, as SIGHUP does.
    void reload(const std::vector<std::pair<const char*, const char*>>& settings) {
        // Keys not named here keep what they had, so a reload can change one setting alone. The
        // values go in before the notification is posted, so that whoever handles it finds the
        // complete new set.
        for (const auto& setting : settings) {
            configFile->setValueForKey(FString::stringWithCString(setting.first),
                                       FString::stringWithCString(setting.second));
        }
        // The notification is queued, so callers have to run the loop before they look for its
        // effect.
        FNotificationQueue::defaultQueue()->enqueueNotificationName("ConfigurationReloaded", app, nullptr);
    }

    std::string statusFile; // where the module is told to write
};

TEST_F(StatusModuleTest, WritesTheStatusRewritesItOnChangeAndMarksTheStop) {
    // With a refresh of an hour, a rewrite seen during the test has to come from the one-second
    // poll noticing the change.
    readConfiguration("statusFile = " + statusFile + "\nstatusPoll = 1\nstatusRefresh = 3600\n");
    // Made before the start and read after the stop, so the comparison at the end covers the whole
    // run and any unexpected message would fail it.
    StderrCapture capture;
    ASSERT_TRUE(start());

    std::vector<std::string> order;
    std::map<std::string, std::string> status = read(statusFile, &order);
    // The module's own keys come first in a fixed order, then the application's status keys.
    // Comparing the whole list also rules out extra keys.
    EXPECT_EQ(order, (std::vector<std::string>{"state", "pid", "updated", "updatedEpoch", "changed", "changedEpoch",
                                               "LinkStatus"}));
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["pid"], std::to_string(getpid()));
    EXPECT_EQ(status["LinkStatus"], "LinkDown");
    EXPECT_EQ(status["changedEpoch"], status["updatedEpoch"]); // the first status counts as a change
    // The time itself cannot be known beforehand, so only its shape is checked: 20 characters
    // ending in Z.
    EXPECT_EQ(status["updated"].size(), std::string("2025-01-01T10:00:00Z").size());
    EXPECT_EQ(status["updated"].back(), 'Z');
    struct stat before;
    ASSERT_EQ(stat(statusFile.c_str(), &before), 0);
    long changedBefore = epoch("changedEpoch");

    app->setStatus("LinkStatus", "LinkUp");
    ASSERT_TRUE(runLoopUntil([&] { return read(statusFile)["LinkStatus"] == "LinkUp"; }));
    // Not strictly greater: the times are whole seconds, and the change may be written within the
    // second of the start.
    EXPECT_GE(epoch("changedEpoch"), changedBefore);
    // The loop does not run between these two reads, so both see the same version of the file.
    EXPECT_EQ(read(statusFile)["changedEpoch"], read(statusFile)["updatedEpoch"]);
    struct stat after;
    ASSERT_EQ(stat(statusFile.c_str(), &after), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number; a different number therefore shows that a new file took its place.
    EXPECT_NE(after.st_ino, before.st_ino); // replaced whole by a rename, never rewritten in place
    EXPECT_FALSE(fileExists(statusFile + ".tmp"));

    ASSERT_TRUE(stop());
    // The map is a snapshot, so it is read again. The last file changes the state but still
    // carries the last known status.
    status = read(statusFile);
    EXPECT_EQ(status["state"], "stopped");
    EXPECT_EQ(status["LinkStatus"], "LinkUp");
    EXPECT_EQ(stripTimeStamps(capture.text()), "Starting all modules\nStopping all loaded modules\n");
}

TEST_F(StatusModuleTest, RefreshRewritesAnUnchangedStatus) {
    // The reverse of the test above: a poll of a minute is too slow to matter, so the rewrite has
    // to come from the one-second refresh.
    readConfiguration("statusFile = " + statusFile + "\nstatusPoll = 60\nstatusRefresh = 1\n");
    ASSERT_TRUE(start());
    long updated = epoch("updatedEpoch");
    long changed = epoch("changedEpoch");
    // Strictly greater, so the wait ends only when a rewrite falls in a later second than the
    // first one.
    EXPECT_TRUE(runLoopUntil([&] { return epoch("updatedEpoch") > updated; }));
    EXPECT_EQ(epoch("changedEpoch"), changed);
    EXPECT_EQ(read(statusFile)["LinkStatus"], "LinkDown");
    ASSERT_TRUE(stop());
}

TEST_F(StatusModuleTest, WithoutAFileNameItWritesStatusTxtInTheLogDirectory) {
    // No configuration is read here, so logDir from SetUp is the one hint to the place. The
    // expected name has a capital S, unlike the fixture's own status.txt, which the module is not
    // told about.
    ASSERT_TRUE(start());
    EXPECT_EQ(read(dir.file("Status.txt"))["state"], "running");
    ASSERT_TRUE(stop());
}

TEST_F(StatusModuleTest, ConfigurationHandedOverLaterIsTakenUp) {
    ASSERT_TRUE(start()); // as with -loadModules: no configuration file yet
    configFile->setValueForKey(FString::stringWithCString("statusFile"),
                               FString::stringWithCString(statusFile.c_str()));
    FNotificationQueue::defaultQueue()->enqueueNotificationName("ConfigurationAvailable", app, nullptr);
    // The module started on its default name, so a running state at this path shows that it took
    // up the new name while running, without another start.
    EXPECT_TRUE(runLoopUntil([&] { return read(statusFile)["state"] == "running"; }));
    ASSERT_TRUE(stop());
}

TEST_F(StatusModuleTest, UnwritableStatusFileFailsTheStart) {
    // The folder "missing" is never made, so creating the temporary file beside the target fails
    // with "No such file or directory". That is why the expected error names the path with .tmp.
    const std::string unwritable = dir.file("missing/status.txt");
    readConfiguration("statusFile = " + unwritable + "\n");
    StderrCapture capture;
    EXPECT_FALSE(start());
    // Built once because the output holds it twice: inside the failed assertion and again in the
    // ERR0060 line.
    const std::string error = "(-3)Error on calling hook : mod_start in " + kStatusModule +
                              " (cannot write status file " + unwritable + ".tmp: No such file or directory)";
    EXPECT_EQ(stripTimeStamps(capture.text()),
              "Starting all modules\n(ASSERTION FAILED)FLoadModuleHandler::start: modStart failed (" + error +
                  "). Module removed.\n(ERR0060)Loadable module removed: " + error + "\n");
    EXPECT_EQ(host()->modules()->count(), 0u);
}

TEST_F(StatusModuleTest, UnknownFormatFailsTheStartAndSaysWhy) {
    readConfiguration("statusFile = " + statusFile + "\nstatusFormat = json\n");
    StderrCapture capture;
    EXPECT_FALSE(start());
    // Searched for rather than compared whole, so the other lines of the output do not matter. The
    // message repeats the refused value in quotes.
    EXPECT_NE(capture.text().find("(ERR0060)Loadable module removed: (-3)Error on calling hook : mod_start in " +
                                  kStatusModule + " (statusFormat must be text or prometheus, not \"json\")\n"),
              std::string::npos);
    // A refused format leaves nothing behind at the configured path, not even a file in the
    // default format.
    EXPECT_FALSE(fileExists(statusFile));
}

TEST_F(StatusModuleTest, CountsRewriteTheFileWithoutMovingTheChangeTime) {
    readConfiguration("statusFile = " + statusFile + "\nstatusPoll = 1\nstatusRefresh = 3600\n");
    // Set before the start so the first file already has the count; what follows is then a change
    // of value and not a new key.
    app->setStatus("Naks", "0");
    ASSERT_TRUE(start());
    long changed = epoch("changedEpoch");
    // The sleep also holds up the loop, so the module writes nothing meanwhile. If changedEpoch
    // was 100, a change of state written afterwards gets 101 or more, which the strict comparison
    // below needs.
    sleep(1); // whole seconds: a change of state must be able to show as a later time
    app->setStatus("Naks", "7");
    ASSERT_TRUE(runLoopUntil([&] { return read(statusFile)["Naks"] == "7"; }));
    // The new count has reached the file, yet the change time stands still: a count is no change
    // of state, while LinkStatus below is one.
    EXPECT_EQ(epoch("changedEpoch"), changed);
    app->setStatus("LinkStatus", "LinkUp");
    ASSERT_TRUE(runLoopUntil([&] { return read(statusFile)["LinkStatus"] == "LinkUp"; }));
    EXPECT_GT(epoch("changedEpoch"), changed);
    ASSERT_TRUE(stop());
}

TEST_F(StatusModuleTest, FileIsReadableByOthersWhateverTheUmask) {
    readConfiguration("statusFile = " + statusFile + "\n");
    // A mask of 077 would leave a newly created file at 0600 at most, so the 0644 expected below
    // cannot come from the creation mode alone.
    mode_t saved = umask(077);
    bool started = start();
    // The mask belongs to the whole process, so it is put back before the assertion. Asserting on
    // start() directly could leave the test early and pass the mask on to later tests.
    umask(saved);
    ASSERT_TRUE(started);
    struct stat info;
    ASSERT_EQ(stat(statusFile.c_str(), &info), 0);
    // st_mode also holds the file type, so it is reduced to the permission bits before the
    // comparison.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    ASSERT_TRUE(stop());
}

TEST_F(StatusModuleTest, PrometheusFormatCarriesTheSameFactsAndParsesBack) {
    const std::string promFile = dir.file("quorvel.prom");
    readConfiguration("statusFile = " + promFile + "\nstatusFormat = Prometheus\nserviceName = pbx\"1\\\n");
    // The relay's status keys, and two keys of another application: a number and a text.
    const std::vector<std::pair<const char*, const char*>> status = {
        {"LinkStatus", "LinkUp"},          {"Client", "127.0.0.1:40312"}, {"SerialLine", "setup"},
        {"LastRestart", "2025-03-14T09:26:53Z"}, {"FramesToPbx", "12"}, {"FramesFromPbx", "34"},
        {"MessagesToClient", "30"},        {"MessagesFromClient", "12"}, {"Naks", "2"},
        {"Enquiries", "1"},                {"Restarts", "1"},            {"ClientsRefused", "18446744073709551615"},
        {"QueueDepth", "5"},               {"Mode", "busy"},
        {"BytesToPbx", "120"},             {"BytesFromPbx", "98"},       {"BytesToClient", "77"},
        {"BytesFromClient", "66"},         {"MessagesQueuedForPbx", "3"}, {"BytesWaitingForClient", "4096"},
        {"Version", "3.7.0.12\"b"},
    };
    // Everything is set before the start, so the first file has it all and no poll is needed.
    // LinkUp replaces the LinkDown from SetUp.
    for (const auto& entry : status) app->setStatus(entry.first, entry.second);
    ASSERT_TRUE(start());
    EXPECT_FALSE(fileExists(dir.file("Status.txt")));

    Exposition running(readFile(promFile));
    // In the file this reads service="pbx\"1\\" with the quote and the backslash each escaped by a
    // backslash.
    const std::string label = "service=\"pbx\\\"1\\\\\"";
    // Some values are derived: SerialLine "setup" gives 1 to that state, 0 to the other three and
    // 0 to line_up; LastRestart becomes seconds since 1970, here 1741944413; a version moves into
    // a label beside a constant 1. The refused count is the largest 64-bit number and must come
    // through with all its digits, which a signed number or a double would lose.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected = {
        // family, type, labels, value
        {"quorvel_up", "gauge", label, "1"},
        {"quorvel_link_up", "gauge", label, "1"},
        {"quorvel_client_connected", "gauge", label, "1"},
        {"quorvel_line_up", "gauge", label, "0"},
        {"quorvel_serial_line", "gauge", label + ",state=\"closed\"", "0"},
        {"quorvel_serial_line", "gauge", label + ",state=\"setup\"", "1"},
        {"quorvel_serial_line", "gauge", label + ",state=\"up\"", "0"},
        {"quorvel_serial_line", "gauge", label + ",state=\"unavailable\"", "0"},
        {"quorvel_last_restart_timestamp_seconds", "gauge", label, "1741944413"},
        {"quorvel_frames_to_pbx_total", "counter", label, "12"},
        {"quorvel_frames_from_pbx_total", "counter", label, "34"},
        {"quorvel_messages_to_client_total", "counter", label, "30"},
        {"quorvel_messages_from_client_total", "counter", label, "12"},
        {"quorvel_naks_total", "counter", label, "2"},
        {"quorvel_enquiries_total", "counter", label, "1"},
        {"quorvel_restarts_total", "counter", label, "1"},
        {"quorvel_clients_refused_total", "counter", label, "18446744073709551615"},
        {"quorvel_queue_depth", "gauge", label, "5"},
        {"quorvel_pbx_bytes_sent_total", "counter", label, "120"},
        {"quorvel_pbx_bytes_received_total", "counter", label, "98"},
        {"quorvel_client_bytes_sent_total", "counter", label, "77"},
        {"quorvel_client_bytes_received_total", "counter", label, "66"},
        {"quorvel_pbx_queue_messages", "gauge", label, "3"},
        {"quorvel_client_send_buffer_bytes", "gauge", label, "4096"},
        {"quorvel_info", "gauge", label + ",version=\"3.7.0.12\\\"b\"", "1"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(std::get<0>(e) + "{" + std::get<2>(e) + "}");
        EXPECT_EQ(running.types[std::get<0>(e)], std::get<1>(e));
        EXPECT_FALSE(running.help[std::get<0>(e)].empty());
        EXPECT_EQ(running.value(std::get<0>(e), std::get<2>(e)), std::get<3>(e));
    }
    EXPECT_EQ(running.value("quorvel_status_changed_timestamp_seconds", label),
              running.value("quorvel_status_updated_timestamp_seconds", label));
    // The daemon's three families, two for SerialLine and one for each other status key but the
    // text "Mode"; nothing else.
    EXPECT_EQ(running.order.size(), 24u);
    // Three more samples than families, because quorvel_serial_line has four samples and the other
    // 23 families have one each: 23 + 4 = 27.
    EXPECT_EQ(running.samples.size(), 27u);
    // The old link_up says what it is not, and where to look instead.
    EXPECT_NE(running.help["quorvel_link_up"].find("see quorvel_line_up and quorvel_client_connected"),
              std::string::npos);

    // These words stand for no value, and both have to come out as 0. The stop follows at once, so
    // the last file has to take up the current status rather than repeat what was written before.
    app->setStatus("LastRestart", "never");
    app->setStatus("Client", "none");
    ASSERT_TRUE(stop());
    Exposition stopped(readFile(promFile));
    EXPECT_EQ(stopped.value("quorvel_up", label), "0");
    EXPECT_EQ(stopped.value("quorvel_client_connected", label), "0");
    EXPECT_EQ(stopped.value("quorvel_last_restart_timestamp_seconds", label), "0");
}

TEST_F(StatusModuleTest, PrometheusFileDefaultsToStatusPromInTheLogDirectory) {
    readConfiguration("statusFormat = prometheus\n");
    ASSERT_TRUE(start());
    Exposition exposition(readFile(dir.file("Status.prom")));
    // Without a serviceName setting the label falls back to quorvel.
    EXPECT_EQ(exposition.value("quorvel_up", "service=\"quorvel\""), "1");
    ASSERT_TRUE(stop());
}

// The CSTA counts, whose keys carry names, gather into labelled families: each family once under
// its HELP and TYPE whatever the order of the keys, the names after the key's beginning as labels,
// the answer times as a histogram; a family with no keys yet is left out.
TEST_F(StatusModuleTest, PrometheusCstaCountsBecomeLabelledFamilies) {
    const std::string promFile = dir.file("quorvel.prom");
    readConfiguration("statusFile = " + promFile + "\nstatusFormat = prometheus\n");
    // The keys are mixed on purpose: makeCall is set apart from monitorStart, and a to_client key
    // comes first. The file must list to_pbx before to_client and keep the order of setting within
    // a direction. After the first dot, an error is split again into error and value, but a bucket
    // limit is kept whole: "0.005" stays one label.
    const std::vector<std::pair<const char*, const char*>> status = {
        {"CstaInvokesToClient.cSTAEventReport", "7"},
        {"CstaRejectsToPbx", "1"},
        {"CstaInvokesToPbx.monitorStart", "2"},
        {"CstaErrors.universalFailure.invalidDeviceID", "1"},
        {"CstaErrors.universalFailure.", "1"}, // an error without a value
        {"CstaInvokesToPbx.makeCall", "3"},
        {"CstaRejectsToClient", "0"},
        {"CstaInvokesOutstanding", "1"},
        {"CstaInvokesUnanswered", "0"},
        {"CstaResultSecondsBucket.0.005", "1"},
        {"CstaResultSecondsBucket.10", "4"},
        {"CstaResultSecondsBucket.+Inf", "4"},
        {"CstaResultSecondsSum", "0.915500"},
        {"CstaResultSecondsCount", "4"},
    };
    for (const auto& entry : status) app->setStatus(entry.first, entry.second);
    ASSERT_TRUE(start());
    std::string csta;
    for (const std::string& line : splitLines(readFile(promFile))) {
        // HELP and TYPE lines contain the family name too, so they pass this filter in file order,
        // and the comparison below also proves the grouping. Families such as quorvel_link_up drop
        // out.
        if (line.find("quorvel_csta_") != std::string::npos) csta += line + "\n";
    }
    // A key whose value is 0 still gets its sample; being absent and being 0 are different. The
    // buckets are cumulative, so 1, 4, 4 ends with +Inf equal to the count of 4, and the sum keeps
    // its digits as they were set.
    EXPECT_EQ(csta,
              "# HELP quorvel_csta_invokes_outstanding CSTA invokes relayed either way that wait for their answer; "
              "forgotten when the client's session ends.\n"
              "# TYPE quorvel_csta_invokes_outstanding gauge\n"
              "quorvel_csta_invokes_outstanding{service=\"quorvel\"} 1\n"
              "# HELP quorvel_csta_invokes_unanswered_total CSTA invokes that got no answer within 30 seconds.\n"
              "# TYPE quorvel_csta_invokes_unanswered_total counter\n"
              "quorvel_csta_invokes_unanswered_total{service=\"quorvel\"} 0\n"
              "# HELP quorvel_csta_invokes_total CSTA invokes relayed, by operation and direction: to_pbx from the "
              "client, to_client from the PBX.\n"
              "# TYPE quorvel_csta_invokes_total counter\n"
              "quorvel_csta_invokes_total{service=\"quorvel\",direction=\"to_pbx\",operation=\"monitorStart\"} 2\n"
              "quorvel_csta_invokes_total{service=\"quorvel\",direction=\"to_pbx\",operation=\"makeCall\"} 3\n"
              "quorvel_csta_invokes_total{service=\"quorvel\",direction=\"to_client\",operation=\"cSTAEventReport\"} 7\n"
              "# HELP quorvel_csta_errors_total CSTA returnErrors relayed, by error and its value.\n"
              "# TYPE quorvel_csta_errors_total counter\n"
              "quorvel_csta_errors_total{service=\"quorvel\",error=\"universalFailure\",value=\"invalidDeviceID\"} 1\n"
              "quorvel_csta_errors_total{service=\"quorvel\",error=\"universalFailure\",value=\"\"} 1\n"
              "# HELP quorvel_csta_rejects_total ROSE rejects relayed, by direction: to_pbx from the client, to_client "
              "from the PBX.\n"
              "# TYPE quorvel_csta_rejects_total counter\n"
              "quorvel_csta_rejects_total{service=\"quorvel\",direction=\"to_pbx\"} 1\n"
              "quorvel_csta_rejects_total{service=\"quorvel\",direction=\"to_client\"} 0\n"
              "# HELP quorvel_csta_result_seconds Time from a CSTA invoke to its returnResult or returnError, in "
              "seconds.\n"
              "# TYPE quorvel_csta_result_seconds histogram\n"
              "quorvel_csta_result_seconds_bucket{service=\"quorvel\",le=\"0.005\"} 1\n"
              "quorvel_csta_result_seconds_bucket{service=\"quorvel\",le=\"10\"} 4\n"
              "quorvel_csta_result_seconds_bucket{service=\"quorvel\",le=\"+Inf\"} 4\n"
              "quorvel_csta_result_seconds_sum{service=\"quorvel\"} 0.915500\n"
              "quorvel_csta_result_seconds_count{service=\"quorvel\"} 4\n");
    Exposition whole(readFile(promFile)); // and the file as a whole keeps each family together
    EXPECT_EQ(whole.types["quorvel_csta_result_seconds"], "histogram");
    ASSERT_TRUE(stop());
}

// Each value of SerialLine, a device outage with its reason included, as the one state that is 1
// and as line_up.
TEST_F(StatusModuleTest, PrometheusSerialLineStatesAndLineUp) {
    const std::string promFile = dir.file("quorvel.prom");
    // The hour-long refresh leaves the poll as the way for each new value to reach the file in
    // time.
    readConfiguration("statusFile = " + promFile + "\nstatusFormat = prometheus\nstatusPoll = 1\nstatusRefresh = 3600\n");
    struct Case {
        const char* value; // SerialLine
        const char* state; // the state sample that is 1
        const char* up;    // quorvel_line_up
    };
    // The last value carries its reason after a colon; only the word before it may become the
    // state, and the reason must not show up as a label.
    const Case cases[] = {
        {"closed", "closed", "0"},
        {"setup", "setup", "0"},
        {"up", "up", "1"},
        {"unavailable: No such file or directory", "unavailable", "0"},
    };
    const std::string label = "service=\"quorvel\"";
    // The first case is in place before the start, so the first pass through the loop sets the
    // same value again and finds its sample already there.
    app->setStatus("SerialLine", cases[0].value);
    ASSERT_TRUE(start());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        app->setStatus("SerialLine", c.value);
        const std::string current = label + ",state=\"" + c.state + "\"";
        // Waits for the new state's own sample. Reading the file once more afterwards gives one
        // version for the remaining checks, since the loop does not run between them.
        ASSERT_TRUE(runLoopUntil([&] { return Exposition(readFile(promFile)).value("quorvel_serial_line", current) == "1"; }));
        Exposition exposition(readFile(promFile));
        EXPECT_EQ(exposition.value("quorvel_line_up", label), c.up);
        // Asks for the three other states too: they must be present with 0, not left out. For "up"
        // the four samples are 0, 0, 1, 0.
        for (const char* state : {"closed", "setup", "up", "unavailable"}) {
            EXPECT_EQ(exposition.value("quorvel_serial_line", label + ",state=\"" + state + "\""),
                      std::string(state) == c.state ? "1" : "0");
        }
    }
    ASSERT_TRUE(stop());
}

// A reload that moves the file and changes its format: the new file at once in the new format, the
// old one gone; one that names an unknown format leaves the running settings in force.
TEST_F(StatusModuleTest, ReloadedSettingsMoveAndReshapeTheFile) {
    // Both intervals are an hour, so a new file within the wait can come only from the reload
    // itself.
    readConfiguration("statusFile = " + statusFile + "\nstatusPoll = 3600\nstatusRefresh = 3600\n");
    ASSERT_TRUE(start());
    ASSERT_EQ(read(statusFile)["state"], "running");

    const std::string promFile = dir.file("quorvel-pbx1.prom");
    reload({{"statusFile", promFile.c_str()}, {"statusFormat", "prometheus"}, {"statusPoll", "1"}});
    ASSERT_TRUE(runLoopUntil([&] { return fileExists(promFile); }));
    EXPECT_EQ(Exposition(readFile(promFile)).value("quorvel_up", "service=\"quorvel\""), "1");
    // The old file has to be gone by the time the new one is seen; otherwise a reader of the old
    // path would go on finding a state of running that nobody updates.
    EXPECT_FALSE(fileExists(statusFile));
    // The new poll applies: a change shows without waiting for the hour-long refresh.
    app->setStatus("LinkStatus", "LinkUp");
    ASSERT_TRUE(runLoopUntil(
        [&] { return Exposition(readFile(promFile)).value("quorvel_link_up", "service=\"quorvel\"") == "1"; }));

    // Names the format alone, so file name and poll stay as the first reload set them.
    reload({{"statusFormat", "json"}});
    // A refused reload is recorded as an error on the module and does not stop it, so the test
    // waits for the error code instead of a change in the file.
    ASSERT_TRUE(runLoopUntil([&] { return module()->lastErrorCode() == QV_ERR_NOTIFY_CALLBACK; }));
    EXPECT_NE(std::string(module()->lastError()->cString()).find("statusFormat must be text or prometheus, not \"json\""),
              std::string::npos)
        << module()->lastError()->cString();
    // This change arriving in the same file, in the same format and within the short wait, shows
    // that path, format and poll all outlived the refused reload.
    app->setStatus("LinkStatus", "LinkDown");
    ASSERT_TRUE(runLoopUntil(
        [&] { return Exposition(readFile(promFile)).value("quorvel_link_up", "service=\"quorvel\"") == "0"; }));
    EXPECT_EQ(module()->modState(), MODULE_STARTED);

    ASSERT_TRUE(stop());
    // The closing write goes to the file the reload chose, and the stop must not bring the old
    // path back.
    EXPECT_EQ(Exposition(readFile(promFile)).value("quorvel_up", "service=\"quorvel\""), "0");
    EXPECT_FALSE(fileExists(statusFile));
}

} // namespace
