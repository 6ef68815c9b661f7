// The shared record of the process. It is built once per process, so every case runs in a
// child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/FProcessInfo.h"
#include "foundation/FArray.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "tests/support/TestSupport.h"

namespace {

// A match gives an empty string, so the results can simply be joined: the joined text is empty
// exactly when every check passed, and otherwise it lists all failures at once.
std::string difference(const char* what, const std::string& got, const std::string& expected) {
    return got == expected ? "" : std::string(what) + ": got \"" + got + "\", expected \"" + expected + "\"\n";
}

// Registers the data, builds the shared record and returns every difference found.
std::string checkProcessInfo(char** environment, const char* expectedEnvironment) {
    // The strings and the vector are static because the registered pointer itself is handed back
    // by argumentVector(), as checked below; it must stay valid after this call.
    static char arg0[] = "/opt/quorvel/bin/quorvel", arg1[] = "-c", arg2[] = "x.conf";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    // Registration has to precede the first processInfo() call, which builds the record from this
    // data. The count of 3 leaves out the closing null pointer.
    FProcessInfo::setProcessArguments(3, argv, environment, "quorvel", "svc", "Service", "more");
    // The clock is read on both sides of the building call and cut to whole seconds. A record
    // built as the second changes from 100 to 101 may carry either value and still pass.
    int64_t before = (int64_t)currentTime();
    FProcessInfo* info = FProcessInfo::processInfo();
    int64_t after = (int64_t)currentTime();

    // The zeroed buffer and the size reduced by one keep the name terminated even if it is cut
    // short.
    char host[64] = {0};
    std::string expectedHost = gethostname(host, sizeof(host) - 1) == 0 ? host : "localhost";
    std::string problems;
    problems += difference("same instance", FProcessInfo::processInfo() == info ? "yes" : "no", "yes");
    problems += difference("arguments", info->arguments()->description()->cString(), "(/opt/quorvel/bin/quorvel,-c,x.conf)");
    problems += difference("environment", info->environment()->description()->cString(), expectedEnvironment);
    problems += difference("host name", info->hostName()->cString(), expectedHost);
    problems += difference("process number", std::to_string(info->processId()), std::to_string(getpid()));
    problems += difference("start time", info->startTime() >= before && info->startTime() <= after ? "within" : "outside",
                         "within");
    problems += difference("class name", info->className()->cString(), "FProcessInfo");
    problems += difference("argument count", std::to_string(FProcessInfo::argumentCount()), "3");
    problems += difference("argument vector", FProcessInfo::argumentVector() == argv ? "registered" : "other", "registered");
    problems += difference("program name", FProcessInfo::programName(), "quorvel");
    problems += difference("service name", FProcessInfo::serviceName(), "svc");
    problems += difference("service display name", FProcessInfo::serviceDisplayName(), "Service");
    problems += difference("further text", FProcessInfo::furtherText(), "more");
    return problems;
}

// This runs inside the child of a death test and never returns. The parent sees only the exit code
// and stderr, so the differences are written there and any of them turns the code into 1.
void runInChild(char** environment, const char* expectedEnvironment) {
    std::string problems = checkProcessInfo(environment, expectedEnvironment);
    fputs(problems.c_str(), stderr);
    exit(problems.empty() ? 0 : 1);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so the child is forked
// before the ordinary cases have run.
TEST(FProcessInfoDeathTest, BuiltFromTheRegisteredData) {
    // The entries cover the splitting rule: the first equals sign separates name and value, so
    // "A=b=c" gives A with "b=c". "EMPTY=" and "BARE" both give an empty value.
    static char home[] = "HOME=/root", empty[] = "EMPTY=", bare[] = "BARE", split[] = "A=b=c";
    static char* environment[] = {home, empty, bare, split, nullptr};
    // The pattern demands an empty stderr, so a reported difference fails the case and its text
    // appears in the failure message.
    EXPECT_EXIT(runInChild(environment, "HOME : /root\r\nEMPTY : \r\nBARE : \r\nA : b=c"), ::testing::ExitedWithCode(0),
                "^$");
}

TEST(FProcessInfoDeathTest, NoRegisteredEnvironmentGivesAnEmptyDictionary) {
    EXPECT_EXIT(runInChild(nullptr, ""), ::testing::ExitedWithCode(0), "^$");
}

// The executable's directory comes from the link the kernel keeps to it, so that it holds also
// when argument 0 has no directory (started through PATH); argument 0 only where no link is read.
TEST(FProcessInfoTest, ExecutableDirectory) {
    testsupport::TempDir dir;
    // The target need not exist, because the link's text is read and not followed.
    ASSERT_EQ(symlink("/opt/relay/bin/quorvel", dir.file("link").c_str()), 0);
    struct Case {
        std::string link;      // what is read as the link to the executable
        const char* argument0; // the fallback
        std::string expected;
    } cases[] = {
        {dir.file("link"), "quorvel", "/opt/relay/bin/"},
        {dir.file("missing"), "/usr/sbin/quorvel", "/usr/sbin/"},
        {dir.file("missing"), "./quorvel", "./"},
        {dir.file("missing"), "quorvel", ""},
    };
    // The result keeps everything up to and including the last slash, so "./quorvel" gives "./"
    // and a bare "quorvel" gives an empty string.
    for (const Case& c : cases) {
        EXPECT_STREQ(FProcessInfo::executableDirectory(c.link.c_str(), c.argument0)->cString(), c.expected.c_str())
            << c.link << " " << c.argument0;
    }
    // The kernel's link holds a path with symbolic links resolved, so the configured build
    // directory is resolved as well before comparing. With a null buffer realpath allocates the
    // result, which is why it is freed here.
    char* build = realpath(QUORVEL_BINARY_DIR, nullptr);
    EXPECT_EQ(std::string(FProcessInfo::executableDirectory()->cString()), std::string(build) + "/tests/");
    free(build);
    testsupport::drainPool();
}

} // namespace
