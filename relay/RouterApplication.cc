#include "relay/RouterApplication.h"

#include <ctime>
#include <strings.h>

#include "app/FFatalExit.h"
#include "client/SccLink.h"
#include "config/FConfig.h"
#include "config/FHeldLog.h"
#include "config/FLog.h"
#include "config/FSettings.h"
#include "foundation/FClock.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "relay/ClientSession.h"
#include "relay/CstaObserver.h"
#include "relay/Link.h"
#include "relay/MonitorTaps.h"
#include "relay/ShutdownDrain.h"
#include "relay/TestController.h"
#include "relay/Version.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FLogStorm.h"
#include "runloop/FNotification.h"
#include "runloop/FSocket.h"
#include "runloop/FTimer.h"

namespace {
// The relay's settings, in the order they are taken from the file.
const FSetting kRelaySettings[] = {
    {"moduleTestCfg", SETTING_TEXT, 0, 0, nullptr, nullptr},
    {"serialDevice", SETTING_TEXT, 0, 0, nullptr, nullptr},
    {"baudRate", SETTING_NUMBER, 0, INT32_MAX, "9600", nullptr}, // a rate the line cannot take: WRN0008 at set-up
    {"serialLogEnabled", SETTING_BOOLEAN, 0, 0, "0", nullptr},
    {"tcpLogEnabled", SETTING_BOOLEAN, 0, 0, "0", nullptr},
    {"cstaLinkPort", SETTING_NUMBER, 1, 65535, "2555", nullptr},
    {"dataBits", SETTING_NUMBER, 7, 8, "8", nullptr},
    {"parity", SETTING_CHOICE, 0, 0, "none", "none|odd|even"},
    {"stopBits", SETTING_NUMBER, 1, 2, "1", nullptr},
    {"linkedPbx", SETTING_TEXT, 0, 0, "varno720", nullptr},
    {"cstaLinkAddress", SETTING_TEXT, 0, 0, nullptr, nullptr},
    {"cstaClientAllow", SETTING_TEXT, 0, 0, nullptr, nullptr},
    {"clientSendBufferMax", SETTING_NUMBER, 65536, 67108864, "1048576", nullptr},
    {"clientKeepAlive", SETTING_NUMBER, 0, 7200, "30", nullptr},
    {"pbxQueueMax", SETTING_NUMBER, 10, 1000000, "1000", nullptr},
    {"shutdownDrainSeconds", SETTING_NUMBER, 0, 60, "5", nullptr},
    {"enquiryInterval", SETTING_NUMBER, 1, 600, "20", nullptr},
    {"disconnectDrainSeconds", SETTING_NUMBER, 0, 60, "5", nullptr},
    {"cstaTraceEnabled", SETTING_BOOLEAN, 0, 0, "0", nullptr},
    {"cstaLogFile", SETTING_TEXT, 0, 0, "CSTA.log", nullptr},
    {"captureFile", SETTING_TEXT, 0, 0, "", nullptr},                     // empty: no capture
    {"captureFileMaxSize", SETTING_NUMBER, 65536, INT32_MAX, "10485760", nullptr}, // bytes
    {"monitorPort", SETTING_NUMBER, 0, 65535, "0", nullptr},              // 0: no monitor taps
    {"monitorAddress", SETTING_TEXT, 0, 0, "127.0.0.1", nullptr},         // local unless the operator says otherwise
    {"monitorMax", SETTING_NUMBER, 1, 64, "4", nullptr},                  // taps at once
    {"monitorBufferMax", SETTING_NUMBER, 65536, 67108864, "1048576", nullptr}, // bytes waiting per tap
};

// Keys of the loadable modules shipped with the daemon, which read them themselves (the status module).
const FSetting kModuleSettings[] = {
    {"statusFile", SETTING_TEXT, 0, 0, nullptr, nullptr},
    {"statusFormat", SETTING_CHOICE, 0, 0, nullptr, "text|prometheus"},
    {"statusPoll", SETTING_TEXT, 0, 0, nullptr, nullptr},
    {"statusRefresh", SETTING_TEXT, 0, 0, nullptr, nullptr},
};

// Settings of the relay that only a restart changes: the line is set up, and the client's port
// bound, once.
const char* const kRelayRestartOnlyKeys[] = {
    "serialDevice", "baudRate", "dataBits", "parity", "stopBits", "linkedPbx",
    "cstaLinkPort", "cstaLinkAddress", "moduleTestCfg",
};

// Names the relay fixes: written as defaults, never taken from the file.
const FSetting kRelayFixedNames[] = {
    {"linkLogFile", SETTING_TEXT, 0, 0, "Link.log", nullptr},
    {"v24LogFile", SETTING_TEXT, 0, 0, "SerialTokenizer.log", nullptr},
    {"tcpLogFile", SETTING_TEXT, 0, 0, "TCPTokenizer.log", nullptr},
};

FObject* observed(const char* key) {
    return configuration->objectForCStringKey(key);
}
}

