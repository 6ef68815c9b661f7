#include "pbx/V24Link.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/FPerformance.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "pbx/BSCTokenizer.h"
#include "runloop/FEvent.h"
#include "runloop/FLoopHost.h"
#include "runloop/FNotification.h"
#include "runloop/FSocket.h"
#include "runloop/FTimer.h"

namespace {
// A V.24 layer-5 fragment that more fragments follow: 0x26, bit 7 of byte 1 clear and a count of
// fragments still to come. The link does not look into messages otherwise; it only needs to know
// where a client message ends, to count what a restart loses in messages.
bool moreFragmentsFollow(FData* message) {
    const uint8_t* b = message ? message->bytes() : nullptr;
    return b && message->length() >= 3 && b[0] == 0x26 && (b[1] & 0x80) == 0 && b[1] != 0;
}

const char* spaced(FData* frame) {
    return frame ? frame->spacedDescription()->cString() : "EMPTY";
}
}

V24Link::V24Link(LinkOwner* owner)
    : _receiveBuffer(nullptr),
      _owner(owner),
      _fd(-1),
      _v24Socket(nullptr),
      _state(CLOSED),
      _inFlight{nullptr, false, false},
      _expectedAck(0),
      _sentAck0(0),
      _enquiries(0),
      _naks(0),
      _enquiryTimer(nullptr),
      _enquiryInterval(kDefaultEnquiryInterval),
      _tokenizer(nullptr),
      _queueMax(1000),
      _queueFull(false),
      _failurePending(false),
      _cause(""),
      _counters(),
      _performance(FLoopHost::current() ? FLoopHost::current()->newStatistics("V24Link", 2) : nullptr),
      _performanceStart(0),
      _unavailable(false),
      _unavailableSaid(0),
      _unavailableState("closed") {}

V24Link::~V24Link() {
    closeSerialDevice();
    releaseInFlight();
    FClear(_tokenizer);
    if (_enquiryTimer) _enquiryTimer->stop();
    FClear(_enquiryTimer);
    FClear(_receiveBuffer);
    if (_performance) _performance->writeReport();
    FClear(_performance);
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
    _enquiryInterval = configurationInt("enquiryInterval", (int)kDefaultEnquiryInterval);
    if (_enquiryInterval < 1) _enquiryInterval = kDefaultEnquiryInterval;
    if (_enquiryTimer) _enquiryTimer->stop();
    FClear(_enquiryTimer);
    _enquiryTimer = new FTimer(this, _enquiryInterval);
    _queueMax = (uint32_t)configurationInt("pbxQueueMax", 1000);
    return true;
}

void V24Link::settingsChanged() {
    // The running wait keeps its interval; the next one (and the stall limit) takes the new one.
    _enquiryInterval = configurationInt("enquiryInterval", (int)kDefaultEnquiryInterval);
    if (_enquiryInterval < 1) _enquiryInterval = kDefaultEnquiryInterval;
    _queueMax = (uint32_t)configurationInt("pbxQueueMax", 1000);
    reportQueueLevel(); // a bound moved past the queue holds or lets the client go at once
}

void V24Link::setTraceLog(FLog* log) {
    if (_tokenizer) _tokenizer->setLog(log);
}

const char* V24Link::stateName(SendState state) {
    static const char* const names[] = {"CLOSED", "IDLE", "SENDING", "AWAIT_ACK", "AWAIT_REPLY"};
    return names[state];
}

uint32_t V24Link::queuedForPbx() const {
    uint32_t messages = 0;
    for (const OutFrame& out : _pending) messages += out.endsMessage ? 1 : 0;
    return messages + (lastPieceInFlight() ? 1 : 0);
}

bool V24Link::lastPieceInFlight() const {
    return _inFlight.frame && _inFlight.endsMessage;
}

void V24Link::clientConnected() {
    if (!_v24Socket && !init_serial_device()) return; // the owner lets the client go
    releaseInFlight();
    _inFlight = OutFrame{FRetain(_tokenizer->setupFrame()), false, true};
    _enquiries = 0;
    _naks = 0;
    transmit();
}

