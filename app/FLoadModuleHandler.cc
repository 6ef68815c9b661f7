/*
 * Keeps the list of loaded modules and carries them from the configured names to an orderly
 * shutdown. start loads and then starts them; stopAll arms a guard timer and makes a first stop
 * pass. Modules stop in their own time, so each status report arriving while _stopping is set runs
 * another pass, until the list is empty or the guard expires; either way allStopped tells the
 * event loop. _lastError holds the latest failure and is overwritten by the next, so it is logged
 * before a further call into the module.
 */
#include "app/FLoadModuleHandler.h"

#include "app/FApplication.h"
#include "app/FModuleInterface.h"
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

FLoadModuleHandler* moduleHost = nullptr;

namespace {
// Each name needs its branch in performNotification; one without a branch would be received and
// ignored.
const char* const kObservedNames[] = {"SelfReportStatusNotification", "ModuleStartTimeout", "ModuleStopTimeout",
                                      "LoadableModulesStopped"};
}

FLoadModuleHandler::FLoadModuleHandler()
    : _modules(new FMutableArray()), _lastError(nullptr), _stopping(false), _stopTimer(nullptr) {
    moduleHost = this;
    for (const char* name : kObservedNames) {
        FNotificationCenter::defaultCenter()->addObserver(this, "performNotification", name, nullptr);
    }
}

// Modules are withdrawn and destroyed while moduleHost still points here, so whatever their
// teardown calls can reach the host; the pointer is cleared last.
FLoadModuleHandler::~FLoadModuleHandler() {
    FClear(_lastError);
    for (uint32_t i = 0; i < _modules->count(); i++) {
        static_cast<FLoadModule*>(_modules->objectAtIndex(i))->withdrawRegistrations();
    }
    FClear(_modules); // destroys the modules
    if (FNotificationCenter* center = FNotificationCenter::defaultCenterIfAny()) center->removeObserver(this);
    if (_stopTimer) _stopTimer->stop();
    FClear(_stopTimer);
    if (moduleHost == this) moduleHost = nullptr;
}

FString* FLoadModuleHandler::className() {
    return FString::stringWithCString("FLoadModuleHandler");
}

FString* FLoadModuleHandler::description() {
    return FString::stringWithFormat("Modules: %s", _modules->description()->cString());
}

// Also called from a module's recordError. The host's own reference keeps the text after the
// module is destroyed.
void FLoadModuleHandler::setLastError(FString* error) {
    FAssign(_lastError, error);
}

FLoadModule* FLoadModuleHandler::moduleForHandle(void* handle) {
    // A module whose library is not open has a null handle, so null would otherwise match it.
    if (!handle) return nullptr;
    for (uint32_t i = 0; i < _modules->count(); i++) {
        FLoadModule* module = static_cast<FLoadModule*>(_modules->objectAtIndex(i));
        if (module->handle() == handle) return module;
    }
    return nullptr;
}

// Searches by identity, because isEqual also matches another module with the same name or library.
void FLoadModuleHandler::removeModule(FLoadModule* module) {
    int index = indexOfIdentical(_modules, module);
    if (index >= 0) removeModuleAtIndex((uint32_t)index);
}

void FLoadModuleHandler::removeModuleAtIndex(uint32_t index) {
    // Withdrawn first: its descriptor wrappers hold the module, and nothing may deliver to a
    // module whose library is about to close.
    static_cast<FLoadModule*>(_modules->objectAtIndex(index))->withdrawRegistrations();
    _modules->removeObjectAtIndex(index);
}

FLoadModule* FLoadModuleHandler::loadModule(FString* name) {
    if (!name) return nullptr;
    FLoadModule* module = new FLoadModule(name);
    // Listed before modInit so that moduleForHandle finds the module when mod_init calls back into
    // the host; a failure takes it out again.
    _modules->addObject(module);
    module->release(); // the list holds it
    if (module->modInit() == 0) return module;
    setLastError(module->lastError());
    logTo(errorLog, "(ASSERTION FAILED)FLoadModuleHandler::start: modInit failed (%s). Module removed.\n",
          FString::cString(_lastError));
    reportRemoval();
    removeModule(module);
    return nullptr;
}

