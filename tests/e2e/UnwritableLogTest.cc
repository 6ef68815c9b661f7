// A log file that cannot be written: the daemon says so once (not once per line), relays on as
// before, and says so again when the file can be written once more.
#include "tests/e2e/E2eSupport.h"

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {
namespace {

TEST_F(RelayTest, UnwritableTraceLogIsReportedOnceAndRelayingGoesOn) {
    const std::string trace = daemon.dir().file("TCPTokenizer.log");
    ASSERT_EQ(mkdir(trace.c_str(), 0700), 0); // a directory in its place: no one can append to it
    daemon.set("tcpLogEnabled", "1");
    ASSERT_TRUE(startAndConnect());

    // Traffic both ways; the client's messages are traced on the TCP side.
    for (const char* payload : {"26 80 01 31", "26 80 01 32", "26 80 01 33"}) {
        ASSERT_TRUE(line().sendData(fromHex(payload)));
        EXPECT_EQ(toHex(client.read(4, kWait)), payload);
        EXPECT_EQ(nextFrame(line()).substr(0, 3), "ACK");
        ASSERT_TRUE(client.send(fromHex(payload)));
        EXPECT_EQ(nextFrame(line()), std::string("DATA ") + payload);
    }
    const std::string report = "(ERR0031)Could not write to file " + trace +
                               ": Is a directory. Check if directory exists and is writable.\n";
    ASSERT_TRUE(daemon.waitSysLog(report));
    EXPECT_EQ(testsupport::countOccurrences(daemon.stderrText(), "(ERR0031)"), 1u) << daemon.stderrText();
    EXPECT_EQ(testsupport::countOccurrences(daemon.stderrText(), trace), 1u) << daemon.stderrText();

    // Writable again: one line says so, and the traces of the client's messages land in the file.
    ASSERT_EQ(rmdir(trace.c_str()), 0);
    ASSERT_TRUE(client.send(fromHex("26 80 01 34")));
    EXPECT_EQ(nextFrame(line()), "DATA 26 80 01 34");
    ASSERT_TRUE(daemon.waitSysLog("(WRN0032)Writing to file " + trace +
                                  " works again; lines not written since the last report: "));
    EXPECT_NE(testsupport::readFile(trace).find("Message:\n"), std::string::npos);
    EXPECT_TRUE(daemon.process().isRunning());
}

} // namespace
} // namespace e2e
