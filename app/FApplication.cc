#include "app/FApplication.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <initializer_list>

#include "app/FCommandLine.h"
#include "app/FLoadModuleHandler.h"
#include "app/FPerformance.h"
#include "app/FProcessInfo.h"
#include "app/FServiceNotifier.h"
#include "app/FSignalHandlers.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "foundation/FStringTokenizer.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FNotification.h"
#include "runloop/FTimer.h"

FApplication* theApplication = nullptr;

namespace {
// Framework settings that take a value from the file only when it passes a check.
struct NumericKey {
    const char* key;           // setting name
    int defaultValue;          // written before any file is read
    bool (*accept)(int value); // whether the file's value replaces the default
};

bool acceptMaxSize(int v) { return v == -1 || (v >= 100 && v <= 30000); }
bool acceptNonNegative(int v) { return v >= 0; }
bool acceptPositive(int v) { return v > 0; }

const NumericKey kLimitedKeys[] = {
    {"logFileMaxSize", 100, acceptMaxSize},
    {"logFileMaxBackups", 1, acceptNonNegative},
};
const NumericKey kPositiveKeys[] = {
    {"moduleTimeout", 15, acceptPositive},
    {"writeBufferCapacity", 25000, acceptPositive},
};

void setNumber(const char* key, int value) {
    configuration->setObjectForCStringKey(FNumber::numberWithInt(value), key);
}

void setText(const char* key, const char* value) {
    configuration->setObjectForCStringKey(FString::stringWithCString(value), key);
}

// Copies a numeric setting from the configuration file when present and accepted.
void copyCheckedNumber(const NumericKey& entry) {
    FString* text = configFile->valueForCStringKey(entry.key);
    if (!text) return;
    int value = atoi(text->cString());
    if (entry.accept(value)) setNumber(entry.key, value);
}

// Index of the first argument equal to the switch, or -1.
int findSwitch(FArray* arguments, const char* name) {
    for (uint32_t i = 1; i < arguments->count(); i++) {
        if (static_cast<FString*>(arguments->objectAtIndex(i))->isEqualToCString(name)) return (int)i;
    }
    return -1;
}
}

FApplication::FApplication(FEventLoop* eventLoop, bool installSignalHandlers)
    : _handlersInstalled(installSignalHandlers),
      _eventLoop(nullptr),
      _timerQueue(nullptr),
      _moduleHandler(nullptr),
      _serviceNotifier(nullptr),
      _unknownArgumentsWarned(false) {
    for (int i = 0; i < kMaxInstalledSignals; i++) _installedSignals[i] = -1;
    theApplication = this;
    FLoopHost::install(this);
    logHook = nullptr;
    if (installSignalHandlers) FSignalHandlers::install(_installedSignals, kMaxInstalledSignals);

    _eventLoop = FRetain(eventLoop);
    _timerQueue = new FTimerQueue();
    FNotificationCenter::defaultCenter();
    FNotificationQueue::defaultQueue();
    if (installSignalHandlers) FSignalHandlers::watchWithLoop();

    FNotificationCenter::defaultCenter()->addObserver(this, "notification", "ConfigurationAvailable", nullptr);
    // The frame answers its own shutdown notification, so that the loop can end even when no
    // concrete application stops the modules; an application overrides serverShutdown.
    FNotificationCenter::defaultCenter()->addObserver(this, "notification", "ServerShutdown", nullptr);

    FClear(errorLog);
    errorLog = new FLog(nullptr, (FString*)nullptr, (FString*)nullptr);
    FClear(sysLog);
    sysLog = new FSysLog(nullptr);
    FClear(configuration);
    configuration = new FMutableDictionary();
    setText("data_of_creation", __DATE__);
    setText("time_of_creation", __TIME__);
}

