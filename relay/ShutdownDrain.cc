/*
 * Gives messages queued for the PBX a limited time to go out at shutdown. The application starts
 * it with begin; when the timer fires, control returns through finishShutdown, which calls end to
 * log the outcome.
 */
#include "relay/ShutdownDrain.h"

#include "client/SccLink.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "relay/RouterApplication.h"
#include "runloop/FTimer.h"

ShutdownDrain::ShutdownDrain(RouterApplication* application)
    : _application(application), _pbxLink(nullptr), _timer(nullptr), _queuedAtStart(0) {}

ShutdownDrain::~ShutdownDrain() {
    if (_timer) _timer->stop();
    FClear(_timer);
}

FString* ShutdownDrain::className() {
    return FString::stringWithCString("ShutdownDrain");
}

bool ShutdownDrain::begin(V24Link* pbxLink, SccLink* clientLink) {
    int seconds = configurationInt("shutdownDrainSeconds", 0);
    // On false the application finishes the shutdown at once, so 0 seconds turns the drain off.
    if (isRunning() || seconds <= 0 || !pbxLink || !pbxLink->v24Socket() || pbxLink->queuedForPbx() == 0) return false;
    _pbxLink = pbxLink;
    _queuedAtStart = pbxLink->queuedForPbx();
    if (clientLink) clientLink->refuseNewInput();
    _timer = new FTimer(this, (double)seconds);
    _timer->start();
    logTo(sysLog, "Quorvel shutdown: sending %d messages still queued for the PBX, for at most %d seconds\n",
          _queuedAtStart, seconds);
    return true;
}

void ShutdownDrain::end() {
    if (!isRunning()) return;
    _timer->stop();
    FClear(_timer);
    // Read before finishShutdown stops the link: 12 queued at the start and 3 left logs 9 sent.
    int left = _pbxLink->queuedForPbx();
    logTo(sysLog, "Quorvel shutdown: %d messages sent to the PBX, %d still queued\n", _queuedAtStart - left, left);
    _pbxLink = nullptr;
}

void ShutdownDrain::processEvent(FEvent*) {
    if (isRunning()) _application->finishShutdown();
}
