#include "pbx/V24Link.h"

#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FList.h"
#include "foundation/FString.h"
#include "pbx/BSCTokenizer.h"
#include "runloop/FEvent.h"
#include "runloop/FNotification.h"
#include "runloop/FSocket.h"
#include "runloop/FTimer.h"

V24Link::V24Link(LinkOwner* owner)
    : _receiveBuffer(nullptr),
      _owner(owner),
      _fd(-1),
      _v24Socket(nullptr),
      _lastV24Message(nullptr),
      _acknowledged(true),
      _sentAck0(0),
      _expectedAck(0),
      _enquiryTimer(nullptr),
      _tokenizer(nullptr),
      _retryCount(0),
      _pendingMessages(new FList()),
      _setupInFlight(false),
      _queueMax(1000),
      _queueFull(false),
      _counters() {}

V24Link::~V24Link() {
    closeSerialDevice();
    FClear(_tokenizer);
    if (_enquiryTimer) _enquiryTimer->stop();
    FClear(_enquiryTimer);
    FClear(_lastV24Message);
    FClear(_pendingMessages);
    FClear(_receiveBuffer);
}

bool V24Link::attach(LinkInterface* peer) {
    Link::attach(peer);
    FClear(_receiveBuffer);
    _receiveBuffer = new FMutableData();
    _receiveBuffer->setCapacity(kReceiveSize);
    FClear(_tokenizer);
    FObject* variant = configuration ? configuration->objectForCStringKey("linkedPbx") : nullptr;
    bool varno = variant && variant->description()->isEqualToCString("varno720");
    _tokenizer = varno ? new BSCTokenizer() : new A6BSCTokenizer();
    if (_enquiryTimer) _enquiryTimer->stop();
    FClear(_enquiryTimer);
    _enquiryTimer = new FTimer(this, kEnquiryInterval);
    _queueMax = (uint32_t)configurationInt("pbxQueueMax", 1000);
    return true;
}

void V24Link::setTraceLog(FLog* log) {
    if (_tokenizer) _tokenizer->setLog(log);
}

int V24Link::pendingCount() const {
    return _pendingMessages->count();
}

int V24Link::queuedForPbx() const {
    return pendingCount() + (_lastV24Message && !_acknowledged ? 1 : 0);
}

void V24Link::clientConnected() {
    init_serial_device();
    _acknowledged = false;
    _setupInFlight = true;
    send_V24Message(true, _tokenizer->setupFrame());
}

int V24Link::sendMessage(FData* message) {
    FData* frame = _tokenizer->frameMessage(message); // encoded once, resent from the stored frame
    _pendingMessages->append(frame);
    int sent = sendPendingMessage();
    reportQueueLevel();
    return sent;
}

// Back-pressure instead of an unbounded queue: the owner slows the client down while the queue
// is over its bound, and lets it go on once the PBX has taken enough.
void V24Link::reportQueueLevel() {
    bool full = (uint32_t)_pendingMessages->count() > _queueMax;
    if (full == _queueFull) return;
    _queueFull = full;
    _owner->pbxQueueFull(full);
}

void V24Link::clientDisconnected() {
    sendPendingMessage();
}

int V24Link::sendPendingMessage() {
    if (!_acknowledged) return 0; // a frame is in flight; the new one waits
    FClear(_lastV24Message);
    if (_pendingMessages->count() > 0) {
        logTo(tcpTraceLog, "RouterApplication::sendPendingMessage: There are currently %d pending messages\n",
              (int)_pendingMessages->count());
        logTo(serialTraceLog, "RouterApplication::sendPendingMessage: There are currently %d pending messages\n",
              (int)_pendingMessages->count());
        _lastV24Message = FRetain(static_cast<FData*>(_pendingMessages->firstObject()));
        _acknowledged = false;
        _pendingMessages->removeItem(_pendingMessages->firstItem());
        reportQueueLevel();
        _counters.framesSent++;
        send_V24Message(true, _lastV24Message);
        return 1;
    }
    FNotificationQueue::defaultQueue()->enqueueNotificationName("V24SendBufferEmpty", _owner->notificationSender(),
                                                                FDictionary::mutableDictionary());
    return 0;
}

int V24Link::send_V24Message(bool startTimer, FData* frame) {
    if (logEnabled(serialTraceLog)) {
        logTo(serialTraceLog, "RouterApplication::send_V24Message sending to V24:\n%s\n",
              frame->spacedDescription()->cString());
    }
    if (!_v24Socket) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::send_V24Message: no v24Socket\n");
        return 0;
    }
    if (startTimer) _enquiryTimer->start();
    return _v24Socket->write(frame);
}

void V24Link::processSocketNotify(FEvent* event) {
    FSocket* socket = static_cast<FSocket*>(event->userData());
    _receiveBuffer->setLength(0);
    int n = socket->read(_receiveBuffer, kReceiveSize);
    if (socket != _v24Socket) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent:Got SOCKET_NOTIFY for unknown fd %s\n",
              socket->description()->cString());
        return;
    }
    _enquiryTimer->stop(); // every read from the line stops it
    if (n <= 0) {
        _owner->restartLinks();
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent: Got empty data on V24 Socket\n");
        return;
    }
    _v24Socket->waitForData();
    if (!processV24message(_receiveBuffer)) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent:Got a problem while processEvent\n"
                        "Restarting...");
        _owner->restartLinks();
    }
}

