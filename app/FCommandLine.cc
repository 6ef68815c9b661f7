/*
 * Turns the daemon's argument list into start-up decisions, in passes that do not depend on each
 * other. takeSwitches acts on the switches that shape set-up: it writes module names and the
 * service name into configuration and answers the path to read, so configuration must exist before
 * it is called. unknownArguments walks the same list against kSwitches and collects what no entry
 * covers. The table feeds the usage text and that check, but takeSwitches matches its switches by
 * literal text, so a new switch needs both an entry and code that acts on it.
 */
#include "app/FCommandLine.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/FFatalExit.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "config/FSettings.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"

namespace FCommandLine {

// The first three and the version and help switches end the process before the server starts
// (program entry); -c, -loadModules and -svcId are read by the application frame.
const FCommandLineSwitch kSwitches[] = {
    {{"-d"}, nullptr, "run as daemon (fork)"},
    {{"-c"}, "<config file>",
     "read this configuration file instead of Default.conf beside the executable (or, without one, the installed "
     "quorvel.conf)"},
    {{"-loadModules"}, "<list>", "load these modules (names separated by \";\") instead of a configuration file"},
    {{"-svcId"}, "<group/name>", "set serviceName to the text after the first \"/\""},
    {{"--check-config"}, nullptr, "check the configuration file (the one -c names, or the default) and exit"},
    {{"-v", "--version"}, nullptr, "print version information"},
    {{"-?", "-h", "--help"}, nullptr, "print this help"},
    {{nullptr}, nullptr, nullptr},
};

void printUsage(FILE* out, const char* program) {
    fprintf(out, "Usage: %s [options]\n", program);
    for (const FCommandLineSwitch* entry = kSwitches; entry->names[0]; entry++) {
        std::string line = "\t";
        // The bound of 3 matters as well as the null test: the help entry fills all three names
        // and leaves no null to stop at. The version entry becomes "-v, --version".
        for (int i = 0; i < 3 && entry->names[i]; i++) line += std::string(i ? ", " : "") + entry->names[i];
        if (entry->value) line += std::string(" ") + entry->value;
        fprintf(out, "%s %s\n", line.c_str(), entry->help);
    }
}

namespace {
#ifndef QUORVEL_INSTALLED_CONFIG
// Only a fallback: a build that defines the macro itself chooses another place.
#define QUORVEL_INSTALLED_CONFIG "/etc/quorvel/quorvel.conf"
#endif
// The configuration file `make install` puts in place, read when no Default.conf is beside the executable.
const char* const kInstalledConfigFile = QUORVEL_INSTALLED_CONFIG;

// Index of the first argument equal to the switch, or -1.
int findSwitch(FArray* arguments, const char* name) {
    // Starts at 1 because argument 0 is the program. The first match wins, whereas of several -c
    // the last one counts.
    for (uint32_t i = 1; i < arguments->count(); i++) {
        if (static_cast<FString*>(arguments->objectAtIndex(i))->isEqualToCString(name)) return (int)i;
    }
    return -1;
}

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
        // For "prog -c a.conf extra", -c has a value in the table, so a.conf is skipped and only
        // extra is collected.
        const FCommandLineSwitch* entry = switchNamed(argument);
        if (!entry) unknown->addObject(argument);
        else if (entry->value) i++; // its value is no switch of its own
    }
    return unknown;
}

