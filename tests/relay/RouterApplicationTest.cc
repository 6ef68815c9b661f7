// The relay application's coordination of its links, hosted in the test process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/SccLink.h"
#include "config/FConfig.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "relay/RouterApplication.h"
#include "relay/TestController.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FNotification.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/RelayHost.h"
#include "tools/sim/CstaClient.h"

namespace {

using quorvelsim::CstaClient;
using quorvelsim::fromHex;
using quorvelsim::toHex;
using testsupport::countOccurrences;
using testsupport::RelayHost;

std::string linkStatus(RouterApplication* application) {
    FObject* value = application->statusInfo()->objectForCStringKey("LinkStatus");
    return value ? value->description()->cString() : "<none>";
}

// A client comes and goes: the status follows, and the links restart only once everything the
// client left for the PBX has been acknowledged.
TEST(RouterApplicationTest, LinksRestartAfterClientLeftAndPbxTookEverything) {
    RelayHost host;
    host.setUp();
    RouterApplication* application = host.application();
    EXPECT_EQ(linkStatus(application), "LinkUp");

    CstaClient client;
    ASSERT_TRUE(client.connect(host.port()));
    EXPECT_EQ(host.nextFrame(), "DATA (setup)");
    ASSERT_TRUE(host.runUntil([&] { return host.pbxLink()->acknowledged(); }));
    // "V24SendBufferEmpty" with a client connected changes nothing.
    FNotificationCenter::defaultCenter()->postNotificationName(FString::stringWithCString("V24SendBufferEmpty"),
                                                               application);
    EXPECT_NE(host.pbxLink()->v24Socket(), nullptr);
    EXPECT_NE(host.clientLink()->clientSocket(), nullptr);

    host.line().setAutoAcknowledge(false);
    ASSERT_TRUE(client.send(fromHex("26 80 01 31")));
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    client.close();
    ASSERT_TRUE(host.runUntil([&] { return application->linkDown(); }));
    EXPECT_EQ(linkStatus(application), "LinkDown");
    host.runFor(0.05);
    EXPECT_NE(host.pbxLink()->v24Socket(), nullptr); // still waiting for the acknowledgement

    ASSERT_TRUE(host.line().acknowledge());
    ASSERT_TRUE(host.runUntil([&] { return host.pbxLink()->v24Socket() == nullptr; }));
    EXPECT_EQ(linkStatus(application), "LinkUp");
    EXPECT_EQ(host.clientLink()->clientSocket(), nullptr);
}

TEST(RouterApplicationTest, ServerShutdownStopsBothLinksOnce) {
    RelayHost host;
    host.setUp();
    host.application()->requestShutdown();
    ASSERT_TRUE(host.runUntil([&] { return host.pbxLink()->isStopped(); }));
    EXPECT_TRUE(host.clientLink()->isStopped());
    EXPECT_EQ(host.clientLink()->serverSocket(), nullptr);
    EXPECT_EQ(countOccurrences(host.sysLog(), "Server shutdown\n"), 1u);
}

TEST(RouterApplicationTest, EventsForTheApplicationOnlyWriteALine) {
    RelayHost host;
    host.setUp();
    FEvent* event = new FEvent();
    event->setType(SOCKET_NOTIFY);
    host.application()->processEvent(event);
    event->release();
    EXPECT_NE(host.linkLog().find("(ASSERTION FAILED) RouterApplication::processEvent:Got an unknown  event\n"),
              std::string::npos);
}

// Without a client port the relay cannot serve: it stops the modules and asks the loop to end.
TEST(RouterApplicationTest, PairingFailureRequestsTheEndOfTheLoop) {
    RelayHost host;
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)host.port());
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    host.setUp();
    close(holder);
    EXPECT_TRUE(FEventLoop::exitRequested());
    EXPECT_EQ(host.clientLink()->serverSocket(), nullptr);
    EXPECT_NE(host.linkLog().find("RouterApplication Created with following Configuration :\n"), std::string::npos);
}

