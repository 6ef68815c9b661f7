/*
 * Keeps what the process was started with and offers it, together with host name, process id and
 * start time, to the rest of the program. setProcessArguments must run before the first
 * processInfo call, because the shared object copies arguments and environment into its own
 * collections once, when it is created. The static getters read the registered values directly and
 * do not need that object.
 */
#include "app/FProcessInfo.h"

#include <climits>
#include <cstring>
#include <unistd.h>

#include "foundation/FArray.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"

namespace {
int registeredArgc = 0;
char** registeredArgv = nullptr;
char** registeredEnvironment = nullptr;
const char* registeredProgramName = "";
const char* registeredServiceName = "";
const char* registeredServiceDisplayName = "";
const char* registeredFurther = "";
FProcessInfo* sharedInfo = nullptr;
}

// Only the pointers are stored, so the arrays and texts have to stay valid for as long as they are
// used. A null text becomes "", which lets the getters return a string in any case.
void FProcessInfo::setProcessArguments(int argc, char** argv, char** environment, const char* programName,
                                       const char* serviceName, const char* serviceDisplayName, const char* further) {
    registeredArgc = argc;
    registeredArgv = argv;
    registeredEnvironment = environment;
    registeredProgramName = programName ? programName : "";
    registeredServiceName = serviceName ? serviceName : "";
    registeredServiceDisplayName = serviceDisplayName ? serviceDisplayName : "";
    registeredFurther = further ? further : "";
}

FProcessInfo::FProcessInfo()
    : _environment(new FMutableDictionary()),
      _arguments(new FMutableArray()),
      _hostName(nullptr),
      _processId(getpid()),
      _startTime((int64_t)currentTime()) {
    for (int i = 0; i < registeredArgc; i++) _arguments->addObject(FString::stringWithCString(registeredArgv[i]));
    for (char** entry = registeredEnvironment; entry && *entry; entry++) {
        // Splits at the first "=" only: "A=b=c" gives the name "A" and the value "b=c". An entry
        // without "=" becomes a name with an empty value.
        const char* equals = strchr(*entry, '=');
        FString* name = equals ? FString::stringWithBytes(*entry, (uint32_t)(equals - *entry))
                               : FString::stringWithCString(*entry);
        _environment->setObjectForKey(FString::stringWithCString(equals ? equals + 1 : ""), name);
    }
    char host[64];
    // The call is given 63 of the 64 bytes and the last one is set to 0, because a name that was
    // cut short need not come back terminated. If the call fails, the name is "localhost".
    if (gethostname(host, sizeof(host) - 1) == 0) {
        host[sizeof(host) - 1] = 0;
        _hostName = new FString(host);
    } else {
        _hostName = new FString("localhost");
    }
}

FProcessInfo* FProcessInfo::processInfo() {
    if (!sharedInfo) sharedInfo = new FProcessInfo(); // lives until the process ends
    return sharedInfo;
}

FString* FProcessInfo::className() {
    return FString::stringWithCString("FProcessInfo");
}

int FProcessInfo::argumentCount() {
    return registeredArgc;
}

char** FProcessInfo::argumentVector() {
    return registeredArgv;
}

const char* FProcessInfo::programName() {
    return registeredProgramName;
}

const char* FProcessInfo::serviceName() {
    return registeredServiceName;
}

const char* FProcessInfo::serviceDisplayName() {
    return registeredServiceDisplayName;
}

const char* FProcessInfo::furtherText() {
    return registeredFurther;
}

FString* FProcessInfo::executableDirectory() {
    // With no registered arguments an empty path is passed, so argv[0] is not read from a null
    // array.
    return executableDirectory("/proc/self/exe", registeredArgc > 0 ? registeredArgv[0] : "");
}

// Prefers the target of the link and falls back to argument0 if the link cannot be read.
FString* FProcessInfo::executableDirectory(const char* link, const char* argument0) {
    char target[PATH_MAX + 1];
    ssize_t length = readlink(link, target, PATH_MAX);
    const char* path = argument0 ? argument0 : "";
    if (length > 0) {
        // readlink does not terminate its result. The buffer is one byte larger than the limit
        // passed, so this write fits even at full length.
        target[length] = 0;
        path = target;
    }
    const char* slash = strrchr(path, '/');
    // "/opt/app/bin" has its last slash at index 8, so 9 bytes are kept: "/opt/app/". A file name
    // can be appended directly. A path without a slash, such as "daemon", gives an empty string.
    return FString::stringWithBytes(path, slash ? (uint32_t)(slash - path) + 1 : 0); // the "/" stays
}
