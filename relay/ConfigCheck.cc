/*
 * Checks a configuration file in one pass and turns the findings into an exit status. run takes
 * the path from the command line, reads the file, gathers problems from the settings tables and
 * then from checkRelayRules into one list, and prints them through say in line order. While it
 * works, the global configuration points to a temporary dictionary, which is why each outcome runs
 * on to the common clean-up at the end.
 */
#include "relay/ConfigCheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "app/FCommandLine.h"
#include "app/FFrameworkSettings.h"
#include "app/FProcessInfo.h"
#include "client/ClientAllowList.h"
#include "config/FConfig.h"
#include "config/FSettings.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "relay/RouterApplication.h"

namespace {
void say(const char* file, uint32_t line, const FSettingProblem& problem) {
    std::string where = line ? std::string(file) + ":" + std::to_string(line) : std::string(file);
    fprintf(stderr, "%s: %s%s\n", where.c_str(), problem.warning ? "warning: " : "", problem.text.c_str());
}

// What the relay itself requires of a file beyond the tables: its serial device, and addresses in
// the allow-list.
void checkRelayRules(FConfig* file, std::vector<FSettingProblem>& problems) {
    FString* device = file->valueForCStringKey("serialDevice");
    if (!device) {
        problems.push_back({0, "Missing mandatory key \"serialDevice\"", false});
    } else {
        // Only a warning: an adapter may be plugged in later, and the daemon waits for it.
        struct stat info;
        const char* reason = nullptr;
        // errno is read straight after the failed stat, before another call can overwrite it.
        if (stat(device->cString(), &info) != 0) reason = strerror(errno);
        else if (!S_ISCHR(info.st_mode)) reason = "not a character device";
        if (reason) {
            problems.push_back({file->lineOfKey("serialDevice"),
                                std::string("serial device ") + device->cString() + " not usable now: " + reason, true});
        }
    }
    FString* allowed = file->valueForCStringKey("cstaClientAllow");
    // A key that already has a problem recorded is skipped, so its entries are not examined a
    // second time here.
    if (allowed && !file->hasProblemWithKey("cstaClientAllow")) {
        for (const std::string& entry : ClientAllowList::invalidEntries(allowed)) {
            problems.push_back({file->lineOfKey("cstaClientAllow"),
                                "Invalid entry in cstaClientAllow: " + entry + "; left out", false});
        }
    }
}
} // namespace

namespace ConfigCheck {

int run() {
    // The caller's dictionary is only set aside, neither released nor changed, and is put back
    // before returning.
    FMutableDictionary* saved = configuration;
    configuration = new FMutableDictionary(); // the switches' values land here, not in a running daemon's
    char* binDir = copyCString(FProcessInfo::executableDirectory()->cString());
    bool mustRead = false;
    const char* path = FCommandLine::takeSwitches(FProcessInfo::processInfo()->arguments(), binDir, &mustRead);
    free(binDir);
    int status = 0;
    FConfig* file = new FConfig();
    if (!path) {
        fprintf(stderr, "no configuration file to check (-loadModules was given without -c)\n");
        status = 1;
    } else if (file->readFile(path) != 0) {
        fprintf(stderr, "%s: cannot be read: %s\n", path, strerror(errno));
        status = 1;
    } else {
        FFrameworkSettings::registerTables();
        RouterApplication::registerTables();
        std::vector<FSettingProblem> problems = checkSettings(file);
        checkRelayRules(file, problems);
        // Problems without a line carry 0 and come first, such as a missing serialDevice. The sort
        // is stable, so on equal lines the table findings stay ahead of the relay's own.
        std::stable_sort(problems.begin(), problems.end(),
                         [](const FSettingProblem& a, const FSettingProblem& b) { return a.line < b.line; });
        for (const FSettingProblem& problem : problems) {
            say(path, problem.line, problem);
            // Warnings are printed but leave the status at 0, so an unplugged adapter alone does
            // not fail the check.
            if (!problem.warning) status = 1;
        }
        if (status == 0) printf("%s: no problems found\n", path);
    }
    file->release();
    configuration->release();
    configuration = saved;
    return status;
}

} // namespace ConfigCheck
