// Program entry: the first pass over the command line, the optional fork, then the server run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "app/FCommandLine.h"
#include "app/FProcessInfo.h"
#include "relay/RouterApplication.h"
#include "runloop/FdEventLoop.h"

namespace {
const char* const kFamily = "Kestrova";
const char* const kCompanyName = "Kestrova Communications";
const char* const kLegalCopyright = "Copyright (C) Kestrova Communications. All rights reserved.";

void printVersion() {
    printf("Comments          %s\n", "KestrovaQuorvel");
    printf("CompanyName       %s\n", kCompanyName);
    printf("FileDescription   %s\n", "KestrovaQuorvel");
    printf("FileVersion       %s\n", "3.7.0.12");
    printf("InternalName      %s\n", "Tessaridium");
    printf("LegalCopyright    %s\n", kLegalCopyright);
    printf("OriginalFilename  %s\n", "Quorvel");
    printf("ProductName       %s\n", "KestrovaQuorvel");
    printf("ProductVersion    %s\n", "R20100126");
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
    }

    if (daemonize) {
        fflush(nullptr);
        pid_t child = fork();
        if (child < 0) return 1;  // a failed fork: nothing runs
        if (child != 0) return 0; // the parent ends here
    }
    runServer();
    return 0;
}