FApplication::~FApplication() {
    FNotificationCenter::defaultCenter()->removeObserver(this);
    FClear(_serviceNotifier);
    FClear(_moduleHandler);
    FNotificationQueue::releaseDefaultQueue();
    FNotificationCenter::releaseDefaultCenter();
    FClear(_timerQueue);
    FClear(_eventLoop);
    FClear(configuration);
    FClear(errorLog);
    FClear(sysLog);
    FClear(configFile);
    FLoopHost::uninstall(this);
    if (theApplication == this) theApplication = nullptr;
}

FString* FApplication::className() {
    return FString::stringWithCString("FApplication");
}

void FApplication::performSelector(FString* selector, FObject* argument) {
    if (selector && selector->isEqualToCString("notification")) notification(static_cast<FNotification*>(argument));
}

void FApplication::writeDefaults(const char* binDir) {
    setText("logDir", binDir);
    setText("binDir", binDir);
    setText("errorLogFile", "Error.log");
    setText("interfaceLogFile", "Interface.log");
    setText("sysLogFile", "Sys.log");
    setNumber("debugLevel", 0);
    for (const NumericKey& entry : kLimitedKeys) setNumber(entry.key, entry.defaultValue);
    for (const NumericKey& entry : kPositiveKeys) setNumber(entry.key, entry.defaultValue);
}

// Reads -c, -loadModules and -svcId; returns the configuration file path to load, or null.
const char* FApplication::scanCommandLine(const char* binDir) {
    FArray* arguments = FProcessInfo::processInfo()->arguments();
    const char* path = nullptr;
    for (uint32_t i = 1; i < arguments->count(); i++) {
        if (!static_cast<FString*>(arguments->objectAtIndex(i))->isEqualToCString("-c")) continue;
        if (i + 1 >= arguments->count()) {
            logTo(errorLog, "(ASSERTION FAILED) FApplication: switch \"-c\" found on commandline but no further "
                            "argument (Configuration File)\n. Killing process\n");
            exit(1);
        }
        path = static_cast<FString*>(arguments->objectAtIndex(++i))->cString(); // a later -c wins
    }

    int index = findSwitch(arguments, "-loadModules");
    if (index >= 0) {
        if ((uint32_t)index + 1 >= arguments->count()) {
            logTo(errorLog, "(ASSERTION FAILED) FApplication: switch \"-loadModules\" found on commandline but no "
                            "further argument\n. Killing process\n");
            exit(1);
        }
        configuration->setObjectForCStringKey(arguments->objectAtIndex(index + 1), "loadModules");
    }

    index = findSwitch(arguments, "-svcId");
    if (index >= 0) {
        if ((uint32_t)index + 1 >= arguments->count()) {
            logTo(errorLog, "(ASSERTION FAILED) FApplication: switch \"-svcId\" found on commandline but no further "
                            "argument\n. Killing process\n");
            exit(1);
        }
        const char* value = static_cast<FString*>(arguments->objectAtIndex(index + 1))->cString();
        const char* slash = strchr(value, '/');
        if (!slash) {
            logTo(errorLog, "(ASSERTION FAILED) FApplication: unparsable svcId value on commnad line\n. Killing "
                            "process\n");
            exit(1);
        }
        setText("serviceName", slash + 1);
    }

    if (path && configuration->objectForCStringKey("loadModules")) {
        logTo(errorLog, "(ASSERTION FAILED) Command line parameters \"-c\" and \"-loadModules\" are mutually "
                        "exclusive. Ignoring \"-c\"\n");
        logTo(sysLog, "(ERR0040)Command line parameters \"-c\" and \"-loadModules\" are mutually exclusive. "
                      "Ignoring \"-c\"\n");
        path = nullptr;
    }

    if (!configuration->objectForCStringKey("loadModules") && !path) {
        path = FString::stringWithFormat("%sDefault.conf", binDir)->cString();
        logTo(errorLog, "Did not get Conf-File via command-line, looking in binpath for default : %s\n", path);
        FILE* file = openFile(path, "r");
        if (file) {
            logTo(errorLog, "Found default Conf-File %s\n", path);
            fclose(file);
        } else {
            logTo(errorLog, "Did NOT find default Conf-File %s; Using default values\n", path);
            logTo(sysLog, "(WRN0030)Did NOT find default Conf-File %s; Using default values\n", path);
        }
    }
    return path;
}

