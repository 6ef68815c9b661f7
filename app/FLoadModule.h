// One loaded module: its library, its five entry points, its state and its last error.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"
#include "modules/quorvel_module.h"

class FMutableArray;
class FNotification;
class FTimer;

// Module states.
enum FModuleState {
    MODULE_NULL = -1,         // not initialised, or shut down
    MODULE_INITIALIZED = 0,   // mod_init succeeded
    MODULE_STOPPED = 1,       // reported by the module after a stop
    MODULE_STOP_PENDING = 2,  // mod_stop succeeded; waiting for the module's report
    MODULE_STARTED = 3,       // reported by the module after a start
    MODULE_START_PENDING = 4, // mod_start succeeded; waiting for the module's report
    MODULE_PENDING = 5,       // reported by the module
};

// A module the host has loaded; its loader handle is its identity towards the module.
class FLoadModule : public FObject {
public:
    explicit FLoadModule(FString* name);
    ~FLoadModule() override;

    FString* className() override;
    FString* description() override; // "Module %s, state %d (%s)"
    bool isEqual(FObject* other) override;
    void processEvent(FEvent* event) override;
    void performSelector(FString* selector, FObject* argument) override;

    int modInit();     // 0, or the error code
    int modStart();
    int modStop();
    int modShutdown();
    void setModState(int state);
    int modState() const { return _modState; }
    FString* lastError() const { return _lastError; } // borrowed
    int lastErrorCode() const { return _lastErrorCode; }
    FString* name() const { return _name; }           // borrowed
    void* handle() const { return _handle; }
    FTimer* stateTimer() const { return _stateTimer; } // borrowed
    static const char* stateName(int state);

    // Records an error of the module ("(%d)%s"), also as the host's last error.
    void recordError(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // The module's own error text, or "no error msg from module".
    const char* moduleErrorText();

    // Delivery of the module's own timers, descriptors and notifications.
    void performNotification(FNotification* notification);
    void checkModuleTimers(FTimer* timer);
    void checkModuleSockets(FObject* socket);
    void checkModuleNotifications(FNotification* notification);
    // Withdraws the module's timers, descriptors and observations (before it is unloaded).
    void withdrawRegistrations();

    FMutableArray* timers() const { return _timers; }       // borrowed
    FMutableArray* sockets() const { return _sockets; }     // borrowed
    FMutableArray* observers() const { return _observers; } // borrowed

private:
    void closeLibrary();
    int callGuarded(qv_mod_start entry, const char* entryName, int pendingState);

    FString* _name;                 // the file name as configured; retained
    void* _handle;                  // the dynamic loader's handle; null when not open
    qv_mod_init _modInit;           // entry point "mod_init"
    qv_mod_start _modStart;         // entry point "mod_start"
    qv_mod_stop _modStop;           // entry point "mod_stop"
    qv_mod_shutdown _modShutdown;   // entry point "mod_shutdown"
    qv_mod_last_error _modLastError;// entry point "mod_last_error"
    int32_t _modState;              // FModuleState; -1 at construction
    FString* _lastError;            // "(%d)%s" of the last error; retained
    int32_t _lastErrorCode;         // code of _lastError; 0 at construction
    FTimer* _stateTimer;            // start or stop guard while one is pending; owned
    FMutableArray* _timers;         // FTimer objects the module created
    FMutableArray* _sockets;        // descriptor wrappers the module registered
    FMutableArray* _observers;      // one dictionary per observation: "marker", "callback"
};
