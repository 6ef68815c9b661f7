#include "relay/RouterApplication.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "client/SccLink.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "relay/ClientSession.h"
#include "relay/Link.h"
#include "relay/ShutdownDrain.h"
#include "relay/TestController.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FLogStorm.h"
#include "runloop/FNotification.h"
#include "runloop/FTimer.h"

namespace {
// How a relay setting is taken from the configuration file.
enum KeyKind {
    KEY_TEXT,          // copied unchanged when present
    KEY_INTEGER,       // copied as its decimal value when present
    KEY_DATA_BITS,     // 7 or 8, else a warning and the default
    KEY_STOP_BITS,     // 1 or 2, else a warning and the default
    KEY_PARITY,        // lower-cased; none, odd or even, else a warning and the default
    KEY_RANGE,         // a whole decimal number from min to max, else a warning and the default
};

struct RelayKey {
    const char* key; // setting name
    KeyKind kind;    // how the file's value is taken
    int min;         // smallest value a KEY_RANGE key takes
    int max;         // largest value a KEY_RANGE key takes
};

// In the order the values are copied from the file.
const RelayKey kRelayKeys[] = {
    {"moduleTestCfg", KEY_TEXT, 0, 0},
    {"serialDevice", KEY_TEXT, 0, 0},
    {"baudRate", KEY_INTEGER, 0, 0},
    {"serialLogEnabled", KEY_INTEGER, 0, 0},
    {"tcpLogEnabled", KEY_INTEGER, 0, 0},
    {"cstaLinkPort", KEY_RANGE, 1, 65535},
    {"dataBits", KEY_DATA_BITS, 0, 0},
    {"parity", KEY_PARITY, 0, 0},
    {"stopBits", KEY_STOP_BITS, 0, 0},
    {"linkedPbx", KEY_TEXT, 0, 0},
    {"cstaLinkAddress", KEY_TEXT, 0, 0},
    {"cstaClientAllow", KEY_TEXT, 0, 0},
    {"clientSendBufferMax", KEY_RANGE, 65536, 67108864},
    {"clientKeepAlive", KEY_RANGE, 0, 7200},
    {"pbxQueueMax", KEY_RANGE, 10, 1000000},
    {"shutdownDrainSeconds", KEY_RANGE, 0, 60},
    {"enquiryInterval", KEY_RANGE, 1, 600},
    {"disconnectDrainSeconds", KEY_RANGE, 0, 60},
};

// The value of a text that is a whole decimal number and nothing else (blanks around it aside).
bool wholeNumber(const char* text, long* value) {
    char* end = nullptr;
    errno = 0;
    *value = strtol(text, &end, 10);
    if (end == text || errno == ERANGE) return false;
    while (*end == ' ' || *end == '\t') end++;
    return *end == '\0';
}

void setNumber(const char* key, int value) {
    configuration->setObjectForCStringKey(FNumber::numberWithInt(value), key);
}

void setText(const char* key, const char* value) {
    configuration->setObjectForCStringKey(FString::stringWithCString(value), key);
}

void warnInvalid(const char* key, int value) {
    logTo(errorLog, "(ASSERTION FAILED) Invalid value for key: %s = %d; using default\n", key, value);
    logTo(sysLog, "(WRN0014)Invalid value for key: %s = %d; using default\n", key, value);
}

void warnInvalid(const char* key, const char* value) {
    logTo(errorLog, "(ASSERTION FAILED) Invalid value for key: %s = %s; using default\n", key, value);
    logTo(sysLog, "(WRN0014)Invalid value for key: %s = %s; using default\n", key, value);
}

FObject* observed(const char* key) {
    return configuration->objectForCStringKey(key);
}
}