int V24Link::sendMessage(FData* message) {
    // Encoded once; resends repeat the stored frame.
    _pending.push_back(OutFrame{FRetain(_tokenizer->frameMessage(message)), !moreFragmentsFollow(message), false});
    int sent = sendPendingMessage();
    reportQueueLevel();
    return sent;
}

// Back-pressure instead of an unbounded queue: the owner slows the client down while the queue
// is over its bound, and lets it go on once the PBX has taken enough.
void V24Link::reportQueueLevel() {
    bool full = (uint32_t)_pending.size() > _queueMax;
    if (full == _queueFull) return;
    _queueFull = full;
    _owner->pbxQueueFull(full);
}

void V24Link::clientDisconnected() {
    sendPendingMessage();
}

int V24Link::sendPendingMessage() {
    if (_failurePending) return 0; // the line is being given up: nothing more goes out
    if (_state == CLOSED && !_pending.empty()) {
        // Nowhere to send: the frames wait for the restart, which drops them.
        send_V24Message(_pending.front().frame);
        return 0;
    }
    if (_state != IDLE) return 0; // a frame is in flight; the new one waits
    if (_pending.empty()) {
        FNotificationQueue::defaultQueue()->enqueueNotificationName("V24SendBufferEmpty", _owner->notificationSender(),
                                                                    FDictionary::mutableDictionary());
        return 0;
    }
    logTo(tcpTraceLog, "RouterApplication::sendPendingMessage: There are currently %d pending messages\n",
          (int)_pending.size());
    logTo(serialTraceLog, "RouterApplication::sendPendingMessage: There are currently %d pending messages\n",
          (int)_pending.size());
    _inFlight = _pending.front(); // the reference moves with it
    _pending.pop_front();
    _enquiries = 0;
    _naks = 0;
    reportQueueLevel();
    _counters.framesSent++;
    countIntervalMessage(_performance, "V24Link", 0, _performanceStart);
    transmit();
    return 1;
}

void V24Link::transmit() {
    if (_failurePending) return; // the timer carries the restart; it must not be put off
    _enquiryTimer->stop();
    if (send_V24Message(_inFlight.frame) < 0) return;
    if (_v24Socket && _v24Socket->unsentLength() == 0) {
        frameWritten();
        return;
    }
    // Flow control holds the line: the rest goes as the line takes it, and only then can the PBX
    // answer. A line that takes nothing for several intervals is given up.
    _state = SENDING;
    _enquiryTimer->setInterval(_enquiryInterval * kStallIntervals);
    _enquiryTimer->start();
}

// A resent frame is answered by its own acknowledgement: an ENQ answered by the resend is closed.
void V24Link::frameWritten() {
    _state = AWAIT_ACK;
    _enquiryTimer->setInterval(_enquiryInterval);
    _enquiryTimer->start();
}

void V24Link::processOutputDone(FEvent*) {
    if (_state == SENDING && !_failurePending) frameWritten();
}

int V24Link::send_V24Message(FData* frame) {
    if (logEnabled(serialTraceLog)) {
        logTo(serialTraceLog, "RouterApplication::send_V24Message sending to V24:\n%s\n", spaced(frame));
    }
    if (!_v24Socket) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::send_V24Message: no v24Socket\n");
        return 0;
    }
    if (_v24Socket->writeData(frame) == 0) {
        _counters.bytesSent += frame->length();
        return (int)frame->length();
    }
    if (!_failurePending) {
        int error = _v24Socket->lastError();
        setCause("write error on the serial line: %s (errno %d)", strerror(error), error);
        failLater();
    }
    return -1;
}

// Answers the PBX without touching the sending side.
bool V24Link::answer(FData* control) {
    return send_V24Message(control) > 0;
}

void V24Link::processSocketNotify(FEvent* event) {
    FSocket* socket = static_cast<FSocket*>(event->userData());
    switch (readSocket(socket, _v24Socket, _receiveBuffer, kReceiveSize)) {
    case READ_FOREIGN: return;
    case READ_NOTHING:
        _v24Socket->waitForData(); // readiness without data is no failure of the line
        return;
    case READ_END: {
        int error = socket->lastError();
        if (error == 0) setCause("hang-up of the serial line (end of file)");
        else setCause("read error on the serial line: %s (errno %d)", strerror(error), error);
        fail();
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent: Got empty data on V24 Socket\n");
        return;
    }
    case READ_BYTES: break;
    }
    _counters.bytesReceived += _receiveBuffer->length();
    _v24Socket->waitForData();
    if (!processV24message(_receiveBuffer)) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent:Got a problem while processEvent\n"
                        "Restarting...");
        fail();
    }
}

