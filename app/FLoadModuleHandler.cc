#include "app/FLoadModuleHandler.h"

#include "app/FApplication.h"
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

FLoadModuleHandler::~FLoadModuleHandler() {
    FClear(_lastError);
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

void FLoadModuleHandler::setLastError(FString* error) {
    FAssign(_lastError, error);
}

FLoadModule* FLoadModuleHandler::moduleForHandle(void* handle) {
    if (!handle) return nullptr;
    for (uint32_t i = 0; i < _modules->count(); i++) {
        FLoadModule* module = static_cast<FLoadModule*>(_modules->objectAtIndex(i));
        if (module->handle() == handle) return module;
    }
    return nullptr;
}

void FLoadModuleHandler::removeModule(FLoadModule* module) {
    for (uint32_t i = 0; i < _modules->count(); i++) {
        if (_modules->objectAtIndex(i) == module) {
            _modules->removeObjectAtIndex(i);
            return;
        }
    }
}

FLoadModule* FLoadModuleHandler::loadModule(FString* name) {
    if (!name) return nullptr;
    FLoadModule* module = new FLoadModule(name);
    _modules->addObject(module);
    module->release(); // the list holds it
    if (module->modInit() == 0) return module;
    setLastError(module->lastError());
    logTo(errorLog, "(ASSERTION FAILED)FLoadModuleHandler::start: modInit failed (%s). Module removed.\n",
          FString::cString(_lastError));
    removeModule(module);
    return nullptr;
}

void FLoadModuleHandler::start() {
    logTo(sysLog, "Starting all modules\n");
    FObject* list = configuration ? configuration->objectForCStringKey("loadModules") : nullptr;
    if (!list) return;
    FStringTokenizer* names = FStringTokenizer::tokenizerWithCString(list->description()->cString(), ";");
    while (FString* name = names->nextToken()) loadModule(name);
    for (uint32_t i = 0; i < _modules->count();) {
        FLoadModule* module = static_cast<FLoadModule*>(_modules->objectAtIndex(i));
        if (module->modStart() == 0) {
            i++;
            continue;
        }
        setLastError(module->lastError());
        logTo(errorLog, "(ASSERTION FAILED)FLoadModuleHandler::start: modStart failed (%s). Module removed.\n",
              FString::cString(_lastError));
        module->modShutdown();
        _modules->removeObjectAtIndex(i); // the next module moves into its place
    }
    FNotificationQueue::defaultQueue()->enqueueNotificationName("LoadableModulesStarted", this, nullptr);
}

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
            if (module->modShutdown() != 0) {
                setLastError(module->lastError());
                logTo(errorLog,
                      "(ASSERTION FAILED)FLoadModuleHandler::stop: modShutdown failed (%s). Module removed.\n",
                      FString::cString(_lastError));
            }
            break;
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
        else _modules->removeObjectAtIndex(i);
    }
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
    _stopping = true;
    stop();
}

void FLoadModuleHandler::allStopped() {
    if (_stopTimer) _stopTimer->stop();
    FEventLoop::setModulesStopped(true);
}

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
        if (module && state) module->setModState(state->intValue());
        if (_stopping) stop();
    } else if (name->isEqualToCString("ModuleStartTimeout")) {
        if (module) setLastError(module->lastError());
        logLevelTo(errorLog, 1, "(ASSERTION FAILED) FLoadModuleHandler::moduleStartTimeout %s\n",
                   FString::cString(_lastError));
    } else if (name->isEqualToCString("ModuleStopTimeout")) {
        if (module) setLastError(module->lastError());
        logLevelTo(errorLog, 1, "(ASSERTION FAILED) FLoadModuleHandler::moduleStopTimeout %s\n",
                   FString::cString(_lastError));
    } else if (name->isEqualToCString("LoadableModulesStopped")) {
        allStopped();
        // The loop ends only on a turn that takes an event; give it one now rather than letting
        // the shutdown wait for the 15-second guard when every module has already stopped.
        if (theApplication && theApplication->eventLoop()) {
            FEvent* wakeUp = new FEvent();
            wakeUp->setProcessor(this);
            wakeUp->setType(TIMER_EVENT);
            theApplication->eventLoop()->postEvent(wakeUp);
            wakeUp->release(); // the loop's queue holds it
        }
    }
}