RouterApplication::RouterApplication(FEventLoop* eventLoop, bool installSignalHandlers)
    : FApplication(eventLoop, installSignalHandlers), _testController(nullptr), _linkDown(0), _pbxLink(nullptr), _clientLink(nullptr),
      _drain(new ShutdownDrain(this)), _shutdownRequests(0), _pairingFailed(false), _restarts(0), _lastRestart(0),
      _session(new ClientSession()), _disconnectDrain(new FTimer(this, 5)),
      _restartStorm(new FLogStorm("restarts of the PBX line")), _messagesDropped(0) {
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
    FClear(_session);
    FClear(_restartStorm);
    FClear(_clientLink);
    FClear(_pbxLink);
    delete _testController;
    _testController = nullptr;
    // The frame releases the channels it made; the two trace channels are the relay's own.
    FClear(serialTraceLog);
    FClear(tcpTraceLog);
}

FString* RouterApplication::className() {
    return FString::stringWithCString("RouterApplication");
}

void RouterApplication::readRelayKeys() {
    setNumber("cstaLinkPort", 2555);
    setNumber("serialLogEnabled", 0);
    setNumber("tcpLogEnabled", 0);
    setNumber("baudRate", 9600);
    setNumber("dataBits", 8);
    setText("parity", "none");
    setNumber("stopBits", 1);
    setText("linkedPbx", "varno720");
    setNumber("shutdownDrainSeconds", 5);
    setNumber("enquiryInterval", 20);
    setNumber("disconnectDrainSeconds", 5);
    setText("linkLogFile", "Link.log");
    setText("v24LogFile", "SerialTokenizer.log");
    setText("tcpLogFile", "TCPTokenizer.log");
    setNumber("clientSendBufferMax", 1048576);
    setNumber("clientKeepAlive", 30);
    setNumber("pbxQueueMax", 1000);
    if (!configFile) return;

    for (const RelayKey& entry : kRelayKeys) {
        FString* text = configFile->valueForCStringKey(entry.key);
        if (!text) continue;
        int number = atoi(text->cString());
        switch (entry.kind) {
        case KEY_TEXT:
            configuration->setObjectForCStringKey(text, entry.key);
            break;
        case KEY_INTEGER:
            setNumber(entry.key, number);
            break;
        case KEY_DATA_BITS:
            if (number == 7 || number == 8) setNumber(entry.key, number);
            else warnInvalid(entry.key, number);
            break;
        case KEY_STOP_BITS:
            if (number == 1 || number == 2) setNumber(entry.key, number);
            else warnInvalid(entry.key, number);
            break;
        case KEY_RANGE: {
            long value = 0;
            bool numeric = wholeNumber(text->cString(), &value);
            if (numeric && value >= entry.min && value <= entry.max) setNumber(entry.key, (int)value);
            else if (numeric && value >= INT32_MIN && value <= INT32_MAX) warnInvalid(entry.key, (int)value);
            else warnInvalid(entry.key, text->cString());
            break;
        }
        case KEY_PARITY: {
            FString* lower = text->lowercaseString();
            if (lower->isEqualToCString("none") || lower->isEqualToCString("odd") || lower->isEqualToCString("even")) {
                configuration->setObjectForCStringKey(lower, entry.key);
            } else {
                warnInvalid(entry.key, lower->cString());
            }
            break;
        }
        }
    }
}

void RouterApplication::setUp() {
    readRelayKeys();

    FClear(errorLog);
    FClear(sysLog);
    FClear(serialTraceLog);
    FClear(tcpTraceLog);
    errorLog = new FLog(configuration, "linkLogFile", "linkLogEnabled");
    serialTraceLog = new FLog(configuration, "v24LogFile", "serialLogEnabled");
    tcpTraceLog = new FLog(configuration, "tcpLogFile", "tcpLogEnabled");
    sysLog = new FSysLog(configuration);

    FClear(_pbxLink);
    FClear(_clientLink);
    _pbxLink = Link::create(LINK_PBX, this);
    _clientLink = Link::create(LINK_CLIENT, this);

    delete _testController;
    FObject* mode = observed("moduleTestCfg");
    _testController = new TestController(mode ? mode->description()->cString() : nullptr);
    if (_testController->connectLinks(_pbxLink, _clientLink)) {
        _pbxLink->setTraceLog(serialTraceLog);
        _clientLink->setTraceLog(tcpTraceLog);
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
        logTo(sysLog, "(ERR0026)Missing mandatory key \"%s\" in Configuration File!Killing Process.\n", "serialDevice");
        exit(1);
    }
    V24Link::checkSerialDevice();
}

