// The application frame: owns the process-wide services and drives the process from start to end.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/FObject.h"
#include "runloop/FLoopHost.h"

class FEvent;
class FEventLoop;
class FLoadModuleHandler;
class FMutableDictionary;
class FNotification;
class FServiceNotifier;
class FTimerQueue;

// The one application object; a concrete application subclasses it and fills in the hooks. It is
// also the host of the event loop, which it installs for its life.
class FApplication : public FObject, public FLoopHost {
public:
    FApplication(FEventLoop* eventLoop, bool installSignalHandlers);
    ~FApplication() override;

    FString* className() override;
    void performSelector(FString* selector, FObject* argument) override; // "notification"

    virtual void run();                 // the whole life of the server
    virtual void applicationStarted();  // hook: called last once a configuration was taken over
    virtual void terminate();           // drops the watched file handles, then willTerminate
    virtual void checkConfiguration();  // validates the framework keys, loads the file's modules
    virtual void setUp();               // hook: the concrete application builds itself
    virtual void willTerminate();       // hook
    void requestShutdown() override;    // queues "ServerShutdown"
    void willProcessEvent(FEvent* event) override; // hook before each dispatched event
    void didProcessEvent(FEvent* event) override;  // hook after each dispatched event
    virtual FMutableDictionary* statusInfo();     // autoreleased status keys for modules
    virtual int notification(FNotification* notification); // "ConfigurationAvailable", "ServerShutdown"
    virtual void serverShutdown();      // on "ServerShutdown": the frame stops all modules
    virtual FString* serviceStatus();   // autoreleased one-line status for a service manager, or null

    // Tells a service manager that asked for it (see FServiceNotifier) the current serviceStatus.
    void serviceStatusChanged();

    // SIGHUP: reads the configuration file again and applies what can change in place.
    virtual void reloadConfiguration();
    // Hooks of a reload. readSettingsAgain: configFile is the new file, take the settings that can
    // change from it. addRestartOnlyKeys: the keys that only a restart changes (they keep their
    // running value). settingsReloaded: the new settings are in place; tell whoever caches them.
    virtual void readSettingsAgain();
    virtual void addRestartOnlyKeys(std::vector<const char*>* keys);
    virtual void settingsReloaded();

    // The loop's host: the application's loop and timer queue; the exit event is the
    // application's; a turn starts with the signals the last wait reported; file handles are
    // measured by the performance statistics.
    FEventLoop* eventLoop() const override { return _eventLoop; }    // borrowed
    FTimerQueue* timerQueue() const override { return _timerQueue; } // borrowed
    FObject* exitEventProcessor() override { return this; }
    void beginTurn() override;
    FStatistics* newStatistics(const char* name, uint32_t sectionCount) override;

    void stopAllModules();
    FLoadModuleHandler* moduleHandler() const { return _moduleHandler; } // borrowed
    FServiceNotifier* serviceNotifier() const { return _serviceNotifier; } // borrowed; null without a manager
    const int32_t* installedSignals() const { return _installedSignals; }
    bool handlersInstalled() const { return _handlersInstalled; }

    static const int kMaxInstalledSignals = 20;

    // Directory of a configuration file path: the text before its last "/" or "\\", "." without one.
    static FString* configDirectoryOf(const char* path); // autoreleased

protected:
    int32_t _installedSignals[kMaxInstalledSignals]; // installed signal numbers in order; -1 free
    bool _handlersInstalled;                         // the constructor was asked to install handlers
    FEventLoop* _eventLoop;                          // the loop given to the constructor; retained
    FTimerQueue* _timerQueue;                        // the process timer queue; owned
    FLoadModuleHandler* _moduleHandler;              // the loadable-module host; owned, made by run
    FServiceNotifier* _serviceNotifier;              // the service manager's channel; owned, or null

    // Writes the framework defaults into configuration; binDir ends with "/" or is empty.
    void writeDefaults(const char* binDir);

private:
    void warnAboutUnknownArguments(); // once, on the first configuration

    bool _unknownArgumentsWarned; // the unknown command-line arguments were reported
};

// The application of the process; null outside its life.
extern FApplication* theApplication;
