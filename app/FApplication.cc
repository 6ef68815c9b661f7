#include "app/FApplication.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/FCommandLine.h"
#include "app/FConfigurationReload.h"
#include "app/FFatalExit.h"
#include "app/FFrameworkSettings.h"
#include "app/FLoadModuleHandler.h"
#include "app/FPerformance.h"
#include "app/FProcessInfo.h"
#include "app/FServiceNotifier.h"
#include "app/FSignalHandlers.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "config/FSettings.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FNotification.h"
#include "runloop/FTimer.h"

FApplication* theApplication = nullptr;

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
    FFrameworkSettings::registerTables();
    configurationSetText("data_of_creation", __DATE__);
    configurationSetText("time_of_creation", __TIME__);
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
    FFrameworkSettings::writeDefaults(binDir);
}

void FApplication::run() {
    // The executable's own directory, ending in "/", however it was started (also through PATH).
    char* binDir = copyCString(FProcessInfo::executableDirectory()->cString());

    // The service manager first, so that even a wrong command line is reported to it.
    FClear(_serviceNotifier);
    _serviceNotifier = FServiceNotifier::fromEnvironment();
    if (_serviceNotifier) _serviceNotifier->startWatchdog();

    writeDefaults(binDir);
    bool mustRead = false;
    const char* path = FCommandLine::takeSwitches(FProcessInfo::processInfo()->arguments(), binDir, &mustRead);
    free(binDir);

    FClear(configFile);
    configFile = new FConfig();
    FClear(_moduleHandler);
    _moduleHandler = new FLoadModuleHandler();
    _moduleHandler->start();

    if (path) {
        configuration->setObjectForCStringKey(configDirectoryOf(path), "cfgDir");
        if (configFile->readFile(path) != 0) {
            // A file the administrator named (or that is there) but cannot be read is not papered
            // over with defaults: the daemon would run on a configuration nobody wrote.
            int error = errno;
            if (mustRead) {
                fatalExit(EXIT_STATUS_CONFIG, sysLog, "(ERR0029)Cannot read configuration file %s: %d = %s\n", path, error,
                          strerror(error));
            }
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
    FFrameworkSettings::readFromFile(_handlersInstalled ? _installedSignals : nullptr, kMaxInstalledSignals);
    FString* modules = configFile->valueForCStringKey("loadModules");
    if (modules && _moduleHandler) _moduleHandler->startModulesNamed(modules);
    if (modules) {
        FObject* previous = configuration->objectForCStringKey("loadModules");
        FString* list = previous ? FString::stringWithFormat("%s;%s", previous->description()->cString(), modules->cString())
                                 : modules;
        configuration->setObjectForCStringKey(list, "loadModules");
    }
    FFrameworkSettings::checkLogDirectory();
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
// after set-up, so that the line reaches Sys.log as well as standard error; so are the keys of
// the file that nothing reads.
void FApplication::warnAboutUnknownArguments() {
    if (_unknownArgumentsWarned) return;
    _unknownArgumentsWarned = true;
    FFrameworkSettings::warnAboutUnknownKeys(); // after set-up: every table is registered, Sys.log is in place
    FMutableArray* unknown = FCommandLine::unknownArguments(FProcessInfo::processInfo()->arguments());
    for (uint32_t i = 0; i < unknown->count(); i++) {
        logTo(sysLog, "(WRN0031)Ignoring unknown argument \"%s\"\n",
              static_cast<FString*>(unknown->objectAtIndex(i))->cString());
    }
}

void FApplication::reloadConfiguration() {
    if (FConfigurationReload::run(this)) serviceStatusChanged();
}

void FApplication::readSettingsAgain() {
    FFrameworkSettings::readAgain();
}

void FApplication::addRestartOnlyKeys(std::vector<const char*>* keys) {
    FFrameworkSettings::addRestartOnlyKeys(keys);
}

void FApplication::settingsReloaded() {}

void FApplication::stopAllModules() {
    if (_moduleHandler) _moduleHandler->stopAll();
}