void RouterApplication::run() {
    FApplication::run();
    if (_pairingFailed) exit(1);
}

void RouterApplication::clientConnected() {
    _session->begin(static_cast<SccLink*>(_clientLink)->clientName(), sessionFigures());
    _pbxLink->clientConnected();
    _clientLink->clientConnected();
    serviceStatusChanged();
}

SessionFigures RouterApplication::sessionFigures() {
    const SccLinkCounters& counts = static_cast<SccLink*>(_clientLink)->counters();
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
    V24Link* line = static_cast<V24Link*>(_pbxLink);
    // Nothing left for the PBX: the next client is served at once. Otherwise what the client
    // left is sent for a while, and a client that flooded the queue and left cannot lock out the
    // next one for longer.
    int seconds = configurationInt("disconnectDrainSeconds", 5);
    if (line->queuedForPbx() == 0 || seconds <= 0) return resetLinks(takeDrops());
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
    V24Link* line = static_cast<V24Link*>(_pbxLink);
    SccLink* client = static_cast<SccLink*>(_clientLink);
    // The connection goes first: while it is open the system may still send it what is counted now.
    client->letClientGo();
    Drops drops{line->queuedForPbx(), line->lastPieceInFlight() ? 1u : 0u, 0};
    drops.forClient = (client->discardPartialMessage() ? 1 : 0) + client->unsentMessages();
    return drops;
}

void RouterApplication::resetLinks(const Drops& drops) {
    _disconnectDrain->stop();
    SccLink* client = static_cast<SccLink*>(_clientLink);
    _messagesDropped += _session->end(sessionFigures(), client->unsentMessages(), drops.forPbx, drops.inFlight);
    _linkDown = 0;
    _pbxLink->reinit();
    _clientLink->reinit();
    serviceStatusChanged();
}

void RouterApplication::pbxQueueFull(bool full) {
    SccLink* client = static_cast<SccLink*>(_clientLink);
    if (!client) return; // the links are going
    if (full) client->holdReading(SccLink::HOLD_PBX_QUEUE);
    else client->releaseReading(SccLink::HOLD_PBX_QUEUE);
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
    if (_shutdownRequests < 2 && _drain->begin(static_cast<V24Link*>(_pbxLink), static_cast<SccLink*>(_clientLink))) {
        return;
    }
    finishShutdown();
}

void RouterApplication::finishShutdown() {
    _drain->end();
    _disconnectDrain->stop();
    if (_pbxLink) _pbxLink->stop();
    if (_clientLink) _clientLink->stop();
    logTo(sysLog, "Server shutdown\n");
    stopAllModules();
}

void RouterApplication::processEvent(FEvent* event) {
    if (event && event->type() == TIMER_EVENT && event->userData() == _disconnectDrain) return disconnectDrainEnded();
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
    SccLink* client = dynamic_cast<SccLink*>(_clientLink);
    FString* name = client ? client->clientName() : nullptr;
    return name ? name : FString::stringWithCString("none");
}

const char* RouterApplication::serialLineText() {
    V24Link* line = dynamic_cast<V24Link*>(_pbxLink);
    return line ? line->lineState() : "closed";
}

FMutableDictionary* RouterApplication::statusInfo() {
    V24Link* line = dynamic_cast<V24Link*>(_pbxLink);
    SccLink* client = dynamic_cast<SccLink*>(_clientLink);
    V24LinkCounters lineCounts = line ? line->counters() : V24LinkCounters();
    SccLinkCounters clientCounts = client ? client->counters() : SccLinkCounters();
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
    return status;
}

FString* RouterApplication::serviceStatus() {
    return FString::stringWithFormat("%s, client %s, serial line %s", _linkDown ? "LinkDown" : "LinkUp",
                                     clientText()->cString(), serialLineText());
}