void FApplication::run() {
    // The executable's own directory, ending in "/", however it was started (also through PATH).
    char* binDir = copyCString(FProcessInfo::executableDirectory()->cString());

    writeDefaults(binDir);
    const char* path = scanCommandLine(binDir);
    free(binDir);

    FClear(_serviceNotifier);
    _serviceNotifier = FServiceNotifier::fromEnvironment();
    if (_serviceNotifier) _serviceNotifier->startWatchdog();

    FClear(configFile);
    configFile = new FConfig();
    FClear(_moduleHandler);
    _moduleHandler = new FLoadModuleHandler();
    _moduleHandler->start();

    if (path) {
        configuration->setObjectForCStringKey(configDirectoryOf(path), "cfgDir");
        if (configFile->readFile(path) != 0) {
            logTo(errorLog, "(ASSERTION FAILED) FApplication: error while loading configuration file %s\n.", path);
        }
        FNotificationQueue::defaultQueue()->enqueueNotificationName("ConfigurationAvailable", this, nullptr);
    }

    if (currentPool) currentPool->drain();
    _eventLoop->run();
    terminate();
    if (currentPool) currentPool->drain();
}

FString* FApplication::configDirectoryOf(const char* path) {
    // Both separators count, so that a path written the other platform's way still has a directory.
    const char* cut = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    if (backslash > cut) cut = backslash;
    return cut ? FString::stringWithBytes(path, (uint32_t)(cut - path)) : FString::stringWithCString(".");
}

void FApplication::applicationStarted() {}

void FApplication::terminate() {
    if (_eventLoop) _eventLoop->removeAllFileHandles();
    willTerminate();
}

void FApplication::checkConfiguration() {
    if (!configFile) return;
    for (const char* key : {"serviceName", "logDir"}) {
        FString* value = configFile->valueForCStringKey(key);
        if (value) configuration->setObjectForCStringKey(value, key);
    }
    // Sys.log as soon as its directory is known, so that coded lines from here on (a module that
    // cannot start) reach the file and not only standard error.
    FObject* logDirectory = configuration->objectForCStringKey("logDir");
    if (logDirectory && directoryExists(logDirectory->description())) {
        FClear(sysLog);
        sysLog = new FSysLog(configuration);
    }
    for (const NumericKey& entry : kLimitedKeys) copyCheckedNumber(entry);
    setNumber("debugLevel", configFile->intValueForCStringKey("debugLevel"));
    for (const NumericKey& entry : kPositiveKeys) copyCheckedNumber(entry);

    FString* signalSetting = configFile->valueForCStringKey("setSignalHandler");
    if (signalSetting && _handlersInstalled) {
        int enabled = atoi(signalSetting->cString());
        setNumber("setSignalHandler", enabled);
        if (enabled == 0) {
            logTo(errorLog, "WARNING: Signal handlers DISABLED\n");
            FSignalHandlers::resetToDefault(_installedSignals, kMaxInstalledSignals);
        }
    }

    FString* modules = configFile->valueForCStringKey("loadModules");
    if (modules && _moduleHandler) {
        FStringTokenizer* names = FStringTokenizer::tokenizerWithCString(modules->cString(), ";");
        while (FString* name = names->nextToken()) {
            FLoadModule* module = _moduleHandler->loadModule(name);
            if (!module) continue;
            if (module->modStart() != 0) {
                _moduleHandler->setLastError(module->lastError());
                logTo(errorLog, "(ASSERTION FAILED)FApplication::checkConfiguration: modStart failed (%s). Module "
                                "removed.\n", FString::cString(_moduleHandler->lastError()));
                _moduleHandler->reportRemoval();
                module->modShutdown();
                _moduleHandler->removeModule(module);
            }
        }
    }
    if (modules) {
        FObject* previous = configuration->objectForCStringKey("loadModules");
        FString* list = previous ? FString::stringWithFormat("%s;%s", previous->description()->cString(), modules->cString())
                                 : modules;
        configuration->setObjectForCStringKey(list, "loadModules");
    }

    FString* performance = configFile->valueForCStringKey("performance");
    if (performance) performanceInterval = atoi(performance->cString());

    FObject* logDir = configuration->objectForCStringKey("logDir");
    if (!logDir || !directoryExists(logDir->description())) {
        FObject* binDir = configuration->objectForCStringKey("binDir");
        logTo(errorLog, "(ASSERTION FAILED) Invalid logDir %s , setting to bindir %s\n",
              FString::cString(logDir ? logDir->description() : nullptr),
              FString::cString(binDir ? binDir->description() : nullptr));
        if (binDir) configuration->setObjectForCStringKey(binDir, "logDir");
    }
}

