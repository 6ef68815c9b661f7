/*
 * Opens a shared library, resolves its five entry points and drives it through initialisation,
 * start, stop and shutdown, keeping its state and last error. A successful start or stop call
 * leaves only a pending state; the module's own report, passed to setModState, settles it, and an
 * optional guard timer queues a timeout notification when no report comes. Events and
 * notifications arrive through processEvent and performSelector and end in callbacks inside the
 * library. So registrations must be withdrawn before the library is closed, and error text fetched
 * while it is still open.
 */
#include "app/FLoadModule.h"

#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>

#include "app/FLoadModuleHandler.h"
#include "app/FModuleInterface.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FNotification.h"
#include "runloop/FTimer.h"

namespace {
// Indexed by state + 1, because MODULE_NULL is -1; the order must follow FModuleState.
const char* const kStateNames[] = {"NULL", "INITIALIZED", "STOPPED", "STOP_PENDING", "STARTED", "START_PENDING",
                                   "PENDING"};

// dlerror hands out its text once and then returns null, so the text is fetched right after the
// failing call; null becomes an empty string for the %s it fills.
const char* loaderError() {
    const char* text = dlerror();
    return text ? text : "";
}
}

FLoadModule::FLoadModule(FString* name)
    : _name(FRetain(name)),
      _handle(nullptr),
      _modInit(nullptr),
      _modStart(nullptr),
      _modStop(nullptr),
      _modShutdown(nullptr),
      _modLastError(nullptr),
      _modState(MODULE_NULL),
      _lastError(nullptr),
      _lastErrorCode(0),
      _stateTimer(nullptr),
      _timers(new FMutableArray()),
      _sockets(new FMutableArray()),
      _observers(new FMutableArray()) {}

// The description and state are taken first, since clearing _name and closing the library wipe
// both. Registrations go before the arrays they are kept in, and before the library their
// callbacks point into.
FLoadModule::~FLoadModule() {
    FString* text = description();
    int stateBefore = _modState;
    withdrawRegistrations();
    FClear(_name);
    closeLibrary();
    // A module that went through modShutdown is back at MODULE_NULL and passes silently; one
    // destroyed while, say, STARTED is logged.
    if (stateBefore != MODULE_NULL && stateBefore != MODULE_STOPPED) {
        logTo(errorLog, "(ASSERTION FAILED) FLoadModule::~FLoadModule: module %s invalid _modState\n", text->cString());
    }
    if (_stateTimer) _stateTimer->stop();
    FClear(_stateTimer);
    FClear(_lastError);
    FClear(_timers);
    FClear(_sockets);
    FClear(_observers);
}

FString* FLoadModule::className() {
    return FString::stringWithCString("FLoadModule");
}

const char* FLoadModule::stateName(int state) {
    // State 3 reads entry 4, "STARTED"; -2 or 6 gives "UNKNOWN".
    return (state >= -1 && state <= 5) ? kStateNames[state + 1] : "UNKNOWN";
}

FString* FLoadModule::description() {
    return FString::stringWithFormat("Module %s, state %d (%s)", FString::cString(_name), _modState,
                                     stateName(_modState));
}

// Two objects are equal by library handle or by name, not just by identity: dlopen returns the
// same handle when one library is opened twice, even under different paths.
bool FLoadModule::isEqual(FObject* other) {
    if (!other || !other->className()->isEqualToString(className())) return false;
    FLoadModule* module = static_cast<FLoadModule*>(other);
    if (module == this) return true;
    if (module->_handle && module->_handle == _handle) return true;
    return _name && _name->isEqualToString(module->_name);
}

// Text beyond 499 characters is lost. The message is fully formatted before the old error is
// released, so an argument may point into the old text. Code -3 with "x" is stored as "(-3)x" and
// also handed to the host, if one exists.
void FLoadModule::recordError(int code, const char* format, ...) {
    char message[500]; // longer messages are cut
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    FString* text = new FString(FString::stringWithFormat("(%d)%s", code, message));
    FClear(_lastError);
    _lastError = text; // owned: the creation reference
    _lastErrorCode = code;
    if (moduleHost) moduleHost->setLastError(_lastError);
}

