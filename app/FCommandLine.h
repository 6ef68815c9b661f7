// The daemon's command-line switches: one table behind the usage text and behind the warning
// about arguments that no switch takes.
#pragma once

#include <cstdio>

class FArray;
class FMutableArray;

// One switch of the command line.
struct FCommandLineSwitch {
    const char* names[3]; // the switch and its other spellings, null where unused
    const char* value;    // what the next argument holds, as the usage shows it; null for none
    const char* help;     // a few words for the usage text
};

namespace FCommandLine {
// Every switch the daemon takes, ended by an entry without names.
extern const FCommandLineSwitch kSwitches[];

// "Usage: <program> [options]" and one line per switch.
void printUsage(FILE* out, const char* program);
// The arguments after argument 0 that are neither a switch nor the value that follows one, in
// order (an autoreleased array of FStrings).
FMutableArray* unknownArguments(FArray* arguments);
// Takes -loadModules and -svcId into configuration and answers the configuration file to read:
// the last -c's; without -c and -loadModules Default.conf in binDir, or else the installed
// configuration file when it exists; or null. mustRead: the file was named or found, so that not
// being able to read it is a fault. A switch without its value ends the process.
const char* takeSwitches(FArray* arguments, const char* binDir, bool* mustRead);
} // namespace FCommandLine