RouterApplication::RouterApplication(FEventLoop* eventLoop, bool installSignalHandlers)
    : FApplication(eventLoop, installSignalHandlers), _testController(nullptr), _linkDown(0), _pbxLink(nullptr), _clientLink(nullptr),
      _drain(new ShutdownDrain(this)), _shutdownRequests(0), _pairingFailed(false), _restarts(0), _lastRestart(0),
      _session(new ClientSession()), _disconnectDrain(new FTimer(this, 5)),
      _restartStorm(new FLogStorm("restarts of the PBX line")), _messagesDropped(0),
      _observer(nullptr), _noAnswerCheck(new FTimer(this, 1)), _taps(nullptr) {
    _noAnswerCheck->setRepeats(true);
    _noAnswerCheck->setRepeatInterval(1);
    registerTables();
    // "ServerShutdown" reaches serverShutdown through the frame's own observation.
    FNotificationCenter::defaultCenter()->addObserver(this, "performNotification", "V24SendBufferEmpty", nullptr);
}

RouterApplication::~RouterApplication() {
    if (FNotificationCenter* center = FNotificationCenter::defaultCenterIfAny()) {
        center->removeObserver(this, FString::stringWithCString("V24SendBufferEmpty"), nullptr);
    }
    FClear(_drain);
    _disconnectDrain->stop();
    FClear(_disconnectDrain);
    _noAnswerCheck->stop();
    FClear(_noAnswerCheck);
    delete _observer;
    _observer = nullptr;
    if (_taps) _taps->close(); // its listener retains it
    FClear(_taps);
    FClear(_session);
    FClear(_restartStorm);
    FClear(_clientLink);
    FClear(_pbxLink);
    delete _testController;
    _testController = nullptr;
    // The frame releases the channels it made; the trace channels are the relay's own.
    FClear(serialTraceLog);
    FClear(tcpTraceLog);
    FClear(cstaTraceLog);
}

FString* RouterApplication::className() {
    return FString::stringWithCString("RouterApplication");
}

void RouterApplication::registerTables() {
    registerSettings(kRelaySettings);
    registerSettings(kModuleSettings);
}

void RouterApplication::readRelayKeys() {
    writeSettingDefaults(kRelaySettings);
    writeSettingDefaults(kRelayFixedNames);
    readSettings(kRelaySettings, configFile);
    // A security setting that cannot be read fails closed: a list cut short or left open would
    // otherwise let every peer in.
    configuration->removeObjectForKey(FString::stringWithCString(SccLink::kAllowListUnreadable));
    if (!configFile) return;
    for (const FConfigProblem& problem : configFile->problems()) {
        if (strcasecmp(problem.key.c_str(), "cstaClientAllow") != 0) continue;
        const char* file = configFile->fileName() ? configFile->fileName()->cString() : "the configuration";
        configuration->setObjectForCStringKey(
            FString::stringWithFormat("%s line %u: %s", file, problem.line, problem.text.c_str()),
            SccLink::kAllowListUnreadable);
    }
}

void RouterApplication::readSettingsAgain() {
    FApplication::readSettingsAgain();
    readRelayKeys();
}

void RouterApplication::addRestartOnlyKeys(std::vector<const char*>* keys) {
    FApplication::addRestartOnlyKeys(keys);
    for (const char* key : kRelayRestartOnlyKeys) keys->push_back(key);
}

