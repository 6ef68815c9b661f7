// The service units forbid memory that is both writable and executable (MemoryDenyWriteExecute).
// The daemon must still load its modules then: dlopen of a position-independent shared object maps
// each segment with its final protection and never makes writable memory executable. The test
// starts the daemon under the kernel's own form of that rule, which the process inherits.
#include <sys/prctl.h>
#include <unistd.h>

#include "tests/e2e/E2eSupport.h"

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_GET_MDWE 66
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

namespace e2e {
namespace {

// In the child before exec: refuse writable-and-executable memory from here on, exec included.
void refuseWriteExecute() {
    if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0) _exit(125);
}

TEST(HardenedModuleTest, StatusModuleLoadsWithWriteExecuteRefused) {
    if (prctl(PR_GET_MDWE, 0, 0, 0, 0) < 0) {
        GTEST_SKIP() << "this kernel has no PR_SET_MDWE (Linux 6.3 and later): not checked here";
    }
    testsupport::RelayDaemon daemon;
    const std::string status = daemon.dir().file("status.txt");
    daemon.set("loadModules", QV_STATUS_MODULE);
    daemon.set("statusFile", status);
    daemon.process().setBeforeExec(refuseWriteExecute);
    ASSERT_TRUE(daemon.start()) << daemon.stderrText();
    EXPECT_TRUE(testsupport::waitForFileText(status, "state=running\n", kWait)) << daemon.stderrText();
    CstaClient client;
    EXPECT_TRUE(daemon.connectClient(client));
    EXPECT_TRUE(daemon.stop());
    EXPECT_NE(testsupport::readFile(status).find("state=stopped\n"), std::string::npos);
    EXPECT_EQ(daemon.sysLog().find("(ERR0060)"), std::string::npos);
}

} // namespace
} // namespace e2e