// Needs the library open: after closeLibrary the entry point is null and only the fallback text is
// left, so callers record the error before closing.
const char* FLoadModule::moduleErrorText() {
    const char* text = _modLastError ? _modLastError() : nullptr;
    return text ? text : "no error msg from module";
}

void FLoadModule::closeLibrary() {
    if (_handle) dlclose(_handle);
    _handle = nullptr;
    // The entry points went with the library.
    _modInit = nullptr;
    _modStart = nullptr;
    _modStop = nullptr;
    _modShutdown = nullptr;
    _modLastError = nullptr;
    _modState = MODULE_NULL;
}

// Returns -1 when the name is missing or the library does not open, -2 when an entry point is
// missing, -3 when mod_init reports failure. After -2 or -3 the library is closed again and the
// state is MODULE_NULL.
int FLoadModule::modInit() {
    if (!_name) {
        recordError(-1, "Module Name is NULL !");
        return -1;
    }
    // Drops any older loader error so that the text recorded below belongs to this dlopen.
    dlerror();
    _handle = dlopen(_name->cString(), RTLD_LAZY);
    if (!_handle) {
        recordError(-1, "%s : %s (%s)", "Loadable Module could not be opened", _name->cString(), loaderError());
        return -1;
    }
    // Entry points in the order they are resolved, with where each one goes.
    struct EntryPoint {
        const char* symbol; // exported name
        void** slot;        // where the address goes
    } entries[] = {
        {"mod_init", reinterpret_cast<void**>(&_modInit)},
        {"mod_start", reinterpret_cast<void**>(&_modStart)},
        {"mod_stop", reinterpret_cast<void**>(&_modStop)},
        {"mod_shutdown", reinterpret_cast<void**>(&_modShutdown)},
        {"mod_last_error", reinterpret_cast<void**>(&_modLastError)},
    };
    for (EntryPoint& entry : entries) {
        dlerror();
        *entry.slot = dlsym(_handle, entry.symbol);
        if (!*entry.slot) {
            // Recorded before closing, because dlclose can replace the loader's error text.
            recordError(-2, "%s : %s in %s (%s)", "Hook not found within Loadable Module", entry.symbol,
                        _name->cString(), loaderError());
            closeLibrary();
            return -2;
        }
    }
    const FModuleHostFunctions& f = moduleHostFunctions();
    // The module gets its handle as its identity and the host functions as plain pointers, so it
    // can already register timers or observers during this call, while the state is still
    // MODULE_NULL.
    if (_modInit(_handle, f.set_log_hook, f.clear_log_hook, f.report_state, f.last_error, f.get_config_value,
                 f.get_arguments, f.create_timer, f.start_timer, f.stop_timer, f.destroy_timer, f.add_fd_for_read,
                 f.add_fd_for_write, f.remove_fd, f.add_notification_observer, f.remove_notification_observer,
                 f.post_notification, f.request_server_exit, f.get_application_status) == 0) {
        _modState = MODULE_INITIALIZED;
        return 0;
    }
    // mod_init may have registered callbacks before it failed. The error text comes first, while
    // mod_last_error can be called, then the registrations go, then the library.
    recordError(-3, "%s : mod_init in %s (%s)", "Error on calling hook", _name->cString(), moduleErrorText());
    withdrawRegistrations();
    closeLibrary();
    return -3;
}

// mod_start and mod_stop: the module may ask for a guard of a number of seconds.
int FLoadModule::callGuarded(qv_mod_start entry, const char* entryName, int pendingState) {
    // Stays 0 unless the module writes to it; 0 means no guard, 10 a timeout after ten seconds.
    int seconds = 0;
    if (!entry || entry(&seconds) != 0) { // no entry point: the library is no longer open
        recordError(-3, "%s : %s in %s (%s)", "Error on calling hook", entryName, FString::cString(_name),
                    moduleErrorText());
        return _lastErrorCode;
    }
    // Reached only on success: a failed mod_stop leaves a started module in MODULE_STARTED, with
    // any guard untouched.
    _modState = pendingState;
    if (_stateTimer) _stateTimer->stop();
    FClear(_stateTimer);
    if (seconds != 0) {
        _stateTimer = new FTimer(this, (double)seconds);
        _stateTimer->start();
    }
    return 0;
}

