// The relay application: reads the relay's settings, creates and pairs the two links, coordinates them.
#pragma once

#include <cstdint>

#include "app/FApplication.h"
#include "relay/Link.h"

class ClientSession;
class CstaObserver;
class MonitorTaps;
class FLogStorm;
class SccLink;
class V24Link;
class FTimer;
class ShutdownDrain;
class TestController;
struct SessionFigures;

// The concrete application of the daemon: PBX serial link and CSTA client link, paired.
class RouterApplication : public FApplication, public LinkOwner {
public:
    // The daemon's application asks for the signal handlers; a test that hosts the relay in its
    // own process keeps the test runner's.
    explicit RouterApplication(FEventLoop* eventLoop, bool installSignalHandlers = true);
    ~RouterApplication() override;

    // Registers the relay's settings (and those of the modules shipped with it) for the checks of a
    // whole configuration file.
    static void registerTables();

    FString* className() override;
    void run() override; // ends the process with status 1 when the client port could not be had
    void processEvent(FEvent* event) override;
    void performSelector(FString* selector, FObject* argument) override;
    void setUp() override;
    void willTerminate() override;
    void requestShutdown() override;
    FMutableDictionary* statusInfo() override; // "LinkStatus", the client, the line, the counters, the CSTA counts
    FString* serviceStatus() override;          // "LinkUp, client none, serial line closed"
    void serverShutdown() override;             // drains the queue for the PBX, then finishShutdown
    void finishShutdown();                      // stops both links and all modules
    virtual void performNotification(FNotification* notification);

    void clientConnected() override; // the client link accepted a client
    // The client has gone: what it left for the PBX is sent for at most "disconnectDrainSeconds",
    // then the links are reset.
    void clientDisconnected(const char* reason) override;
    // After a line failure: the ERR0027 line with the cause and what is lost, then both links back
    // to waiting for a client.
    void restartLinks(const char* cause) override;
    void pbxQueueFull(bool full) override; // holds or releases reading from the client
    FObject* notificationSender() override { return this; }
    // To the CSTA trace log, the counts, the capture file and the monitor taps (CstaObserver), after
    // the message went on.
    void messageRelayed(bool toClient, FData* message) override;

    V24Link* pbxLink() const { return _pbxLink; }       // borrowed
    SccLink* clientLink() const { return _clientLink; } // borrowed
    bool linkDown() const { return _linkDown != 0; }
    uint64_t messagesDropped() const { return _messagesDropped; } // both ways, since start

private:
    // What a reset of the links loses now: client messages for the PBX (inFlight of them had their
    // last piece in flight) and PBX messages for the client.
    struct Drops {
        uint32_t forPbx;    // client messages not completely acknowledged by the PBX
        uint32_t inFlight;  // of those, the ones whose last piece was in flight
        uint32_t forClient; // a partial PBX message, and messages still waiting for the client
    };

    void readRelayKeys();
    void readSettingsAgain() override;                       // the framework's, then the relay's
    void addRestartOnlyKeys(std::vector<const char*>* keys) override; // the line's, the listening socket's
    void settingsReloaded() override;                        // the links take up what they cache
    Drops takeDrops();             // counts what a reset now loses; the partial PBX message goes
    void resetLinks(const Drops& drops); // ends the session; both links back to waiting for a client
    void disconnectDrainEnded();   // the time for the PBX's queue after the client left is up
    void applyCaptureSettings();   // "captureFile", "captureFileMaxSize", "logFileMaxBackups" to the observer
    void applyMonitorSettings();   // the "monitor..." settings and the client's allow-list to the taps
    SessionFigures sessionFigures();
    FString* clientText();         // autoreleased "address:port" of the client, or "none"
    const char* serialLineText();  // "closed", "setup" or "up"

    TestController* _testController; // record and playback arrangement; owned
    int32_t _linkDown;               // 1 from a client disconnect until the next restartLinks
    V24Link* _pbxLink;               // the PBX line; owned
    SccLink* _clientLink;            // the CSTA client's link; owned
    ShutdownDrain* _drain;           // delivers the queue for the PBX at shutdown; owned
    int _shutdownRequests;           // calls of requestShutdown: the first queues "ServerShutdown", a later one ends the drain
    bool _pairingFailed;             // the links could not be paired (no client port): a failed start
    uint64_t _restarts;              // restarts after a failure of the PBX line, since start
    double _lastRestart;             // Unix time of the last such restart; 0 for never
    ClientSession* _session;         // the client's session, for its Sys.log lines; owned
    FTimer* _disconnectDrain;        // limits the drain after a client disconnect; owned, running while it lasts
    FLogStorm* _restartStorm;        // keeps a storm of ERR0027 lines quiet; owned
    uint64_t _messagesDropped;       // messages lost either way in restarts and disconnects, since start
    CstaObserver* _observer;         // the CSTA trace log, counts and capture file; owned, made in setUp
    FTimer* _noAnswerCheck;          // repeating, every second: reports invokes left unanswered; owned
    MonitorTaps* _taps;              // the read-only monitor taps; owned, made in setUp once the links are paired
};
