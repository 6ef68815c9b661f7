// Shutdown that first delivers what the client left for the PBX.
#pragma once

#include "foundation/FObject.h"

class FTimer;
class RouterApplication;
class SccLink;
class V24Link;

// At shutdown, keeps the PBX line procedure running until the messages queued for the PBX have been
// acknowledged, or "shutdownDrainSeconds" have passed; the client link takes nothing new meanwhile.
class ShutdownDrain : public FObject {
public:
    explicit ShutdownDrain(RouterApplication* application);
    ~ShutdownDrain() override;

    FString* className() override;
    void processEvent(FEvent* event) override; // the time is up: the application ends its shutdown

    // Starts when the setting is above 0, the line is up and messages wait for the PBX; false (and
    // nothing changed) otherwise. The links are borrowed until end().
    bool begin(V24Link* pbxLink, SccLink* clientLink);
    bool isRunning() const { return _timer != nullptr; }
    // After a drain: the line with what was sent and what is still queued; the timer stops.
    void end();

private:
    RouterApplication* _application; // finishes the shutdown when the time is up; not retained
    V24Link* _pbxLink;               // the line being drained; borrowed while running
    FTimer* _timer;                  // the time limit; owned while running, else null
    int _queuedAtStart;              // messages for the PBX when the drain began, the one in flight included
};
