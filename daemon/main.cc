// Program entry: the first pass over the command line, the optional fork, then the server run.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "app/FCommandLine.h"
#include "app/FFatalExit.h"
#include "app/FProcessInfo.h"
#include "relay/ConfigCheck.h"
#include "relay/RouterApplication.h"
#include "relay/Version.h"
#include "runloop/FdEventLoop.h"

namespace {
const char* const kFamily = "Kestrova";
const char* const kCompanyName = "Kestrova Communications";
const char* const kLegalCopyright = "Copyright (C) the Quorvel authors. MIT License.";

void printVersion() {
    printf("Comments          %s\n", "KestrovaQuorvel");
    printf("CompanyName       %s\n", kCompanyName);
    printf("FileDescription   %s\n", "KestrovaQuorvel");
    printf("FileVersion       %s\n", kQuorvelVersion);
    printf("InternalName      %s\n", "Tessaridium");
    printf("LegalCopyright    %s\n", kLegalCopyright);
    printf("OriginalFilename  %s\n", "Quorvel");
    printf("ProductName       %s\n", "KestrovaQuorvel");
    printf("ProductVersion    %s\n", "R20100126");
}

// The child of -d leaves the terminal it was started from: a session of its own, so that the
// terminal's hang-up and job-control signals no longer reach it, and /dev/null in place of whichever
// of standard input, output and error is that terminal. Redirected ones stay: a file or pipe given
// standard error goes on taking the coded lines of Sys.log. The hang-up that the parent's end
// brings when it led the terminal's session was ignored across the fork; from here SIGHUP is the
// relay's again.
void leaveTerminal() {
    setsid();
    signal(SIGHUP, SIG_DFL);
    int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) return;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (isatty(fd)) dup2(devNull, fd);
    }
    if (devNull > STDERR_FILENO) close(devNull);
}

void runServer() {
    FdEventLoop* loop = new FdEventLoop();
    RouterApplication* application = new RouterApplication(loop); // asks for the signal handlers
    application->run(); // neither object is destroyed before the process ends
}
}

int main(int argc, char** argv) {
    // Both names live for the whole process.
    char* serviceName = static_cast<char*>(malloc(29));
    snprintf(serviceName, 29, "%sTessaridiumVarno720K", kFamily);
    char* displayName = static_cast<char*>(malloc(32));
    snprintf(displayName, 32, "%sTessaridium Varno 720 K", kFamily);
    FProcessInfo::setProcessArguments(argc, argv, nullptr, "Tessaridium", serviceName, displayName, "");

    bool daemonize = false;
    bool checkOnly = false;
    for (int i = 1; i < argc; i++) {
        // "-?" ends with status 1 as it always has; the spellings operators expect end with 0.
        if (strcmp(argv[i], "-?") == 0) {
            FCommandLine::printUsage(stdout, argv[0]);
            exit(1);
        }
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            FCommandLine::printUsage(stdout, argv[0]);
            exit(0);
        }
        if (strcmp(argv[i], "-v") == 0 || strcmp(argv[i], "--version") == 0) {
            printVersion();
            exit(0);
        }
        if (strcmp(argv[i], "-d") == 0) daemonize = true;
        if (strcmp(argv[i], "--check-config") == 0) checkOnly = true;
    }
    if (checkOnly) return ConfigCheck::run(); // starts nothing, forks nothing

    if (daemonize) {
        fflush(nullptr);
        signal(SIGHUP, SIG_IGN);
        pid_t child = fork();
        if (child < 0) fatalExit(EXIT_STATUS_FAILURE, nullptr, "Could not fork for -d: %s\n", strerror(errno));
        if (child != 0) return 0; // the parent ends here
        leaveTerminal();
    }
    runServer();
    return 0;
}
