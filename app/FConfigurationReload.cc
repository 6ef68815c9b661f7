#include "app/FConfigurationReload.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/FApplication.h"
#include "app/FFrameworkSettings.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "config/FSettings.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "runloop/FNotification.h"

namespace {
bool sameText(FObject* a, FObject* b) {
    if (!a || !b) return a == b;
    return a->description()->isEqualToString(b->description());
}

// Adds ", key" (or "key" first) to a list of names.
void addName(std::string& list, const char* key) {
    if (!list.empty()) list += ", ";
    list += key;
}

// The problems that make a file unusable for a reload: lines that are not settings, values refused.
// An unknown key is only warned about, as at start.
size_t reportErrors(FConfig* file, const char* path) {
    size_t errors = 0;
    for (const FSettingProblem& problem : checkSettings(file)) {
        if (problem.warning || problem.text.compare(0, 12, "unknown key ") == 0) continue;
        logTo(sysLog, "(ERR0046)Configuration reload: %s:%u: %s\n", path, problem.line, problem.text.c_str());
        errors++;
    }
    return errors;
}

// The registered keys whose value differs between the two readings (in configuration for the keys
// kept there, in the files for the keys the modules read themselves), in alphabetical order.
std::string changedKeys(FDictionary* before, FConfig* oldFile, FConfig* newFile) {
    std::vector<std::string> names;
    std::vector<std::string> seen;
    auto consider = [&](FString* key) {
        if (!key || !isKnownSetting(key->cString())) return;
        for (const std::string& name : seen) {
            if (strcasecmp(name.c_str(), key->cString()) == 0) return;
        }
        seen.push_back(key->cString());
        FObject* was = before->objectForKey(key);
        FObject* now = configuration->objectForKey(key);
        bool differs = (was || now) ? !sameText(was, now)
                                    : !sameText(oldFile->valueForKey(key), newFile->valueForKey(key));
        if (differs) names.push_back(key->cString());
    };
    for (FDictionary* dictionary : {before, static_cast<FDictionary*>(configuration)}) {
        FMutableArray* keys = dictionary->allKeys();
        for (uint32_t i = 0; i < keys->count(); i++) consider(dynamic_cast<FString*>(keys->objectAtIndex(i)));
    }
    for (FConfig* file : {oldFile, newFile}) {
        FMutableArray* keys = file->allKeys();
        for (uint32_t i = 0; i < keys->count(); i++) consider(dynamic_cast<FString*>(keys->objectAtIndex(i)));
    }
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    std::string changed;
    for (const std::string& name : names) addName(changed, name.c_str());
    return changed;
}
} // namespace

namespace FConfigurationReload {

bool run(FApplication* application) {
    FString* name = configFile ? configFile->fileName() : nullptr;
    if (!name) {
        logTo(sysLog, "(ERR0046)Configuration reload: no configuration file was read at start; nothing changed\n");
        return false;
    }
    std::string path = name->cString();
    FConfig* fresh = new FConfig(); // owned here until it becomes configFile
    if (fresh->readFile(path.c_str()) != 0) {
        int error = errno;
        logTo(sysLog, "(ERR0046)Configuration reload: cannot read %s: %d = %s; nothing changed\n", path.c_str(), error,
              strerror(error));
        fresh->release();
        return false;
    }
    size_t errors = reportErrors(fresh, path.c_str());
    if (errors > 0) {
        logTo(sysLog, "(ERR0046)Configuration reload: %zu error%s in %s; nothing changed\n", errors,
              errors == 1 ? "" : "s", path.c_str());
        fresh->release();
        return false;
    }

    FMutableDictionary* before = FDictionary::dictionaryWithDictionary(configuration); // autoreleased copy
    FConfig* old = configFile; // released once compared
    configFile = fresh;        // the retain made by new moves to the global
    application->readSettingsAgain();

    // What only a restart can change goes back to the value it runs with.
    std::vector<const char*> restartOnly;
    application->addRestartOnlyKeys(&restartOnly);
    std::string kept;
    for (const char* key : restartOnly) {
        if (sameText(old->valueForCStringKey(key), fresh->valueForCStringKey(key))) continue;
        FObject* was = before->objectForCStringKey(key);
        if (was) configuration->setObjectForCStringKey(was, key);
        else configuration->removeObjectForKey(FString::stringWithCString(key));
        addName(kept, key);
    }
    std::string changed = changedKeys(before, old, fresh);
    old->release();

    if (!kept.empty()) {
        logTo(sysLog, "(WRN0016)Configuration reload: %s need%s a restart; the running value%s kept\n", kept.c_str(),
              kept.find(',') == std::string::npos ? "s" : "", kept.find(',') == std::string::npos ? " is" : "s are");
    }
    logTo(sysLog, "Configuration reloaded from %s: %s%s\n", path.c_str(), changed.empty() ? "nothing changed" : "changed ",
          changed.c_str());
    FFrameworkSettings::warnAboutUnknownKeys();
    application->settingsReloaded();
    // Modules that read their own settings take them up again.
    FNotificationQueue::defaultQueue()->enqueueNotificationName("ConfigurationReloaded", application, nullptr);
    return true;
}

} // namespace FConfigurationReload
