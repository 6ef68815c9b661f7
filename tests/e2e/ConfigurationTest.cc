// The configuration as the running daemon takes it: a security setting that cannot be read fails
// closed, and SIGHUP reads the file again (what can change in place changes without touching the
// line or the client, what needs a restart keeps its value, a file with errors changes nothing).
#include <algorithm>
#include <csignal>

#include "tests/e2e/E2eSupport.h"

namespace e2e {
namespace {

// Rewrites the daemon's configuration file from its settings and sends SIGHUP; true when the
// reload's outcome line came.
bool reload(testsupport::RelayDaemon& daemon, const std::string& outcome, size_t occurrences = 1) {
    testsupport::writeFile(daemon.dir().file("quorvel.conf"), daemon.configurationText());
    daemon.process().sendSignal(SIGHUP);
    return daemon.waitSysLog(outcome, occurrences);
}

// One message each way, checked byte for byte.
void exchange(CstaClient& client, PbxLine& line, const std::string& upward, const std::string& downward) {
    ASSERT_TRUE(client.send(fromHex("26 80 02 " + upward)));
    EXPECT_EQ(nextFrame(line), "DATA 26 80 02 " + upward);
    ASSERT_TRUE(line.sendData(fromHex("26 80 02 " + downward)));
    EXPECT_EQ(toHex(client.read(5, kWait)), "26 80 02 " + downward);
    std::string acknowledgement = nextFrame(line); // the daemon's, for the PBX's frame
    EXPECT_TRUE(acknowledgement == "ACK0" || acknowledgement == "ACK1") << acknowledgement;
}

// The line number of a key in a configuration text, from 1.
std::string lineOf(const std::string& text, const std::string& key) {
    size_t at = text.find(key + " = ");
    return std::to_string(1 + std::count(text.begin(), text.begin() + (long)at, '\n'));
}

// An allow-list whose line cannot be read (here its quote is not closed) lets nobody in, rather
// than every peer.
TEST_F(RelayTest, AnUnreadableAllowListLetsNobodyIn) {
    daemon.set("cstaClientAllow", "\"127.0.0.1");
    ASSERT_TRUE(daemon.start());
    const std::string path = daemon.dir().file("quorvel.conf");
    EXPECT_NE(daemon.sysLog().find("(ERR0045)Quorvel: cstaClientAllow cannot be read (" + path + " line " +
                                   lineOf(daemon.configurationText(), "cstaClientAllow") +
                                   ": value begins with \", but no terminating \" found); no CSTA client is let in\n"),
              std::string::npos)
        << daemon.sysLog();
    ASSERT_TRUE(client.connect(daemon.port()));
    EXPECT_TRUE(daemon.waitSysLog("(WRN0041)Quorvel: CSTA client 127.0.0.1 refused: not in cstaClientAllow\n"))
        << daemon.sysLog();
    EXPECT_TRUE(line().quietFor(kQuiet)); // the line was never opened
}

TEST_F(RelayTest, ReloadKeepsClientAndLineAndTheNewAllowListMeetsTheNextClient) {
    daemon.set("cstaClientAllow", "127.0.0.1");
    ASSERT_TRUE(startAndConnect());
    exchange(client, line(), "41 42", "43 44");

    daemon.set("cstaClientAllow", "10.0.0.0/8");
    daemon.set("debugLevel", "3");
    const std::string path = daemon.dir().file("quorvel.conf");
    ASSERT_TRUE(reload(daemon, "Configuration reloaded from " + path + ": changed cstaClientAllow, debugLevel\n"))
        << daemon.sysLog();
    // The same client on the same line: no new setup frame, the acknowledgements go on.
    exchange(client, line(), "45 46", "47 48");
    EXPECT_EQ(toHex(line().received()).find("10 02 10 03"), std::string::npos) << toHex(line().received());

    client.close();
    ASSERT_TRUE(daemon.waitSysLog("Quorvel Closing TCP-client connection\n"));
    CstaClient next;
    ASSERT_TRUE(next.connect(daemon.port()));
    EXPECT_TRUE(daemon.waitSysLog("(WRN0041)Quorvel: CSTA client 127.0.0.1 refused: not in cstaClientAllow\n"))
        << daemon.sysLog();
    EXPECT_TRUE(daemon.process().isRunning());
}

TEST_F(RelayTest, AReloadWithErrorsChangesNothingAndRestartKeysKeepTheirRunningValue) {
    ASSERT_TRUE(daemon.start());
    const std::string path = daemon.dir().file("quorvel.conf");
    daemon.set("pbxQueueMax", "12abc");
    daemon.set("enquiryInterval", "5");
    ASSERT_TRUE(reload(daemon, "(ERR0046)Configuration reload: 1 error in " + path + "; nothing changed\n"))
        << daemon.sysLog();
    EXPECT_NE(daemon.sysLog().find("(ERR0046)Configuration reload: " + path + ":" +
                                   lineOf(daemon.configurationText(), "pbxQueueMax") +
                                   ": Invalid value for key: pbxQueueMax = 12abc; using default\n"),
              std::string::npos)
        << daemon.sysLog();
    EXPECT_EQ(daemon.sysLog().find("Configuration reloaded"), std::string::npos);

    daemon.set("pbxQueueMax", "50");
    daemon.set("cstaLinkPort", "1"); // the listening socket stays where it is
    daemon.set("cstaLinkPrt", "2"); // a typo is named, and does not stop the reload
    ASSERT_TRUE(reload(daemon, "Configuration reloaded from " + path + ": changed enquiryInterval, pbxQueueMax\n"))
        << daemon.sysLog();
    std::string sys = daemon.sysLog();
    EXPECT_NE(sys.find("(WRN0016)Configuration reload: cstaLinkPort needs a restart; the running value is kept\n"),
              std::string::npos)
        << sys;
    EXPECT_NE(sys.find("(WRN0015)" + path + ":" + lineOf(daemon.configurationText(), "cstaLinkPrt") + ": unknown key \"cstaLinkPrt\" (did you mean cstaLinkPort?)\n"),
              std::string::npos)
        << sys;
    // Still listening on the port it started with, and serving.
    ASSERT_TRUE(daemon.connectClient(client));
    EXPECT_TRUE(sync());
}

} // namespace
} // namespace e2e