void FApplication::setUp() {}

void FApplication::willTerminate() {}

void FApplication::requestShutdown() {
    FNotificationQueue::defaultQueue()->enqueueNotificationName("ServerShutdown", this,
                                                                FDictionary::mutableDictionary());
}

void FApplication::beginTurn() {
    FSignalHandlers::dispatchPending();
}

FStatistics* FApplication::newStatistics(const char* name, uint32_t sectionCount) {
    return new FPerformance(FString::stringWithCString(name), sectionCount);
}

void FApplication::willProcessEvent(FEvent*) {}

void FApplication::didProcessEvent(FEvent*) {}

FMutableDictionary* FApplication::statusInfo() {
    return FDictionary::mutableDictionary();
}

void FApplication::serverShutdown() {
    stopAllModules();
}

int FApplication::notification(FNotification* notification) {
    if (!notification || !notification->name()) return 0;
    if (notification->name()->isEqualToCString("ServerShutdown")) {
        if (_serviceNotifier) _serviceNotifier->stopping();
        serverShutdown();
        return 0;
    }
    if (!notification->name()->isEqualToCString("ConfigurationAvailable")) return 0;
    FDictionary* info = dynamic_cast<FDictionary*>(notification->userInfo());
    FVoid* userdata = info ? dynamic_cast<FVoid*>(info->objectForCStringKey("userdata")) : nullptr;
    if (userdata && userdata->pointer() && configFile) {
        // A null-terminated list of texts alternating key and value, as a module hands it over.
        FMutableArray* pairs = FMutableArray::mutableArray();
        for (char** text = static_cast<char**>(userdata->pointer()); *text; text++) {
            pairs->addObject(FString::stringWithCString(*text)->stringByTrimmingLeading('"')->stringByTrimmingTrailing('"'));
        }
        configFile->addKeyValues(pairs);
    }
    checkConfiguration();
    setUp();
    warnAboutUnknownArguments();
    applicationStarted();
    // Set up and not on its way out (a relay that cannot listen asks to end): ready to serve.
    if (_serviceNotifier && !FEventLoop::exitRequested()) _serviceNotifier->ready(serviceStatus());
    return 0;
}

FString* FApplication::serviceStatus() {
    return nullptr;
}

void FApplication::serviceStatusChanged() {
    if (_serviceNotifier) _serviceNotifier->status(serviceStatus());
}

// Arguments no switch takes are passed over (a service manager may add its own), but said once,
// after set-up, so that the line reaches Sys.log as well as standard error.
void FApplication::warnAboutUnknownArguments() {
    if (_unknownArgumentsWarned) return;
    _unknownArgumentsWarned = true;
    FMutableArray* unknown = FCommandLine::unknownArguments(FProcessInfo::processInfo()->arguments());
    for (uint32_t i = 0; i < unknown->count(); i++) {
        logTo(sysLog, "(WRN0031)Ignoring unknown argument \"%s\"\n",
              static_cast<FString*>(unknown->objectAtIndex(i))->cString());
    }
}

void FApplication::stopAllModules() {
    if (_moduleHandler) _moduleHandler->stopAll();
}
