#include "app/FFrameworkSettings.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "app/FPerformance.h"
#include "app/FSignalHandlers.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "config/FSettings.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"

namespace {
// The framework's settings taken from the file, in the order they are taken.
const FSetting kFrameworkSettings[] = {
    {"logFileMaxSize", SETTING_NUMBER, 100, 30000, "100", "-1"}, // KiB; -1 for no limit
    {"logFileMaxBackups", SETTING_NUMBER, 0, INT32_MAX, "1", nullptr},
    {"debugLevel", SETTING_NUMBER, INT32_MIN, INT32_MAX, "0", nullptr},
    {"moduleTimeout", SETTING_NUMBER, 1, INT32_MAX, "15", nullptr},
    {"writeBufferCapacity", SETTING_NUMBER, 1, INT32_MAX, "25000", nullptr},
};

// Names the framework fixes: written as defaults, never taken from the file.
const FSetting kFrameworkFixedNames[] = {
    {"errorLogFile", SETTING_TEXT, 0, 0, "Error.log", nullptr},
    {"interfaceLogFile", SETTING_TEXT, 0, 0, "Interface.log", nullptr},
    {"sysLogFile", SETTING_TEXT, 0, 0, "Sys.log", nullptr},
};

// Settings the frame acts on itself rather than by the table's rule.
const FSetting kFrameworkActions[] = {
    {"serviceName", SETTING_TEXT, 0, 0, nullptr, nullptr},
    {"logDir", SETTING_TEXT, 0, 0, nullptr, nullptr},
    {"loadModules", SETTING_TEXT, 0, 0, nullptr, nullptr}, // module names, ";" between them
    {"setSignalHandler", SETTING_BOOLEAN, 0, 0, nullptr, nullptr},
    {"performance", SETTING_NUMBER, 0, INT32_MAX, nullptr, nullptr}, // seconds; 0 off
};
const FSetting& kSignalHandlerSetting = kFrameworkActions[3];
const FSetting& kPerformanceSetting = kFrameworkActions[4];

// The value of a setting the file has, or null (with the WRN0014 line when the file's text is not valid).
FNumber* fileNumber(const FSetting& setting) {
    FString* text = configFile->valueForCStringKey(setting.key);
    if (!text) return nullptr;
    FNumber* value = static_cast<FNumber*>(settingValue(setting, text->cString()));
    if (!value) warnInvalidSetting(setting.key, text->cString());
    return value;
}
} // namespace

namespace FFrameworkSettings {

void registerTables() {
    registerSettings(kFrameworkSettings);
    registerSettings(kFrameworkActions);
}

void writeDefaults(const char* binDir) {
    // Under systemd's LogsDirectory= the logs go where the unit made room for them, unless the file
    // says otherwise; the first of several directories is the unit's own.
    const char* logsDirectory = getenv("LOGS_DIRECTORY");
    std::string logDir = logsDirectory && *logsDirectory ? std::string(logsDirectory).substr(0, strcspn(logsDirectory, ":"))
                                                         : std::string(binDir);
    configurationSetText("logDir", logDir.c_str());
    configurationSetText("binDir", binDir);
    writeSettingDefaults(kFrameworkFixedNames);
    writeSettingDefaults(kFrameworkSettings);
}

void readFromFile(const int32_t* installedSignals, int maxSignals) {
    for (const FSetting& setting : {kFrameworkActions[0], kFrameworkActions[1]}) {
        FString* value = configFile->valueForCStringKey(setting.key);
        if (value) configuration->setObjectForCStringKey(value, setting.key);
    }
    // Sys.log as soon as its directory is known, so that coded lines from here on (a module that
    // cannot start) reach the file and not only standard error.
    FObject* logDirectory = configuration->objectForCStringKey("logDir");
    if (logDirectory && directoryExists(logDirectory->description())) {
        FClear(sysLog);
        sysLog = new FSysLog(configuration);
    }
    readSettings(kFrameworkSettings, configFile);

    FNumber* signalSetting = installedSignals ? fileNumber(kSignalHandlerSetting) : nullptr;
    if (signalSetting) {
        configuration->setObjectForCStringKey(signalSetting, kSignalHandlerSetting.key);
        if (signalSetting->intValue() == 0) {
            logTo(errorLog, "WARNING: Signal handlers DISABLED\n");
            FSignalHandlers::resetToDefault(installedSignals, maxSignals);
        }
    }
    if (FNumber* performance = fileNumber(kPerformanceSetting)) performanceInterval = performance->intValue();
}

void readAgain() {
    readSettings(kFrameworkSettings, configFile);
}

void addRestartOnlyKeys(std::vector<const char*>* keys) {
    for (const FSetting& setting : kFrameworkActions) keys->push_back(setting.key);
}

void checkLogDirectory() {
    FObject* logDir = configuration->objectForCStringKey("logDir");
    if (logDir && directoryExists(logDir->description())) return;
    FObject* binDir = configuration->objectForCStringKey("binDir");
    logTo(errorLog, "(ASSERTION FAILED) Invalid logDir %s , setting to bindir %s\n",
          FString::cString(logDir ? logDir->description() : nullptr),
          FString::cString(binDir ? binDir->description() : nullptr));
    if (binDir) configuration->setObjectForCStringKey(binDir, "logDir");
}

} // namespace FFrameworkSettings

namespace FFrameworkSettings {

void warnAboutUnknownKeys() {
    if (!configFile) return;
    const char* file = configFile->fileName() ? configFile->fileName()->cString() : "configuration";
    for (const FSettingProblem& problem : checkSettings(configFile)) {
        // Wrong lines and values had their own lines when they were read.
        if (problem.text.compare(0, 12, "unknown key ") != 0) continue;
        logTo(sysLog, "(WRN0015)%s:%u: %s\n", file, problem.line, problem.text.c_str());
    }
}

} // namespace FFrameworkSettings