// The frame a resend repeats: the data frame in flight, or the setup frame while it is unanswered.
FData* V24Link::frameInFlight() const {
    if (_lastV24Message) return _lastV24Message;
    return _setupInFlight ? _tokenizer->setupFrame() : nullptr;
}

bool V24Link::resendFrameInFlight() {
    return send_V24Message(true, frameInFlight()) > 0;
}

// ACK0 when ACK1 was due or the reverse, while a frame is in flight.
bool V24Link::wrongAcknowledgement() {
    _retryCount++;
    if (_retryCount <= 2 && frameInFlight()) return resendFrameInFlight();
    logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: _lastV24Message (%s) NOT acknowledged "
                    "after 2 enquiries\n",
          _lastV24Message ? _lastV24Message->spacedDescription()->cString() : "EMPTY");
    return false;
}

void V24Link::acknowledgeAndDeliver() {
    _counters.framesReceived++;
    if (_sentAck0 == 0) {
        _sentAck0 = 1;
        send_V24Message(false, _tokenizer->ack0());
    } else {
        _sentAck0 = 0;
        send_V24Message(false, _tokenizer->ack1());
    }
    FData* message = _tokenizer->message();
    if (!message || message->length() == 0) {
        logTo(errorLog, "RouterApplication : Got empty message from V24 (setup ?) => ignoring\n");
        if (_lastV24Message && !_acknowledged) send_V24Message(true, _lastV24Message);
        return;
    }
    forwardToPeer(message);
}

// Goes on with the tokens behind an answered one in the same read, so that nothing waits for a
// later read and the tokenizer never holds more than the one frame still unfinished.
bool V24Link::processV24message(FData* data) {
    _tokenizer->appendData(data);
    for (;;) {
        int32_t token = _tokenizer->getNextToken();
        if (logEnabled(serialTraceLog)) {
            logTo(serialTraceLog, "RouterApplication::processV24message got\ttoken:%s\n",
                  _tokenizer->tokenName(token)->cString());
        }
        switch (token) {
        case BSCTokenizer::TT_ACK0:
        case BSCTokenizer::TT_ACK1: {
            int ack = token == BSCTokenizer::TT_ACK0 ? 0 : 1;
            if (_acknowledged) {
                logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: lastMessage acknowledged a "
                                "second time with ACK%d, ignoring\n", ack);
                break;
            }
            if (_expectedAck != ack) {
                if (!wrongAcknowledgement()) return false;
                break;
            }
            _acknowledged = true;
            _setupInFlight = false;
            _expectedAck = 1 - ack;
            _retryCount = 0;
            sendPendingMessage();
            break;
        }
        case BSCTokenizer::TT_ENQ:
            _counters.enquiries++;
            if (send_V24Message(false, _sentAck0 ? _tokenizer->ack0() : _tokenizer->ack1()) <= 0) return false;
            break;
        case BSCTokenizer::TT_NAK:
            _counters.naks++;
            if (frameInFlight()) {
                if (!resendFrameInFlight()) return false;
                break;
            }
            // A single noise byte on an idle line reads as NAK: nothing to resend, no reason to end
            // the session.
            logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: _lastV24Message is empty, but got "
                            "NAK, ignoring\n");
            break;
        case BSCTokenizer::TT_NAKMESSAGE:
            _counters.naks++;
            if (send_V24Message(false, _tokenizer->nak()) <= 0) return false;
            break;
        case BSCTokenizer::TT_MESSAGE:
            acknowledgeAndDeliver();
            break;
        case BSCTokenizer::TT_UNKNOWN:
            logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message : TT_UNKNOWN while waiting\n");
            logTo(sysLog, "(ERR0024)Quorvel: received unknown token\n");
            return false;
        case BSCTokenizer::TT_PENDING:
            return true;
        default:
            break;
        }
    }
}

void V24Link::processTimerEvent(FEvent*) {
    if (_acknowledged) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent: got a TIMER_EVENT but have no "
                        "un-acknowledged messages, ignoring\n");
        return;
    }
    _retryCount++;
    if (_retryCount <= 2) {
        // The PBX answers an enquiry by repeating its last acknowledgement.
        _counters.enquiries++;
        send_V24Message(true, _tokenizer->enq());
        return;
    }
    logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent: _lastV24Message (%s) NOT acknowledged after 2 "
                    "enquiries\nClosing V24-connection...\n",
          _lastV24Message ? _lastV24Message->spacedDescription()->cString() : "EMPTY");
    _owner->restartLinks();
}

const char* V24Link::lineState() const {
    if (!_v24Socket) return "closed";
    return _setupInFlight ? "setup" : "up";
}

void V24Link::closeSerialDevice() {
    _pendingMessages->removeAll(); // queued client messages are lost with the line
    reportQueueLevel();
    releaseSerialDevice();
    FClear(_v24Socket);            // closes the serial descriptor
    _fd = -1;
}

void V24Link::reinit() {
    closeSerialDevice();
    FClear(_lastV24Message);
    _acknowledged = true;
    _setupInFlight = false;
    _sentAck0 = 0;
    _expectedAck = 0;
    _retryCount = 0;
    if (_enquiryTimer) _enquiryTimer->stop();
    _pendingMessages->removeAll();
    if (_tokenizer) _tokenizer->reset();
}

void V24Link::stop() {
    closeSerialDevice();
    Link::stop();
}

void V24Link::performNotification(FNotification*) {}
