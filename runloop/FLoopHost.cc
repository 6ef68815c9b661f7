/*
 * Keeps the process-wide pointer to the host and answers its loop and timer queue, or null while
 * none is installed.
 */
#include "runloop/FLoopHost.h"

namespace {
FLoopHost* installedHost = nullptr; // the host of the process's loop; not owned
}

FLoopHost* FLoopHost::current() {
    return installedHost;
}

void FLoopHost::install(FLoopHost* host) {
    installedHost = host;
}

void FLoopHost::uninstall(FLoopHost* host) {
    // A host that has been replaced must not remove its successor.
    if (installedHost == host) installedHost = nullptr;
}

FEventLoop* FLoopHost::currentLoop() {
    return installedHost ? installedHost->eventLoop() : nullptr;
}

FTimerQueue* FLoopHost::currentTimerQueue() {
    return installedHost ? installedHost->timerQueue() : nullptr;
}
