// The relay application: reads the relay's settings, creates and pairs the two links, coordinates them.
#pragma once

#include <cstdint>

#include "app/FApplication.h"
#include "relay/Link.h"

class ShutdownDrain;
class TestController;

// The concrete application of the daemon: PBX serial link and CSTA client link, paired.
class RouterApplication : public FApplication, public LinkOwner {
public:
    // The daemon's application asks for the signal handlers; a test that hosts the relay in its
    // own process keeps the test runner's.
    explicit RouterApplication(FEventLoop* eventLoop, bool installSignalHandlers = true);
    ~RouterApplication() override;

    FString* className() override;
    void run() override; // ends the process with status 1 when the client port could not be had
    void processEvent(FEvent* event) override;
    void performSelector(FString* selector, FObject* argument) override;
    void setUp() override;
    void willTerminate() override;
    void requestShutdown() override;
    FMutableDictionary* statusInfo() override; // "LinkStatus", the client, the line and the counters
    FString* serviceStatus() override;          // "LinkUp, client none, serial line closed"
    void serverShutdown() override;             // drains the queue for the PBX, then finishShutdown
    void finishShutdown();                      // stops both links and all modules
    virtual void performNotification(FNotification* notification);

    void clientConnected() override;    // the client link accepted a client
    void clientDisconnected() override; // the client has gone
    void restartLinks() override;       // after a line failure: both links back to waiting for a client
    void pbxQueueFull(bool full) override; // holds or releases reading from the client
    FObject* notificationSender() override { return this; }

    Link* pbxLink() const { return _pbxLink; }       // borrowed
    Link* clientLink() const { return _clientLink; } // borrowed
    bool linkDown() const { return _linkDown != 0; }

private:
    void readRelayKeys();
    void resetLinks();             // both links back to waiting for a client
    FString* clientText();         // autoreleased "address:port" of the client, or "none"
    const char* serialLineText();  // "closed", "setup" or "up"

    TestController* _testController; // record and playback arrangement; owned
    int32_t _linkDown;               // 1 from a client disconnect until the next restartLinks
    Link* _pbxLink;                  // the V24Link; owned
    Link* _clientLink;               // the SccLink; owned
    ShutdownDrain* _drain;           // delivers the queue for the PBX at shutdown; owned
    int _shutdownRequests;           // calls of requestShutdown: the first queues "ServerShutdown", a later one ends the drain
    bool _pairingFailed;             // the links could not be paired (no client port): a failed start
    uint64_t _restarts;              // restarts after a failure of the PBX line, since start
    double _lastRestart;             // Unix time of the last such restart; 0 for never
};
