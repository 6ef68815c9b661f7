// The relay's status as modules and the service manager see it: the link, the client, the serial
// line, the last restart and the counters, through one session with its faults.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "relay/RouterApplication.h"
#include "tests/support/RelayHost.h"
#include "tools/sim/CstaClient.h"

namespace {

using quorvelsim::CstaClient;
using quorvelsim::fromHex;
using quorvelsim::toHex;
using testsupport::RelayHost;

using Status = std::map<std::string, std::string>;

Status statusOf(RouterApplication* application) {
    Status status;
    FMutableDictionary* info = application->statusInfo();
    FArray* keys = info->allKeys();
    for (uint32_t i = 0; i < keys->count(); i++) {
        FString* key = static_cast<FString*>(keys->objectAtIndex(i));
        status[key->cString()] = info->objectForKey(key)->description()->cString();
    }
    return status;
}

// The CSTA counts there from the start, in their order; the keys with names come with traffic.
const std::vector<std::string> kCstaKeys = {
    "CstaRejectsToPbx", "CstaRejectsToClient", "CstaInvokesOutstanding", "CstaInvokesUnanswered",
    "CstaResultSecondsBucket.0.005", "CstaResultSecondsBucket.0.01", "CstaResultSecondsBucket.0.025",
    "CstaResultSecondsBucket.0.05", "CstaResultSecondsBucket.0.1", "CstaResultSecondsBucket.0.25",
    "CstaResultSecondsBucket.0.5", "CstaResultSecondsBucket.1", "CstaResultSecondsBucket.2.5",
    "CstaResultSecondsBucket.5", "CstaResultSecondsBucket.10", "CstaResultSecondsBucket.+Inf",
    "CstaResultSecondsSum", "CstaResultSecondsCount",
};

// The status before anything happened, with the given keys changed.
Status expected(const Status& changes) {
    Status status = {
        {"LinkStatus", "LinkUp"}, {"Client", "none"},   {"SerialLine", "closed"}, {"LastRestart", "never"},
        {"FramesToPbx", "0"},     {"FramesFromPbx", "0"}, {"MessagesToClient", "0"}, {"MessagesFromClient", "0"},
        {"Naks", "0"},            {"Enquiries", "0"},   {"Restarts", "0"},        {"ClientsRefused", "0"},
        {"MessagesDropped", "0"}, {"FragmentsDiscarded", "0"}, {"BytesToPbx", "0"},  {"BytesFromPbx", "0"},
        {"BytesToClient", "0"},   {"BytesFromClient", "0"},  {"MessagesQueuedForPbx", "0"},
        {"BytesWaitingForClient", "0"}, {"Taps", "0"}, {"TapsDropped", "0"}, {"Version", "3.7.0.12"},
    };
    for (const std::string& key : kCstaKeys) status[key] = key == "CstaResultSecondsSum" ? "0.000000" : "0";
    for (const auto& change : changes) status[change.first] = change.second;
    return status;
}

std::string serviceStatus(RouterApplication* application) {
    return application->serviceStatus()->cString();
}

TEST(RelayStatusTest, KeysComeInTheirOrderWithLinkStatusFirst) {
    RelayHost host;
    host.setUp();
    FArray* keys = host.application()->statusInfo()->allKeys();
    std::vector<std::string> names;
    for (uint32_t i = 0; i < keys->count(); i++) names.push_back(static_cast<FString*>(keys->objectAtIndex(i))->cString());
    std::vector<std::string> order = {"LinkStatus", "Client", "SerialLine", "LastRestart", "FramesToPbx",
                                      "FramesFromPbx", "MessagesToClient", "MessagesFromClient", "Naks",
                                      "Enquiries", "Restarts", "ClientsRefused", "MessagesDropped",
                                      "FragmentsDiscarded", "BytesToPbx", "BytesFromPbx", "BytesToClient",
                                      "BytesFromClient", "MessagesQueuedForPbx", "BytesWaitingForClient",
                                      "Taps", "TapsDropped", "Version"};
    order.insert(order.end(), kCstaKeys.begin(), kCstaKeys.end());
    EXPECT_EQ(names, order);
    EXPECT_EQ(statusOf(host.application()), expected({}));
    EXPECT_EQ(serviceStatus(host.application()), "LinkUp, client none, serial line closed");
}

// One client session: set-up, traffic both ways, the line's NAKs and enquiries, a refused second
// client, a failure of the line, then a client that leaves while a frame awaits its acknowledgement.
TEST(RelayStatusTest, FollowsASessionWithItsFaults) {
    RelayHost host;
    host.setUp();
    RouterApplication* application = host.application();
    auto status = [&] { return statusOf(application); };

    host.line().setAutoAcknowledge(false);
    CstaClient client;
    ASSERT_TRUE(client.connect(host.port()));
    EXPECT_EQ(host.nextFrame(), "DATA (setup)");
    const std::string peer = testsupport::localName(client.fd());
    // Bytes on the line: a data frame is its payload and 5 (DLE STX, DLE ETX, sum), ACK0, ACK1 and
    // ENQ are 2 (DLE and a byte), NAK 1.
    EXPECT_EQ(status(), expected({{"Client", peer}, {"SerialLine", "setup"}, {"BytesToPbx", "5"}}));
    EXPECT_EQ(serviceStatus(application), "LinkUp, client " + peer + ", serial line setup");

    ASSERT_TRUE(host.line().acknowledge());
    ASSERT_TRUE(host.runUntil([&] { return status()["SerialLine"] == "up"; }));
    EXPECT_EQ(serviceStatus(application), "LinkUp, client " + peer + ", serial line up");

    // Traffic both ways: one message each.
    host.line().setAutoAcknowledge(true);
    ASSERT_TRUE(client.send(fromHex("26 80 01 31")));
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    ASSERT_TRUE(host.line().sendData(fromHex("26 80 01 32")));
    ASSERT_TRUE(host.runUntil([&] { return status()["MessagesToClient"] == "1"; }));
    EXPECT_EQ(toHex(client.read(4, 5)), "26 80 01 32");
    EXPECT_EQ(host.nextFrame(), "ACK0"); // the daemon took the PBX's frame
    Status traffic = {{"Client", peer},           {"SerialLine", "up"},       {"FramesToPbx", "1"},
                      {"FramesFromPbx", "1"},     {"MessagesToClient", "1"}, {"MessagesFromClient", "1"},
                      {"BytesToPbx", "16"},       {"BytesFromPbx", "13"},     {"BytesToClient", "4"},
                      {"BytesFromClient", "4"}};
    EXPECT_EQ(status(), expected(traffic));

    // The PBX refuses a frame once (it is sent again, not counted again), the daemon refuses one
    // with a wrong checksum, and the PBX asks for the last acknowledgement.
    host.line().setAutoAcknowledge(false);
    ASSERT_TRUE(client.send(fromHex("26 80 01 33")));
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 33");
    ASSERT_TRUE(host.line().sendNak());
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 33");
    EXPECT_EQ(status()["MessagesQueuedForPbx"], "1"); // in flight until acknowledged
    ASSERT_TRUE(host.line().acknowledge());
    ASSERT_TRUE(host.line().sendDataWithWrongChecksum(fromHex("26 80 01 34")));
    EXPECT_EQ(host.nextFrame(), "NAK");
    ASSERT_TRUE(host.line().sendEnq());
    EXPECT_EQ(host.nextFrame(), "ACK0");
    traffic["FramesToPbx"] = "2";
    traffic["MessagesFromClient"] = "2";
    traffic["Naks"] = "2";
    traffic["Enquiries"] = "1";
    traffic["BytesToPbx"] = "37";   // the frame twice, NAK, ACK0
    traffic["BytesFromPbx"] = "27"; // NAK, ACK1, the frame with the wrong sum, ENQ
    traffic["BytesFromClient"] = "8";
    EXPECT_EQ(status(), expected(traffic));

    CstaClient second;
    ASSERT_TRUE(second.connect(host.port()));
    ASSERT_TRUE(host.runUntil([&] { return status()["ClientsRefused"] == "1"; }));
    EXPECT_TRUE(second.waitClosed(5));
    traffic["ClientsRefused"] = "1";

    // The line fails: both links restart, and the restart is counted with its time.
    time_t before = time(nullptr);
    host.line().hangUp();
    ASSERT_TRUE(host.runUntil([&] { return status()["Restarts"] == "1"; }));
    time_t after = time(nullptr);
    Status restarted = status();
    char low[32], high[32];
    strftime(low, sizeof(low), "%Y-%m-%dT%H:%M:%SZ", gmtime(&before));
    strftime(high, sizeof(high), "%Y-%m-%dT%H:%M:%SZ", gmtime(&after));
    EXPECT_GE(restarted["LastRestart"], std::string(low)); // the form sorts as the time does
    EXPECT_LE(restarted["LastRestart"], std::string(high));
    traffic["Client"] = "none";
    traffic["SerialLine"] = "closed";
    traffic["Restarts"] = "1";
    traffic["LastRestart"] = restarted["LastRestart"];
    EXPECT_EQ(restarted, expected(traffic));
    EXPECT_TRUE(client.waitClosed(5));

    // A client leaves while its last message awaits the PBX's acknowledgement: the link is down
    // until the PBX has it, and that orderly restart is no failure.
    ASSERT_TRUE(host.line().reopen());
    CstaClient third;
    ASSERT_TRUE(third.connect(host.port()));
    EXPECT_EQ(host.nextFrame(), "DATA (setup)");
    ASSERT_TRUE(host.line().acknowledge());
    ASSERT_TRUE(third.send(fromHex("26 80 01 35")));
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 35");
    third.close();
    ASSERT_TRUE(host.runUntil([&] { return status()["LinkStatus"] == "LinkDown"; }));
    EXPECT_EQ(status()["Client"], "none");
    EXPECT_EQ(status()["SerialLine"], "up");
    EXPECT_EQ(serviceStatus(application), "LinkDown, client none, serial line up");
    ASSERT_TRUE(host.line().acknowledge());
    ASSERT_TRUE(host.runUntil([&] { return status()["LinkStatus"] == "LinkUp"; }));
    traffic["FramesToPbx"] = "3";
    traffic["MessagesFromClient"] = "3";
    traffic["BytesToPbx"] = "51";   // the setup frame and one data frame
    traffic["BytesFromPbx"] = "31"; // their two acknowledgements
    traffic["BytesFromClient"] = "12";
    EXPECT_EQ(status(), expected(traffic));
}

} // namespace