// The answer is borrowed text (an argument, a formatted string or the constant), so the caller
// must not free it. It is null only when modules were named instead of a file.
const char* takeSwitches(FArray* arguments, const char* binDir, bool* mustRead) {
    const char* path = nullptr;
    *mustRead = false;
    for (uint32_t i = 1; i < arguments->count(); i++) {
        if (!static_cast<FString*>(arguments->objectAtIndex(i))->isEqualToCString("-c")) continue;
        // With "-c" as the last of two arguments, 1 + 1 >= 2 ends the process here, so the ++i
        // below stays inside the array.
        if (i + 1 >= arguments->count()) {
            fatalExit(EXIT_STATUS_CONFIG, errorLog, "(ASSERTION FAILED) FApplication: switch \"-c\" found on commandline "
                      "but no further argument (Configuration File)\n. Killing process\n");
        }
        path = static_cast<FString*>(arguments->objectAtIndex(++i))->cString(); // a later -c wins
        *mustRead = true;
    }

    int index = findSwitch(arguments, "-loadModules");
    if (index >= 0) {
        if ((uint32_t)index + 1 >= arguments->count()) {
            fatalExit(EXIT_STATUS_CONFIG, errorLog, "(ASSERTION FAILED) FApplication: switch \"-loadModules\" found on "
                      "commandline but no further argument\n. Killing process\n");
        }
        configuration->setObjectForCStringKey(arguments->objectAtIndex(index + 1), "loadModules");
    }

    index = findSwitch(arguments, "-svcId");
    if (index >= 0) {
        if ((uint32_t)index + 1 >= arguments->count()) {
            fatalExit(EXIT_STATUS_CONFIG, errorLog, "(ASSERTION FAILED) FApplication: switch \"-svcId\" found on "
                      "commandline but no further argument\n. Killing process\n");
        }
        const char* value = static_cast<FString*>(arguments->objectAtIndex(index + 1))->cString();
        // Cuts at the first slash: "a/b/c" gives "b/c", and "a/" gives an empty name. A
        // serviceName in the configuration file replaces this one later, when
        // FFrameworkSettings::readFromFile runs.
        const char* slash = strchr(value, '/');
        if (!slash) {
            fatalExit(EXIT_STATUS_CONFIG, errorLog, "(ASSERTION FAILED) FApplication: unparsable svcId value on commnad "
                      "line\n. Killing process\n");
        }
        configurationSetText("serviceName", slash + 1);
    }

    // Must come before the search for a default file, which relies on path being null and on
    // loadModules to tell whether anything was chosen.
    if (path && configuration->objectForCStringKey("loadModules")) {
        logTo(errorLog, "(ASSERTION FAILED) Command line parameters \"-c\" and \"-loadModules\" are mutually "
                        "exclusive. Ignoring \"-c\"\n");
        logTo(sysLog, "(ERR0040)Command line parameters \"-c\" and \"-loadModules\" are mutually exclusive. "
                      "Ignoring \"-c\"\n");
        path = nullptr;
        *mustRead = false;
    }

    if (!configuration->objectForCStringKey("loadModules") && !path) {
        // Joined without a separator because binDir already ends in "/".
        path = FString::stringWithFormat("%sDefault.conf", binDir)->cString();
        logTo(errorLog, "Did not get Conf-File via command-line, looking in binpath for default : %s\n", path);
        FILE* file = openFile(path, "r");
        // Both files are opened only to see whether they can be read; the caller reads by path.
        // The second is tried only after the first fails, so just one needs closing.
        FILE* installed = file ? nullptr : openFile(kInstalledConfigFile, "r");
        if (file) {
            logTo(errorLog, "Found default Conf-File %s\n", path);
            fclose(file);
            *mustRead = true;
        } else if (installed) {
            // An installed daemon has no Default.conf beside it: the system's file is its default.
            path = kInstalledConfigFile;
            logTo(errorLog, "Found installed Conf-File %s\n", path);
            fclose(installed);
            *mustRead = true;
        } else {
            // path stays set and mustRead false, so FApplication::run logs the failed read,
            // carries on and still queues ConfigurationAvailable, which brings set-up about with
            // the defaults.
            logTo(errorLog, "Did NOT find default Conf-File %s; Using default values\n", path);
            logTo(sysLog, "(WRN0030)Did NOT find default Conf-File %s; Using default values\n", path);
        }
    }
    return path;
}


} // namespace FCommandLine