void RouterApplication::settingsReloaded() {
    if (_pbxLink) _pbxLink->settingsChanged();
    if (_clientLink) _clientLink->settingsChanged();
    applyCaptureSettings(); // the trace switch is read per message
    applyMonitorSettings(); // after the client link: its allow-list is a new one
}

void RouterApplication::applyCaptureSettings() {
    if (!_observer) return;
    FObject* path = observed("captureFile");
    uint64_t maxSize = (uint64_t)configurationInt("captureFileMaxSize", 10485760); // bytes
    _observer->setCapture(path ? path->description()->cString() : "", maxSize, configurationInt("logFileMaxBackups", 1));
}

void RouterApplication::applyMonitorSettings() {
    if (!_taps) return;
    FObject* address = observed("monitorAddress");
    _taps->setAllowList(_clientLink ? _clientLink->allowList() : nullptr); // borrowed
    _taps->configure(MonitorTaps::Settings{configurationInt("monitorPort", 0),
                                           address ? address->description()->cString() : "",
                                           (uint32_t)configurationInt("monitorMax", 4),
                                           (uint32_t)configurationInt("monitorBufferMax", 1048576)});
}

void RouterApplication::messageRelayed(bool toClient, FData* message) {
    if (_observer && message) _observer->messageRelayed(toClient, message->bytes(), message->length());
}

void RouterApplication::setUp() {
    readRelayKeys();

    FClear(errorLog);
    FClear(sysLog);
    FClear(serialTraceLog);
    FClear(tcpTraceLog);
    FClear(cstaTraceLog);
    errorLog = new FLog(configuration, "linkLogFile", "linkLogEnabled");
    serialTraceLog = new FLog(configuration, "v24LogFile", "serialLogEnabled");
    tcpTraceLog = new FLog(configuration, "tcpLogFile", "tcpLogEnabled");
    cstaTraceLog = new FHeldLog(configuration, "cstaLogFile", "cstaTraceEnabled"); // a line per message
    sysLog = new FSysLog(configuration);

    delete _observer;
    _observer = new CstaObserver(cstaTraceLog);
    applyCaptureSettings();
    _noAnswerCheck->start();

    FClear(_pbxLink);
    FClear(_clientLink);
    _pbxLink = new V24Link(this);
    _clientLink = new SccLink(this);

    delete _testController;
    FObject* mode = observed("moduleTestCfg");
    _testController = new TestController(mode ? mode->description()->cString() : nullptr);
    if (_testController->connectLinks(_pbxLink, _clientLink)) {
        _pbxLink->setTraceLog(serialTraceLog);
        _clientLink->setTraceLog(tcpTraceLog);
        if (_taps) _taps->close(); // its listener retains it
        FClear(_taps);
        _taps = new MonitorTaps();
        applyMonitorSettings();
        _observer->setTaps(_taps); // borrowed: the observer hands every message to them
    } else {
        stopAllModules();
        // A relay that cannot listen for its client has nothing to do: end in order, as a failure.
        _pairingFailed = true;
        FEventLoop::requestExit();
    }

    logTo(errorLog, "RouterApplication read the following Configuration File:\n%s\n",
          configFile ? configFile->description()->cString() : "NONE");
    logTo(errorLog, "RouterApplication Created with following Configuration :\n%s\n",
          configuration->description()->cString());

    if (!observed("serialDevice")) {
        fatalExit(EXIT_STATUS_CONFIG, sysLog, "(ERR0026)Missing mandatory key \"%s\" in Configuration File!Killing Process.\n",
                  "serialDevice");
    }
    V24Link::checkSerialDevice();
}

void RouterApplication::run() {
    FApplication::run();
    if (_pairingFailed) fatalExit(EXIT_STATUS_FAILURE, errorLog, "RouterApplication: the links could not be paired; ending\n");
}

void RouterApplication::clientConnected() {
    _session->begin(_clientLink->clientName(), sessionFigures());
    if (!_pbxLink->init_serial_device()) {
        // The line cannot be had now (an adapter unplugged, a device another program holds): this
        // client is let go at once, the status says why, and the next client tries again.
        serviceStatusChanged();
        _clientLink->dropClient("serial line unavailable");
        return;
    }
    _pbxLink->clientConnected();
    _clientLink->clientConnected();
    serviceStatusChanged();
}

