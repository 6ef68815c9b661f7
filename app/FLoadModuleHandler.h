// The module host: loads, starts and stops every loadable module and keeps the last error.
#pragma once

#include "app/FLoadModule.h"
#include "foundation/FObject.h"

class FMutableArray;
class FNotification;
class FTimer;

// Hosts the loadable modules; exactly one exists while the application runs.
class FLoadModuleHandler : public FObject {
public:
    FLoadModuleHandler();
    ~FLoadModuleHandler() override;

    FString* className() override;
    FString* description() override; // "Modules: (...)"
    void processEvent(FEvent* event) override;
    void performSelector(FString* selector, FObject* argument) override;

    void start();                          // loads and starts the modules of "loadModules"
    // Loads and starts each module of a ";"-separated list (the configuration file's); one that
    // cannot start is removed again.
    void startModulesNamed(FString* list);
    FLoadModule* loadModule(FString* name); // borrowed, or null when it could not be loaded
    void removeModule(FLoadModule* module);   // withdraws its registrations, then drops it
    void removeModuleAtIndex(uint32_t index);
    void stop();                           // one stop pass over all modules
    void stopAll();                        // log, arm the 15-second guard, stop
    void setLastError(FString* error);
    FString* lastError() const { return _lastError; } // borrowed
    // A module that could not be loaded or started was removed: says why in Sys.log (ERR0060).
    void reportRemoval();
    FLoadModule* moduleForHandle(void* handle);
    FMutableArray* modules() const { return _modules; } // borrowed
    bool stopping() const { return _stopping; }
    void performNotification(FNotification* notification);

    static constexpr double kStopGuardSeconds = 15.0;

private:
    void allStopped();

    FMutableArray* _modules; // FLoadModule objects in load order; owned
    FString* _lastError;     // last error text of the module system; retained
    bool _stopping;          // all modules were asked to stop
    FTimer* _stopTimer;      // the stop guard; owned
};

// The process-wide module host the module interface functions use; null when there is none.
extern FLoadModuleHandler* moduleHost;