// A ranged key outside its range, or not a whole number, keeps its default with the warning lines.
TEST(RouterApplicationTest, RangedKeysOutsideTheirRangeKeepTheirDefault) {
    const struct {
        const char* key;     // the setting
        const char* value;   // its value in the file
        int taken;           // its value afterwards
        const char* warning; // the sysLog line, or null when the value is taken
    } cases[] = {
        {"cstaLinkPort", "99999", 2555, "(WRN0014)Invalid value for key: cstaLinkPort = 99999; using default\n"},
        {"cstaLinkPort", "0", 2555, "(WRN0014)Invalid value for key: cstaLinkPort = 0; using default\n"},
        {"cstaLinkPort", "-1", 2555, "(WRN0014)Invalid value for key: cstaLinkPort = -1; using default\n"},
        {"cstaLinkPort", "25x", 2555, "(WRN0014)Invalid value for key: cstaLinkPort = 25x; using default\n"},
        {"cstaLinkPort", "65535", 65535, nullptr},
        {"shutdownDrainSeconds", "61", 5, "(WRN0014)Invalid value for key: shutdownDrainSeconds = 61; using default\n"},
        {"shutdownDrainSeconds", "-1", 5, "(WRN0014)Invalid value for key: shutdownDrainSeconds = -1; using default\n"},
        {"shutdownDrainSeconds", "0", 0, nullptr},
        {"shutdownDrainSeconds", "60", 60, nullptr},
        {"enquiryInterval", "0", 20, "(WRN0014)Invalid value for key: enquiryInterval = 0; using default\n"},
        {"enquiryInterval", "601", 20, "(WRN0014)Invalid value for key: enquiryInterval = 601; using default\n"},
        {"enquiryInterval", "1", 1, nullptr},
        {"disconnectDrainSeconds", "61", 5, "(WRN0014)Invalid value for key: disconnectDrainSeconds = 61; using default\n"},
        {"disconnectDrainSeconds", "0", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        RelayHost host;
        host.set(c.key, c.value);
        testsupport::StderrCapture capture; // the relay's own channels do not exist yet
        host.setUp();
        std::string errors = capture.text();
        EXPECT_EQ(configurationInt(c.key, -2), c.taken);
        if (c.warning) {
            EXPECT_NE(errors.find(c.warning), std::string::npos) << errors;
            EXPECT_NE(errors.find(std::string("(ASSERTION FAILED) ") + (c.warning + 9)), std::string::npos) << errors;
        } else {
            EXPECT_EQ(errors.find("WRN0014"), std::string::npos) << errors;
        }
        FEventLoop::resetExitState(); // a default port that is taken here ends the relay's loop
    }
}

// "moduleTestCfg" selects the arrangement by exact text; anything else pairs the links directly.
TEST(TestControllerTest, ModeIsChosenByExactText) {
    const struct {
        const char* text;          // the setting, or null when absent
        TestController::Mode mode; // the arrangement
    } cases[] = {
        {"record", TestController::MODE_RECORD}, {"playback", TestController::MODE_PLAYBACK},
        {"Record", TestController::MODE_NORMAL}, {"normal", TestController::MODE_NORMAL},
        {"", TestController::MODE_NORMAL},       {nullptr, TestController::MODE_NORMAL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestController(c.text).mode(), c.mode) << (c.text ? c.text : "(absent)");
    }
}

TEST(TestControllerTest, NormalModePairsTheLinksWithEachOther) {
    RelayHost host;
    host.setUp();
    EXPECT_EQ(host.pbxLink()->peer(), static_cast<LinkInterface*>(host.clientLink()));
    EXPECT_EQ(host.clientLink()->peer(), static_cast<LinkInterface*>(host.pbxLink()));
    EXPECT_FALSE(FEventLoop::exitRequested());
}

} // namespace