void FLoadModuleHandler::reportRemoval() {
    // The assertion line goes to the link log; an operator watching Sys.log must see it too.
    logTo(sysLog, "(ERR0060)Loadable module removed: %s\n", FString::cString(_lastError));
}

// Loads every name before starting any module, so all that loaded are initialised when the first
// mod_start runs. Without a configuration or "loadModules" it ends with no notification.
void FLoadModuleHandler::start() {
    logTo(sysLog, "Starting all modules\n");
    FObject* list = configuration ? configuration->objectForCStringKey("loadModules") : nullptr;
    if (!list) return;
    FStringTokenizer* names = FStringTokenizer::tokenizerWithCString(list->description()->cString(), ";");
    while (FString* name = names->nextToken()) loadModule(name);
    // The index moves on only past a module that stays. If the second of three fails, the third
    // moves to index 1 and is started next.
    for (uint32_t i = 0; i < _modules->count();) {
        FLoadModule* module = static_cast<FLoadModule*>(_modules->objectAtIndex(i));
        if (module->modStart() == 0) {
            i++;
            continue;
        }
        setLastError(module->lastError());
        // Logged before modShutdown, whose own failure would replace _lastError.
        logTo(errorLog, "(ASSERTION FAILED)FLoadModuleHandler::start: modStart failed (%s). Module removed.\n",
              FString::cString(_lastError));
        reportRemoval();
        module->modShutdown();
        removeModuleAtIndex(i); // the next module moves into its place
    }
    // Queued once the start calls were made; modules may still be in MODULE_START_PENDING, and the
    // list may even be empty.
    FNotificationQueue::defaultQueue()->enqueueNotificationName("LoadableModulesStarted", this, nullptr);
}

// Starts each module straight after loading it, unlike start. A null from loadModule was already
// logged and removed there.
void FLoadModuleHandler::startModulesNamed(FString* list) {
    FStringTokenizer* names = FStringTokenizer::tokenizerWithCString(list->cString(), ";");
    while (FString* name = names->nextToken()) {
        FLoadModule* module = loadModule(name);
        if (!module || module->modStart() == 0) continue;
        setLastError(module->lastError());
        // Named after the frame that has always started the file's modules: operators grep for it.
        logTo(errorLog, "(ASSERTION FAILED)FApplication::checkConfiguration: modStart failed (%s). Module "
                        "removed.\n", FString::cString(_lastError));
        reportRemoval();
        module->modShutdown();
        removeModule(module);
    }
}

// One pass does what each module's state allows. A started one gets mod_stop and stays; after it
// reports MODULE_STOPPED, the next pass shuts it down and drops it.
void FLoadModuleHandler::stop() {
    for (uint32_t i = 0; i < _modules->count();) {
        FLoadModule* module = static_cast<FLoadModule*>(_modules->objectAtIndex(i));
        bool stays = false;
        switch (module->modState()) {
        case MODULE_STARTED:
            if (module->modStop() == 0) {
                stays = true; // now STOP_PENDING
            } else {
                setLastError(module->lastError());
                logTo(errorLog, "(ASSERTION FAILED)FLoadModuleHandler::stop: modStop failed (%s). Module removed.\n",
                      FString::cString(_lastError));
                module->modShutdown();
            }
            break;
        case MODULE_STOP_PENDING:
            stays = true;
            break;
        case MODULE_INITIALIZED:
        case MODULE_STOPPED:
            // A failed shutdown is logged but does not keep the module, so it cannot hold up the
            // stop.
            if (module->modShutdown() != 0) {
                setLastError(module->lastError());
                logTo(errorLog,
                      "(ASSERTION FAILED)FLoadModuleHandler::stop: modShutdown failed (%s). Module removed.\n",
                      FString::cString(_lastError));
            }
            break;
        // No entry point is called for these; removal withdraws their registrations and the
        // destructor closes the library.
        case MODULE_START_PENDING:
        case MODULE_NULL:
            break;
        case MODULE_PENDING:
            logTo(errorLog, "(ASSERTION FAILED)FLoadModuleHandler::stop: unexpected modState MODULE_PENDING\n");
            break;
        default:
            logTo(errorLog, "(ASSERTION FAILED)FLoadModuleHandler::stop: unexpected modState %d\n", module->modState());
            break;
        }
        if (stays) i++;
        else removeModuleAtIndex(i);
    }
    // True at once when nothing was loaded, so a host without modules also gets its notification.
    if (_modules->count() == 0) {
        FNotificationQueue::defaultQueue()->enqueueNotificationName("LoadableModulesStopped", this, nullptr);
    }
}