int FLoadModule::modStart() {
    return callGuarded(_modStart, "mod_start", MODULE_START_PENDING);
}

int FLoadModule::modStop() {
    return callGuarded(_modStop, "mod_stop", MODULE_STOP_PENDING);
}

// On success the library stays open and the destructor closes it; on failure it is closed here.
// Both ways end in MODULE_NULL, and a missing entry point counts as success.
int FLoadModule::modShutdown() {
    if (_stateTimer) _stateTimer->stop();
    FClear(_stateTimer);
    if (!_modShutdown || _modShutdown() == 0) {
        _modState = MODULE_NULL;
        return 0;
    }
    recordError(-3, "%s : mod_shutdown in %s (%s)", "Error on calling hook", FString::cString(_name),
                moduleErrorText());
    withdrawRegistrations();
    closeLibrary();
    return _lastErrorCode;
}

void FLoadModule::setModState(int state) {
    if (state < -1 || state > 5) return;
    // A settled state ends the wait, so the guard goes: with a start pending, 3 stops it, while 5
    // leaves it running.
    if (state != MODULE_STOP_PENDING && state != MODULE_START_PENDING && state != MODULE_PENDING) {
        if (_stateTimer) _stateTimer->stop();
        FClear(_stateTimer);
    }
    _modState = state;
}

void FLoadModule::processEvent(FEvent* event) {
    // The guard and the module's own timers both arrive as TIMER_EVENT; only identity tells them
    // apart.
    if (event->type() == TIMER_EVENT && _stateTimer && event->userData() == _stateTimer) {
        const char* name = FString::cString(_name);
        int seconds = (int)_stateTimer->interval();
        const char* timeoutName = nullptr;
        if (_modState == MODULE_STOP_PENDING) {
            recordError(-4, "%s (%d sec): %s", "Timeout for Loadable Module during stop", seconds, name);
            timeoutName = "ModuleStopTimeout";
        } else if (_modState == MODULE_START_PENDING) {
            recordError(-4, "%s (%d sec): %s", "Timeout for Loadable Module during startup", seconds, name);
            timeoutName = "ModuleStartTimeout";
        } else {
            logTo(errorLog, "(ASSERTION FAILED) FLoadModule::processEvent: unexpected _modState %d\n", _modState);
            return;
        }
        // Queued for the handler, which takes over the error just recorded. The state stays
        // pending, so a late report can still settle it.
        FNotificationQueue::defaultQueue()->enqueueNotificationName(
            timeoutName, this, FDictionary::dictionaryWithObjectForKey(this, FString::stringWithCString("LoadableModule")));
        _stateTimer->stop();
        FClear(_stateTimer); // the dispatched event still holds the timer
        return;
    }
    if (event->type() == TIMER_EVENT) {
        checkModuleTimers(static_cast<FTimer*>(event->userData()));
    } else if (event->type() == SOCKET_NOTIFY) {
        checkModuleSockets(event->userData());
    } else {
        logTo(errorLog, "(ASSERTION FAILED) FLoadModule::processEvent:Got an unknown event\n");
    }
}

void FLoadModule::performSelector(FString* selector, FObject* argument) {
    if (selector && selector->isEqualToCString("performNotification")) {
        performNotification(static_cast<FNotification*>(argument));
    }
}

void FLoadModule::performNotification(FNotification* notification) {
    checkModuleNotifications(notification);
}

