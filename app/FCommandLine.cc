#include "app/FCommandLine.h"

#include <string>

#include "foundation/FArray.h"
#include "foundation/FString.h"

namespace FCommandLine {

// The first three and the version and help switches end the process before the server starts
// (program entry); -c, -loadModules and -svcId are read by the application frame.
const FCommandLineSwitch kSwitches[] = {
    {{"-d"}, nullptr, "run as daemon (fork)"},
    {{"-c"}, "<config file>", "read this configuration file instead of Default.conf beside the executable"},
    {{"-loadModules"}, "<list>", "load these modules (names separated by \";\") instead of a configuration file"},
    {{"-svcId"}, "<group/name>", "set serviceName to the text after the first \"/\""},
    {{"-v", "--version"}, nullptr, "print version information"},
    {{"-?", "-h", "--help"}, nullptr, "print this help"},
    {{nullptr}, nullptr, nullptr},
};

void printUsage(FILE* out, const char* program) {
    fprintf(out, "Usage: %s [options]\n", program);
    for (const FCommandLineSwitch* entry = kSwitches; entry->names[0]; entry++) {
        std::string line = "\t";
        for (int i = 0; i < 3 && entry->names[i]; i++) line += std::string(i ? ", " : "") + entry->names[i];
        if (entry->value) line += std::string(" ") + entry->value;
        fprintf(out, "%s %s\n", line.c_str(), entry->help);
    }
}

namespace {
// The table's entry for the argument, or null.
const FCommandLineSwitch* switchNamed(FString* argument) {
    for (const FCommandLineSwitch* entry = kSwitches; entry->names[0]; entry++) {
        for (int i = 0; i < 3 && entry->names[i]; i++) {
            if (argument->isEqualToCString(entry->names[i])) return entry;
        }
    }
    return nullptr;
}
} // namespace

FMutableArray* unknownArguments(FArray* arguments) {
    FMutableArray* unknown = FMutableArray::mutableArray();
    for (uint32_t i = 1; i < arguments->count(); i++) {
        FString* argument = static_cast<FString*>(arguments->objectAtIndex(i));
        const FCommandLineSwitch* entry = switchNamed(argument);
        if (!entry) unknown->addObject(argument);
        else if (entry->value) i++; // its value is no switch of its own
    }
    return unknown;
}

} // namespace FCommandLine