SessionFigures RouterApplication::sessionFigures() {
    const SccLinkCounters& counts = _clientLink->counters();
    return SessionFigures{counts.messagesReceived, counts.messagesSent,
                          counts.fragmentsDiscarded + counts.messagesUndelivered};
}

void RouterApplication::clientDisconnected(const char* reason) {
    logTo(sysLog, "Quorvel Closing TCP-client connection\n");
    _session->gone(reason);
    _linkDown = 1;
    _pbxLink->clientDisconnected(); // goes on sending what is pending for the PBX
    _clientLink->clientDisconnected();
    serviceStatusChanged();
    // Nothing left for the PBX: the next client is served at once. Otherwise what the client
    // left is sent for a while, and a client that flooded the queue and left cannot lock out the
    // next one for longer.
    int seconds = configurationInt("disconnectDrainSeconds", 5);
    if (_pbxLink->queuedForPbx() == 0 || seconds <= 0) return resetLinks(takeDrops());
    _disconnectDrain->setInterval(seconds);
    _disconnectDrain->start();
}

void RouterApplication::disconnectDrainEnded() {
    if (_linkDown != 1) return;
    resetLinks(takeDrops());
}

void RouterApplication::restartLinks(const char* cause) {
    // While draining at shutdown the line's end is the end of the drain: the client link must
    // not listen again.
    if (_drain->isRunning()) return finishShutdown();
    _restarts++;
    _lastRestart = currentUnixTime();
    Drops drops = takeDrops();
    if (_restartStorm->admit()) {
        logTo(sysLog, "(ERR0027)Quorvel: PBX line restarted: %s; messages dropped: %u for the PBX (%u in flight), %u for "
                      "the client\n", cause, drops.forPbx, drops.inFlight, drops.forClient);
    }
    _session->gone("PBX line restarted");
    resetLinks(drops);
}

RouterApplication::Drops RouterApplication::takeDrops() {
    // The connection goes first: while it is open the system may still send it what is counted now.
    _clientLink->letClientGo();
    Drops drops{_pbxLink->queuedForPbx(), _pbxLink->lastPieceInFlight() ? 1u : 0u, 0};
    drops.forClient = (_clientLink->discardPartialMessage() ? 1 : 0) + _clientLink->unsentMessages();
    return drops;
}

void RouterApplication::resetLinks(const Drops& drops) {
    _disconnectDrain->stop();
    _messagesDropped += _session->end(sessionFigures(), _clientLink->unsentMessages(), drops.forPbx, drops.inFlight);
    _linkDown = 0;
    if (_observer) _observer->sessionEnded(); // what the client waited for is not answered to the next one
    _pbxLink->reinit();
    _clientLink->reinit();
    serviceStatusChanged();
}

void RouterApplication::pbxQueueFull(bool full) {
    if (!_clientLink) return; // the links are going
    if (full) _clientLink->holdReading(SccLink::HOLD_PBX_QUEUE);
    else _clientLink->releaseReading(SccLink::HOLD_PBX_QUEUE);
}

void RouterApplication::performSelector(FString* selector, FObject* argument) {
    if (selector && selector->isEqualToCString("performNotification")) {
        performNotification(static_cast<FNotification*>(argument));
        return;
    }
    FApplication::performSelector(selector, argument);
}

void RouterApplication::performNotification(FNotification* notification) {
    if (!notification) return;
    if (notification->name()->isEqualToCString("ServerShutdown")) {
        serverShutdown();
    } else if (notification->name()->isEqualToCString("V24SendBufferEmpty")) {
        if (_drain->isRunning()) finishShutdown();            // everything for the PBX is out
        else if (_linkDown == 1) resetLinks(takeDrops());     // everything was delivered after the client left
        else serviceStatusChanged();               // the setup frame, or the last frame, was acknowledged
    }
}

void RouterApplication::serverShutdown() {
    if (_drain->isRunning()) return finishShutdown(); // asked again: at once
    if (_shutdownRequests < 2 && _drain->begin(_pbxLink, _clientLink)) {
        return;
    }
    finishShutdown();
}