void FLoadModule::checkModuleTimers(FTimer* timer) {
    if (timer) timer->stop(); // module timers fire once per start_timer
    if (!timer || indexOfIdentical(_timers, timer) < 0) {
        logTo(errorLog, "(ASSERTION FAILED)FLoadModule::checkModuleTimers : unknown timer expired in %s\n",
              description()->cString());
        return;
    }
    // The user info must hold "callback"; "userdata" may be absent and then reaches the callback
    // as null.
    FDictionary* info = dynamic_cast<FDictionary*>(timer->userInfo());
    if (!info) {
        logTo(errorLog, "(ASSERTION FAILED)FLoadModule::checkModuleTimers : timer as no userData function in %s\n",
              description()->cString());
        return;
    }
    FVoid* callback = dynamic_cast<FVoid*>(info->objectForCStringKey("callback"));
    if (!callback || !callback->pointer()) {
        logTo(errorLog, "(ASSERTION FAILED)FLoadModule::checkModuleTimers : timer as no callback function in %s\n",
              description()->cString());
        return;
    }
    FVoid* userdata = dynamic_cast<FVoid*>(info->objectForCStringKey("userdata"));
    timer->retain(); // the callback may destroy the timer
    int result = reinterpret_cast<qv_timer_callback>(callback->pointer())(timer, userdata ? userdata->pointer() : nullptr);
    timer->release();
    if (result != 0) {
        recordError(-16, "%s : callback timer in %s (%s)", "Error on calling hook", FString::cString(_name),
                    moduleErrorText());
    }
}

void FLoadModule::checkModuleSockets(FObject* socket) {
    moduleDeliverDescriptor(this, socket);
}

void FLoadModule::checkModuleNotifications(FNotification* notification) {
    if (notification->name()->isEqualToCString("ServerShutdown")) {
        FEventLoop::requestExit(); // a module is not called back for the shutdown itself
        return;
    }
    FMutableDictionary* record = nullptr;
    // The first record whose marker equals the notification's name wins; later ones with the same
    // name are not called.
    for (uint32_t i = 0; i < _observers->count() && !record; i++) {
        auto* candidate = static_cast<FMutableDictionary*>(_observers->objectAtIndex(i));
        FString* marker = static_cast<FString*>(candidate->objectForCStringKey("marker"));
        if (marker && marker->isEqualToString(notification->name())) record = candidate;
    }
    if (!record) {
        logTo(errorLog, "(ASSERTION FAILED)FLoadModule::checkModuleNotifications received unhandled notifiaction %s "
                        "in module %s\n", notification->description()->cString(), description()->cString());
        return;
    }
    FVoid* callback = dynamic_cast<FVoid*>(record->objectForCStringKey("callback"));
    if (!callback || !callback->pointer()) {
        logTo(errorLog, "(ASSERTION FAILED)FLoadModule::checkModuleNotifications : no callback function in %s\n",
              description()->cString());
        return;
    }
    // Unlike a timer's, the user data comes from the notification and not from the stored record.
    FDictionary* info = dynamic_cast<FDictionary*>(notification->userInfo());
    FVoid* userdata = info ? dynamic_cast<FVoid*>(info->objectForCStringKey("userdata")) : nullptr;
    record->retain(); // the callback may remove the observation
    int result = reinterpret_cast<qv_notification_callback>(callback->pointer())(
        notification->name()->cString(), userdata ? userdata->pointer() : nullptr);
    record->release();
    if (result != 0) {
        recordError(-46, "%s : callback notification in %s (%s)", "Error on calling hook", FString::cString(_name),
                    moduleErrorText());
    }
}

// Can run more than once, as the handler calls it before removal and the destructor calls it
// again; the second run finds no timers or observers left.
void FLoadModule::withdrawRegistrations() {
    // Nothing may deliver to a module that is gone: its timers (the guard included) stop, its
    // descriptors are no longer watched and its observations leave the centre. Its descriptor
    // wrappers hold the module as their processor, so this must not wait for its destructor.
    if (_stateTimer) _stateTimer->stop();
    FClear(_stateTimer);
    for (uint32_t i = 0; i < _timers->count(); i++) static_cast<FTimer*>(_timers->objectAtIndex(i))->stop();
    _timers->removeAllObjects();
    moduleForgetDescriptors(this);
    _observers->removeAllObjects();
    if (FNotificationCenter* center = FNotificationCenter::defaultCenterIfAny()) center->removeObserver(this);
}