bool V24Link::acknowledgement(int ack) {
    if (_state == IDLE || _state == CLOSED) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: lastMessage acknowledged a second "
                        "time with ACK%d, ignoring\n", ack);
        return true;
    }
    if (_state == SENDING) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: ACK%d before the frame in flight "
                        "was sent whole, ignoring\n", ack);
        return true;
    }
    if (_tokenizer->tokenOutOfNoise()) return askAfterNoise("ACK", ack);
    if (ack != _expectedAck) {
        if (_state == AWAIT_ACK) {
            // Not an answer to an ENQ of ours: a late or repeated acknowledgement of an earlier frame.
            logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: ACK%d while ACK%d is due and no "
                            "enquiry is open, ignoring\n", ack, _expectedAck);
            return true;
        }
        // The PBX answers our ENQ with its last acknowledgement: it has not got the frame.
        transmit();
        return true;
    }
    _enquiryTimer->stop();
    _expectedAck = 1 - ack;
    releaseInFlight();
    _state = IDLE;
    sendPendingMessage();
    return true;
}

bool V24Link::negativeAcknowledgement() {
    if (_state == SENDING) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: NAK before the frame in flight was "
                        "sent whole, ignoring\n");
        return true;
    }
    if (_state != AWAIT_ACK && _state != AWAIT_REPLY) {
        // A single noise byte on an idle line reads as NAK: nothing to resend, no reason to end
        // the session.
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: _lastV24Message is empty, but got "
                        "NAK, ignoring\n");
        return true;
    }
    if (_tokenizer->tokenOutOfNoise()) return askAfterNoise("NAK", -1);
    if (++_naks > kNakLimit) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: _lastV24Message (%s) refused with NAK "
                        "%u times\n", spaced(_inFlight.frame), _naks);
        setCause("NAK limit: frame refused %u times", _naks);
        return false;
    }
    transmit();
    return true;
}

// A control frame right behind noise may be noise itself: taken as the answer it could complete a
// frame the PBX never got, or have one sent twice. The PBX is asked instead, and its answer to the
// ENQ decides. The timer goes on as it was, so that noise cannot put off giving the line up.
bool V24Link::askAfterNoise(const char* control, int ack) {
    logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message: %s%s behind line noise, asking with "
                    "ENQ\n", control, ack < 0 ? "" : ack == 0 ? "0" : "1");
    _counters.enquiries++;
    _state = AWAIT_REPLY;
    send_V24Message(_tokenizer->enq());
    return true;
}

bool V24Link::acknowledgeAndDeliver() {
    _counters.framesReceived++;
    countIntervalMessage(_performance, "V24Link", 1, _performanceStart);
    FData* ack = _sentAck0 == 0 ? _tokenizer->ack0() : _tokenizer->ack1();
    _sentAck0 = 1 - _sentAck0;
    if (!answer(ack)) return true; // the failure restarts from the loop; nothing more is taken
    FData* message = _tokenizer->message();
    if (!message || message->length() == 0) {
        // The PBX has set up its side again: the frame in flight is lost with its old state.
        logTo(errorLog, "RouterApplication : Got empty message from V24 (setup ?) => ignoring\n");
        if (_state == AWAIT_ACK || _state == AWAIT_REPLY) transmit();
        return true;
    }
    forwardToPeer(message);
    return true;
}

// Goes on with the tokens behind an answered one in the same read, so that nothing waits for a
// later read and the tokenizer never holds more than the one frame still unfinished.
bool V24Link::processV24message(FData* data) {
    return takeTokens(_tokenizer, data, serialTraceLog, "RouterApplication::processV24message got\ttoken:%s\n");
}

// A failure met inside a call waits for the loop; nothing more is taken from this line.
bool V24Link::takesTokens() {
    return !_failurePending && _state != CLOSED;
}

