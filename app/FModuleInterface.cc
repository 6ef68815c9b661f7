/*
 * Implements the functions a loadable module can call in the host and gathers them in one table.
 * Calls that take a handle first resolve it to a module through moduleForHandleChecked and give up
 * with an error code or null if that fails. Timers and observers are kept in lists on the module,
 * and a timer pointer coming from a module is searched for in its list before it is used. Failures
 * are recorded on the module or as the host's last error, which hostLastError returns as text. The
 * argument and status arrays belong to the host and are shared by all callers, so a module must
 * not free them.
 */
#include "app/FModuleInterface.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "app/FApplication.h"
#include "app/FLoadModule.h"
#include "app/FLoadModuleHandler.h"
#include "app/FProcessInfo.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEventLoop.h"
#include "runloop/FNotification.h"
#include "runloop/FTimer.h"

namespace {

char** argumentArray = nullptr;           // built at the first get_arguments, then kept
int argumentArrayCount = 0;               // entries of argumentArray
qv_status_entry* statusArray = nullptr;   // kept between get_application_status calls
uint32_t statusCapacity = 0;              // status entries the array holds, the final null entry excluded

FLoadModule* moduleFor(void* handle) {
    return moduleForHandleChecked(handle);
}

// Turns a pointer from a module into a timer only if that module's own list contains it. A null
// pointer, or a timer of another module, is compared but not dereferenced, and gives a recorded
// error and null. The action is only a word for the message.
FTimer* moduleTimer(FLoadModule* module, void* timer, const char* action) {
    int index = indexOfIdentical(module->timers(), timer);
    if (index < 0) {
        module->recordError(QV_ERR_INVALID_TIMER, "%s : %s timer in %s", "Invalid timer", action,
                            FString::cString(module->name()));
        return nullptr;
    }
    return static_cast<FTimer*>(module->timers()->objectAtIndex((uint32_t)index));
}

// The handle only proves that the caller is a known module. There is one hook for the whole
// process, so a later call replaces the hook another module has set, and hostClearLogHook removes
// it whoever set it.
int hostSetLogHook(void* handle, qv_log_hook hook) {
    if (!moduleFor(handle)) return QV_ERR_INVALID_HANDLE;
    logHook = hook;
    return QV_OK;
}

int hostClearLogHook(void* handle) {
    if (!moduleFor(handle)) return QV_ERR_INVALID_HANDLE;
    logHook = nullptr;
    return QV_OK;
}

int hostReportState(void* handle, int state) {
    FLoadModule* module = moduleFor(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    // States 1 to 5 are accepted; 0 and 6, for example, are refused before anything is queued.
    // This error goes to the host's last error, not to the module.
    if (state < 1 || state > 5) {
        moduleHost->setLastError(FString::stringWithCString("Invalid state"));
        return QV_ERR_INVALID_STATE;
    }
    FMutableDictionary* info = FDictionary::mutableDictionary();
    info->setObjectForCStringKey(module, "LoadableModule");
    info->setObjectForCStringKey(FNumber::numberWithInt(state), "ModuleState");
    // The host is the sender, and the reporting module travels in the dictionary, so a receiver
    // has to read "LoadableModule" to learn whose state it is.
    FNotificationQueue::defaultQueue()->enqueueNotificationName("SelfReportStatusNotification", moduleHost, info);
    return QV_OK;
}

// Takes no handle, so it also works after a call failed for an invalid one. The text is the
// host's, not that of a particular module, and it is never null.
const char* hostLastError(void) {
    FString* text = moduleHost ? moduleHost->lastError() : nullptr;
    return text ? text->cString() : "No error";
}

// Looks in the configuration file first and in the configuration dictionary second, so a value in
// the file wins. The text returned belongs to the host's objects: a module that needs it later
// should copy it. A null key skips both lookups and is reported as "<null>".
const char* hostGetConfigValue(void* handle, const char* key) {
    if (!moduleFor(handle)) return nullptr;
    FString* value = (configFile && key) ? configFile->valueForCStringKey(key) : nullptr;
    if (value) return value->cString();
    FObject* setting = (configuration && key) ? configuration->objectForCStringKey(key) : nullptr;
    if (setting) return setting->description()->cString();
    moduleHost->setLastError(FString::stringWithFormat("Key %s not found in configuration file %s", key ? key : "<null>",
                                                       FString::cString(configFile ? configFile->fileName() : nullptr)));
    return nullptr;
}

char** hostGetArguments(void* handle, int* count) {
    if (!moduleFor(handle)) {
        if (count) *count = 0;
        return nullptr;
    }
    if (!argumentArray) {
        FArray* arguments = FProcessInfo::processInfo()->arguments();
        argumentArrayCount = (int)arguments->count();
        // One slot more than there are arguments, and calloc leaves it null: 3 arguments give 4
        // slots, with the last one ending the list. A caller may therefore use the count or walk
        // up to the null.
        argumentArray = static_cast<char**>(calloc((size_t)argumentArrayCount + 1, sizeof(char*)));
        for (int i = 0; i < argumentArrayCount; i++) {
            // Each argument is copied, so the array does not depend on the string objects it was
            // built from.
            argumentArray[i] = copyCString(static_cast<FString*>(arguments->objectAtIndex((uint32_t)i))->cString());
        }
    }
    if (count) *count = argumentArrayCount;
    return argumentArray;
}

void* hostCreateTimer(void* handle, qv_timer_callback callback) {
    FLoadModule* module = moduleFor(handle);
    if (!module) return nullptr;
    // The timer gets interval 0 and is not started; hostStartTimer sets the real delay. The
    // pointer returned serves the module as the timer's identity in later calls.
    FTimer* timer = new FTimer(module, 0);
    // Without a callback the key stays absent, and the expiry reports that instead of calling null.
    FMutableDictionary* info = FDictionary::mutableDictionary();
    if (callback) info->setObjectForCStringKey(FVoid::voidWithPointer(reinterpret_cast<void*>(callback)), "callback");
    timer->setUserInfo(info);
    module->timers()->addObject(timer);
    timer->release(); // the module's list holds it
    return timer;
}

int hostStartTimer(void* handle, void* timerPointer, unsigned int seconds, void* userdata) {
    FLoadModule* module = moduleFor(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    if (seconds == 0) {
        module->recordError(QV_ERR_TIMER_DELAY, "%s : %d in %s", "Invalid timer delay", (int)seconds,
                            FString::cString(module->name()));
        return QV_ERR_INVALID_TIMER;
    }
    FTimer* timer = moduleTimer(module, timerPointer, "start");
    if (!timer) return QV_ERR_INVALID_TIMER;
    // Stopping first lets a module call start on a running timer: the old countdown ends, and the
    // new one begins with the full delay.
    timer->stop();
    timer->setInterval((double)seconds);
    // Each start gives one expiry, so a module that wants a periodic timer starts it again.
    timer->setRepeats(false);
    // The cast relies on hostCreateTimer, which gives each timer a mutable dictionary. Only
    // "userdata" is replaced here; the callback from creation stays for all later starts.
    FMutableDictionary* info = static_cast<FMutableDictionary*>(timer->userInfo());
    info->setObjectForCStringKey(FVoid::voidWithPointer(userdata), "userdata");
    timer->start();
    return QV_OK;
}

int hostStopTimer(void* handle, void* timerPointer) {
    FLoadModule* module = moduleFor(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    FTimer* timer = moduleTimer(module, timerPointer, "stop");
    if (!timer) return QV_ERR_INVALID_TIMER;
    timer->stop();
    return QV_OK;
}

int hostDestroyTimer(void* handle, void* timerPointer) {
    FLoadModule* module = moduleFor(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    FTimer* timer = moduleTimer(module, timerPointer, "destroy");
    if (!timer) return QV_ERR_INVALID_TIMER;
    // Stopped before it leaves the list, since the list may hold the last reference and the timer
    // must not be touched after that.
    timer->stop();
    module->timers()->removeObjectAtIndex((uint32_t)indexOfIdentical(module->timers(), timer)); // the timer ends here
    return QV_OK;
}

int hostAddNotificationObserver(void* handle, const char* name, qv_notification_callback callback) {
    FLoadModule* module = moduleFor(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    if (!name) {
        module->recordError(QV_ERR_INVALID_MARKER, "%s : add notification observer in %s", "Invalid marker",
                            FString::cString(module->name()));
        return QV_ERR_INVALID_MARKER;
    }
    // The registration is kept in two places: this record holds the name and callback for the
    // module, and the notification center holds the module as observer. Removal has to undo both.
    FMutableDictionary* record = FDictionary::mutableDictionary();
    record->setObjectForCStringKey(FString::stringWithCString(name), "marker");
    if (callback) record->setObjectForCStringKey(FVoid::voidWithPointer(reinterpret_cast<void*>(callback)), "callback");
    module->observers()->addObject(record);
    FNotificationCenter::defaultCenter()->addObserver(module, "performNotification", name, nullptr);
    return QV_OK;
}

int hostRemoveNotificationObserver(void* handle, const char* name) {
    FLoadModule* module = moduleFor(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    FMutableArray* observers = module->observers();
    // A null name ends the loop at once and so reaches the error at the end, like a name that was
    // never registered.
    for (uint32_t i = 0; name && i < observers->count(); i++) {
        FDictionary* record = static_cast<FDictionary*>(observers->objectAtIndex(i));
        if (!static_cast<FString*>(record->objectForCStringKey("marker"))->isEqualToCString(name)) continue;
        // Removing inside the loop shifts the later records, which does no harm because the
        // function returns without going on.
        observers->removeObjectAtIndex(i);
        FNotificationCenter::defaultCenter()->removeObserver(module, FString::stringWithCString(name), nullptr);
        return QV_OK;
    }
    module->recordError(QV_ERR_INVALID_MARKER, "%s : remove notification observer in %s", "Invalid marker",
                        FString::cString(module->name()));
    return QV_ERR_INVALID_MARKER;
}

// The module itself is the sender, and its user pointer travels wrapped under "userdata". The
// pointer is not followed here, so what it refers to has to stay valid until the queued
// notification has been handled.
int hostPostNotification(void* handle, const char* name, void* userdata) {
    FLoadModule* module = moduleFor(handle);
    if (!module) return QV_ERR_INVALID_HANDLE;
    if (!name) {
        module->recordError(QV_ERR_INVALID_MARKER, "%s : post notification in %s", "Invalid marker",
                            FString::cString(module->name()));
        return QV_ERR_INVALID_MARKER;
    }
    FNotificationQueue::defaultQueue()->enqueueNotificationName(
        name, module,
        FDictionary::dictionaryWithObjectForKey(FVoid::voidWithPointer(userdata), FString::stringWithCString("userdata")));
    return QV_OK;
}

int hostRequestServerExit(void* handle) {
    if (!moduleFor(handle)) return QV_ERR_INVALID_HANDLE;
    FEventLoop::requestExit();
    return QV_OK;
}

// Returns a list ended by an entry whose key and value are null. The array is reused, so the next
// call by any module overwrites it. Without an application, or with an empty status, the result is
// null rather than an empty list.
const qv_status_entry* hostGetApplicationStatus(void* handle) {
    if (!moduleFor(handle) || !theApplication) return nullptr;
    FMutableDictionary* status = theApplication->statusInfo();
    FMutableArray* keys = status ? status->allKeys() : nullptr;
    if (!keys || keys->count() == 0) return nullptr;
    // The capacity leaves out the closing entry: 5 keys allocate 6 entries and store 5. A later
    // call with 5 or fewer keys reuses the array, while 7 keys enlarge it to 8 entries.
    if (keys->count() > statusCapacity) {
        // Sized at the first call; should the status ever grow, the array grows with it.
        void* grown = realloc(statusArray, (keys->count() + 1) * sizeof(qv_status_entry));
        // The result is checked before statusArray is assigned, because realloc leaves the old
        // block in place when it fails; the old array and its capacity still belong together.
        if (!grown) return nullptr;
        statusArray = static_cast<qv_status_entry*>(grown);
        statusCapacity = keys->count();
    }
    for (uint32_t i = 0; i < keys->count(); i++) {
        FString* key = static_cast<FString*>(keys->objectAtIndex(i));
        statusArray[i].key = key->cString(); // valid until the loop drains the pool
        statusArray[i].value = status->objectForKey(key)->description()->cString();
    }
    statusArray[keys->count()].key = nullptr;
    statusArray[keys->count()].value = nullptr;
    return statusArray;
}

} // namespace

// A null array counts as empty and gives -1. If the object is in the array twice, the first index
// is returned.
int indexOfIdentical(FArray* array, const void* object) {
    for (uint32_t i = 0; array && i < array->count(); i++) {
        if (array->objectAtIndex(i) == object) return (int)i;
    }
    return -1;
}

// Before the host exists the answer is null and nothing is recorded, as there is no object to hold
// the error.
FLoadModule* moduleForHandleChecked(void* handle) {
    FLoadModule* module = moduleHost ? moduleHost->moduleForHandle(handle) : nullptr;
    if (!module && moduleHost) moduleHost->setLastError(FString::stringWithCString("Invalid handle"));
    return module;
}

const FModuleHostFunctions& moduleHostFunctions() {
    // The entries are matched to the struct's fields by position alone. Functions of the same
    // type, such as the two that add descriptors, could be swapped here without an error from the
    // compiler, so a change of order must be made in both places.
    static const FModuleHostFunctions table = {
        hostSetLogHook,        hostClearLogHook,        hostReportState,
        hostLastError,         hostGetConfigValue,      hostGetArguments,
        hostCreateTimer,       hostStartTimer,          hostStopTimer,
        hostDestroyTimer,      hostAddFdForRead,        hostAddFdForWrite,
        hostRemoveFd,          hostAddNotificationObserver, hostRemoveNotificationObserver,
        hostPostNotification,  hostRequestServerExit,   hostGetApplicationStatus,
    };
    return table;
}