void FLoadModuleHandler::stopAll() {
    logTo(sysLog, "Stopping all loaded modules\n");
    if (_stopTimer) _stopTimer->stop();
    FClear(_stopTimer);
    _stopTimer = new FTimer(this, kStopGuardSeconds);
    _stopTimer->start();
    // Set before the pass, since from here on each report must trigger another stop().
    _stopping = true;
    stop();
}

void FLoadModuleHandler::allStopped() {
    if (_stopTimer) _stopTimer->stop();
    FEventLoop::setModulesStopped(true);
}

// The event type is enough, as the handler creates no timer but the stop guard.
void FLoadModuleHandler::processEvent(FEvent* event) {
    if (event->type() == TIMER_EVENT) allStopped(); // the stop guard ran out, or the wake-up below
}

void FLoadModuleHandler::performSelector(FString* selector, FObject* argument) {
    if (selector && selector->isEqualToCString("performNotification")) {
        performNotification(static_cast<FNotification*>(argument));
    }
}

void FLoadModuleHandler::performNotification(FNotification* notification) {
    FString* name = notification->name();
    FDictionary* info = dynamic_cast<FDictionary*>(notification->userInfo());
    FLoadModule* module = info ? dynamic_cast<FLoadModule*>(info->objectForCStringKey("LoadableModule")) : nullptr;
    if (name->isEqualToCString("SelfReportStatusNotification")) {
        FNumber* state = dynamic_cast<FNumber*>(info ? info->objectForCStringKey("ModuleState") : nullptr);
        // A report that arrives after its module was removed belongs to no module any more.
        if (module && state && indexOfIdentical(_modules, module) >= 0) module->setModState(state->intValue());
        // Runs after setModState so the pass sees the new state: 1 from a module in
        // MODULE_STOP_PENDING leads straight to its shutdown.
        if (_stopping) stop();
    } else if (name->isEqualToCString("ModuleStartTimeout")) {
        // A timeout is only noted: the module stays listed in its pending state. While stopping,
        // _stopTimer bounds the wait.
        if (module) setLastError(module->lastError());
        logLevelTo(errorLog, 1, "(ASSERTION FAILED) FLoadModuleHandler::moduleStartTimeout %s\n",
                   FString::cString(_lastError));
    } else if (name->isEqualToCString("ModuleStopTimeout")) {
        if (module) setLastError(module->lastError());
        logLevelTo(errorLog, 1, "(ASSERTION FAILED) FLoadModuleHandler::moduleStopTimeout %s\n",
                   FString::cString(_lastError));
    } else if (name->isEqualToCString("LoadableModulesStopped")) {
        allStopped();
        // The loop ends only on a turn that takes an event; hand it the guard's firing now rather
        // than letting the shutdown wait for the 15-second guard when every module has already
        // stopped. As the guard timer's own event it leaves the queue with the timer, so it never
        // keeps the host alive beyond the application.
        FEventLoop* loop = theApplication ? theApplication->eventLoop() : nullptr;
        if (!loop) return;
        // stop() can empty the list without stopAll having made a timer. This one is not started;
        // it only serves as the object the event is posted for.
        if (!_stopTimer) _stopTimer = new FTimer(this, kStopGuardSeconds);
        loop->postEvent(TIMER_EVENT, _stopTimer, _stopTimer);
    }
}