Link::TokenStep V24Link::takeToken(int32_t token) {
    bool fine = true;
    switch (token) {
    case BSCTokenizer::TT_ACK0: fine = acknowledgement(0); break;
    case BSCTokenizer::TT_ACK1: fine = acknowledgement(1); break;
    case BSCTokenizer::TT_ENQ:
        _counters.enquiries++;
        answer(_sentAck0 ? _tokenizer->ack0() : _tokenizer->ack1());
        break;
    case BSCTokenizer::TT_NAK:
        _counters.naks++;
        fine = negativeAcknowledgement();
        break;
    case BSCTokenizer::TT_NAKMESSAGE:
        _counters.naks++;
        answer(_tokenizer->nak());
        break;
    case BSCTokenizer::TT_MESSAGE: fine = acknowledgeAndDeliver(); break;
    case BSCTokenizer::TT_UNKNOWN:
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processV24message : TT_UNKNOWN while waiting\n");
        logTo(sysLog, "(ERR0024)Quorvel: received unknown token\n");
        setCause("protocol error: unknown token");
        return TOKENS_FAILED;
    case BSCTokenizer::TT_PENDING: return TOKENS_DONE;
    default: break;
    }
    return fine ? TOKEN_NEXT : TOKENS_FAILED;
}

void V24Link::processTimerEvent(FEvent*) {
    if (_failurePending) return fail();
    switch (_state) {
    case SENDING:
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent: _lastV24Message (%s) not written whole "
                        "in %.0f seconds\nClosing V24-connection...\n", spaced(_inFlight.frame),
              _enquiryInterval * kStallIntervals);
        setCause("serial line takes no output: frame not written whole in %.0f s", _enquiryInterval * kStallIntervals);
        return fail();
    case AWAIT_ACK:
    case AWAIT_REPLY:
        if (++_enquiries <= kEnquiryLimit) {
            // The PBX answers an enquiry by repeating its last acknowledgement.
            _counters.enquiries++;
            _state = AWAIT_REPLY;
            _enquiryTimer->setInterval(_enquiryInterval);
            _enquiryTimer->start();
            send_V24Message(_tokenizer->enq());
            return;
        }
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent: _lastV24Message (%s) NOT acknowledged "
                        "after 2 enquiries\nClosing V24-connection...\n", _inFlight.setup ? "EMPTY" : spaced(_inFlight.frame));
        setCause("enquiry limit: frame not acknowledged after %u enquiries", kEnquiryLimit);
        return fail();
    case IDLE:
    case CLOSED:
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent: got a TIMER_EVENT but have no "
                        "un-acknowledged messages, ignoring\n");
        return;
    }
}

void V24Link::setCause(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(_cause, sizeof(_cause), format, arguments);
    va_end(arguments);
}

// A write fails inside a call that came from the peer or from the middle of a read: the restart,
// which resets both links, waits for the loop, where nothing is half done.
void V24Link::failLater() {
    _failurePending = true;
    _enquiryTimer->setInterval(0);
    _enquiryTimer->start();
}

void V24Link::fail() {
    _failurePending = false;
    _owner->restartLinks(_cause);
}

const char* V24Link::lineState() const {
    if (!_v24Socket) return _unavailable ? _unavailableState : "closed";
    return _inFlight.setup ? "setup" : "up";
}

void V24Link::releaseInFlight() {
    FClear(_inFlight.frame);
    _inFlight = OutFrame{nullptr, false, false};
}

void V24Link::dropPending() {
    for (OutFrame& out : _pending) FClear(out.frame);
    _pending.clear();
}

void V24Link::closeSerialDevice() {
    dropPending(); // queued client messages are lost with the line
    reportQueueLevel();
    releaseSerialDevice();
    FClear(_v24Socket); // closes the serial descriptor
    _fd = -1;
    _state = CLOSED;
}

void V24Link::reinit() {
    closeSerialDevice();
    releaseInFlight();
    _sentAck0 = 0;
    _expectedAck = 0;
    _enquiries = 0;
    _naks = 0;
    _failurePending = false;
    if (_enquiryTimer) _enquiryTimer->stop();
    if (_tokenizer) _tokenizer->reset();
}

void V24Link::stop() {
    closeSerialDevice();
    Link::stop();
}

void V24Link::performNotification(FNotification*) {}
