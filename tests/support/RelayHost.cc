/*
 * Hosts the relay application in the test process and moves it forward only when a test calls
 * turn, directly or through runUntil, runFor or nextFrame. The constructor creates loop and
 * application, setUp writes and loads the configuration before the application sets itself up, and
 * the destructor dispatches what is left before releasing both. Each turn first serves the
 * simulated line and then dispatches at most one event, so both ends advance in one thread. The
 * configuration and the loop's exit state are process-wide, which makes hosts share them.
 */
#include "tests/support/RelayHost.h"

#include "client/SccLink.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "pbx/V24Link.h"
#include "relay/RouterApplication.h"
#include "runloop/FEvent.h"
#include "runloop/FNotification.h"
#include "runloop/FdEventLoop.h"
#include "tests/support/RelayDaemon.h"
#include "tools/sim/CstaClient.h"

namespace testsupport {

using quorvelsim::Deadline;

int RecordingPeer::sendMessage(FData* message) {
    // The length is passed explicitly, so zero bytes inside a message are recorded too.
    messages.push_back(quorvelsim::toHex(std::string(reinterpret_cast<const char*>(message->bytes()), message->length())));
    return result;
}

bool RecordingPeer::attach(LinkInterface* newPeer) {
    peer = newPeer;
    return true;
}

int RecordingPeer::forwardToPeer(FData* message) {
    // Without a peer the answer is 0, whatever `result` says.
    return peer ? peer->sendMessage(message) : 0;
}

NotificationCounter::NotificationCounter(const char* name) {
    FNotificationCenter::defaultCenter()->addObserver(this, "count", name, nullptr);
}

NotificationCounter::~NotificationCounter() {
    // defaultCenterIfAny avoids creating a centre during teardown just to remove an observer from
    // it.
    if (FNotificationCenter* center = FNotificationCenter::defaultCenterIfAny()) center->removeObserver(this);
}

void NotificationCounter::performSelector(FString* selector, FObject*) {
    if (selector && selector->isEqualToCString("count")) count++;
}

RelayHost::RelayHost(quorvelsim::PbxLine::Variant variant)
    : _line(variant), _port(quorvelsim::CstaClient::freePort()), _loop(nullptr), _application(nullptr) {
    _line.open(_dir.file("ttyPBX"));
    // The exit state outlives a single loop, so it is cleared before this one is made and again in
    // the destructor.
    FEventLoop::resetExitState();
    _loop = new FdEventLoop();
    _application = new RouterApplication(_loop, false);
}

RelayHost::~RelayHost() {
    // Stopping the links breaks the listening socket's hold on the client link; what is still
    // queued then goes to stopped links, which ignore it.
    if (_application->pbxLink()) _application->serverShutdown();
    // Dispatching one item can queue others, so both counts are read again on every pass until
    // both are 0.
    while (_loop->queuedEventCount() > 0 || FNotificationQueue::defaultQueue()->count() > 0) {
        if (FEvent* event = _loop->nextEvent()) _loop->processEvent(event);
        drainPool();
    }
    // The application was built on the loop and goes first; the last drain then frees temporaries
    // left by the two releases.
    _application->release();
    _loop->release();
    drainPool();
    FEventLoop::resetExitState();
}

void RelayHost::set(const std::string& key, const std::string& value) {
    // Appends without looking for the key, so a key set twice gives two lines in the file.
    _settings.emplace_back(key, value);
}

void RelayHost::setUp() {
    std::string text;
    bool device = false, port = false;
    for (const auto& setting : _settings) {
        text += setting.first + " = " + setting.second + "\n";
        // A key the test has set suppresses the default line below: with "cstaLinkPort" set, _port
        // is not written.
        device = device || setting.first == "serialDevice";
        port = port || setting.first == "cstaLinkPort";
    }
    if (!device) text += "serialDevice = " + _line.devicePath() + "\n";
    if (!port) text += "cstaLinkPort = " + std::to_string(_port) + "\n";
    writeFile(_dir.file("relay.conf"), text);

    // The directories go straight into the process-wide configuration, not into the file text.
    configuration->setObjectForCStringKey(FString::stringWithCString(_dir.path().c_str()), "logDir");
    configuration->setObjectForCStringKey(FString::stringWithCString(_dir.path().c_str()), "binDir");
    configuration->setObjectForCStringKey(FString::stringWithCString("Sys.log"), "sysLogFile"); // a frame default
    // The previous file object is released before the global takes the new one, and it must be
    // loaded before the application's setUp.
    FClear(configFile);
    configFile = new FConfig();
    configFile->readFile(_dir.file("relay.conf").c_str());
    _application->setUp();
    drainPool();
}

V24Link* RelayHost::pbxLink() const {
    return _application->pbxLink();
}

SccLink* RelayHost::clientLink() const {
    return _application->clientLink();
}

void RelayHost::turn() {
    // Comes first so that answers of the line are already on their way when the loop polls.
    _line.takeAvailable();
    // Polls only when nothing is queued; otherwise waiting work would be held up by the poll.
    if (_loop->queuedEventCount() == 0 && FNotificationQueue::defaultQueue()->count() == 0) {
        _loop->pollDescriptors(POLL_SHORT);
        // Only events are counted again here; a notification queued during the poll is dispatched
        // by the next turn.
        if (_loop->queuedEventCount() == 0) return;
    }
    if (FEvent* event = _loop->nextEvent()) _loop->processEvent(event);
    drainPool();
}

bool RelayHost::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
    Deadline deadline(timeoutSeconds);
    // The condition is tested before the deadline, so one that already holds succeeds without a
    // turn, even with a timeout of 0.
    while (!done()) {
        if (deadline.passed()) return false;
        turn();
    }
    return true;
}

void RelayHost::runFor(double seconds) {
    Deadline deadline(seconds);
    while (!deadline.passed()) turn();
}

std::string RelayHost::nextFrame(double timeoutSeconds) {
    quorvelsim::PbxLine::Frame frame;
    // The frame is already queued when runUntil succeeds, so the read needs no waiting time.
    if (!runUntil([this] { return _line.queuedFrames() > 0; }, timeoutSeconds) || !_line.readFrame(frame, 0)) {
        return "nothing";
    }
    std::string text = quorvelsim::PbxLine::kindName(frame.kind);
    if (frame.kind == quorvelsim::PbxLine::DATA) {
        text += frame.payload.empty() ? " (setup)" : " " + quorvelsim::toHex(frame.payload);
    }
    return text;
}

std::string RelayHost::log(const char* file) const {
    return withoutStamps(readFile(_dir.file(file)));
}

} // namespace testsupport