void RouterApplication::finishShutdown() {
    _drain->end();
    _disconnectDrain->stop();
    if (_pbxLink) _pbxLink->stop();
    if (_clientLink) _clientLink->stop();
    if (_taps) _taps->close();
    logTo(sysLog, "Server shutdown\n");
    stopAllModules();
}

void RouterApplication::processEvent(FEvent* event) {
    if (event && event->type() == TIMER_EVENT && event->userData() == _disconnectDrain) return disconnectDrainEnded();
    if (event && event->type() == TIMER_EVENT && event->userData() == _noAnswerCheck) {
        if (_observer) _observer->reportUnanswered();
        return;
    }
    logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent:Got an unknown  event\n");
}

void RouterApplication::willTerminate() {}

// A second SIGTERM or SIGINT comes here again: nothing more is queued, and the drain ends at once
// (or never begins).
void RouterApplication::requestShutdown() {
    if (++_shutdownRequests == 1) {
        FApplication::requestShutdown();
        return;
    }
    if (_drain->isRunning()) finishShutdown();
}

FString* RouterApplication::clientText() {
    FString* name = _clientLink ? _clientLink->clientName() : nullptr;
    return name ? name : FString::stringWithCString("none");
}

const char* RouterApplication::serialLineText() {
    return _pbxLink ? _pbxLink->lineState() : "closed";
}

FMutableDictionary* RouterApplication::statusInfo() {
    V24LinkCounters lineCounts = _pbxLink ? _pbxLink->counters() : V24LinkCounters();
    SccLinkCounters clientCounts = _clientLink ? _clientLink->counters() : SccLinkCounters();
    char restarted[32] = "never";
    if (_lastRestart > 0) {
        time_t when = (time_t)_lastRestart;
        struct tm parts;
        gmtime_r(&when, &parts);
        strftime(restarted, sizeof(restarted), "%Y-%m-%dT%H:%M:%SZ", &parts);
    }
    FMutableDictionary* status = FDictionary::mutableDictionary();
    auto text = [status](const char* key, const char* value) {
        status->setObjectForCStringKey(FString::stringWithCString(value), key);
    };
    auto count = [status](const char* key, uint64_t value) {
        status->setObjectForCStringKey(FString::stringWithFormat("%llu", (unsigned long long)value), key);
    };
    text("LinkStatus", _linkDown ? "LinkDown" : "LinkUp");
    status->setObjectForCStringKey(clientText(), "Client");
    text("SerialLine", serialLineText());
    text("LastRestart", restarted);
    count("FramesToPbx", lineCounts.framesSent);
    count("FramesFromPbx", lineCounts.framesReceived);
    count("MessagesToClient", clientCounts.messagesSent);
    count("MessagesFromClient", clientCounts.messagesReceived);
    count("Naks", lineCounts.naks);
    count("Enquiries", lineCounts.enquiries);
    count("Restarts", _restarts);
    count("ClientsRefused", clientCounts.clientsRefused);
    count("MessagesDropped", _messagesDropped);
    count("FragmentsDiscarded", clientCounts.fragmentsDiscarded);
    count("BytesToPbx", lineCounts.bytesSent);
    count("BytesFromPbx", lineCounts.bytesReceived);
    count("BytesToClient", clientCounts.bytesSent);
    count("BytesFromClient", clientCounts.bytesReceived);
    count("MessagesQueuedForPbx", _pbxLink ? _pbxLink->queuedForPbx() : 0);
    FSocket* client = _clientLink ? _clientLink->clientSocket() : nullptr;
    count("BytesWaitingForClient", client ? client->unsentLength() : 0); // what clientSendBufferMax bounds
    count("Taps", _taps ? _taps->taps() : 0);
    count("TapsDropped", _taps ? _taps->tapsDropped() : 0);
    text("Version", kQuorvelVersion);
    if (_observer) _observer->counts().addTo(status, _observer->pending());
    return status;
}

FString* RouterApplication::serviceStatus() {
    return FString::stringWithFormat("%s, client %s, serial line %s", _linkDown ? "LinkDown" : "LinkUp",
                                     clientText()->cString(), serialLineText());
}
