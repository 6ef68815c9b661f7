#include "client/SccLink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/FFatalExit.h"
#include "app/FPerformance.h"
#include "client/CSTA3Layer5Coder.h"
#include "client/ClientAllowList.h"
#include "client/TCPTokenizer.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FLogStorm.h"
#include "runloop/FLoopHost.h"
#include "runloop/FSocket.h"

SccLink::SccLink(LinkOwner* owner)
    : _receiveBuffer(nullptr),
      _owner(owner),
      _coder(nullptr),
      _serverSocket(nullptr),
      _clientSocket(nullptr),
      _tokenizer(nullptr),
      _allowList(nullptr),
      _sendBufferMax(0),
      _readHolds(0),
      _counters(),
      _performance(FLoopHost::current() ? FLoopHost::current()->newStatistics("SccLink", 2) : nullptr),
      _performanceStart(0),
      _refusals(new FLogStorm("refused CSTA clients")),
      _pruneAt(kPruneMin) {}

SccLink::~SccLink() {
    FClear(_clientSocket);
    FClear(_serverSocket);
    FClear(_tokenizer);
    FClear(_receiveBuffer);
    FClear(_allowList);
    FClear(_refusals);
    if (_performance) _performance->writeReport();
    FClear(_performance);
    delete _coder; // releases its data
    _coder = nullptr;
}

int SccLink::listenPort() const {
    return configurationInt("cstaLinkPort", 0);
}

bool SccLink::makeServerSocket() {
    FObject* address = configuration ? configuration->objectForCStringKey("cstaLinkAddress") : nullptr;
    _serverSocket = new FServerSocket(listenPort(), this, address ? address->description() : nullptr);
    if (!_serverSocket->failed()) return true;
    FClear(_serverSocket);
    return false;
}

bool SccLink::attach(LinkInterface* peer) {
    if (!Link::attach(peer)) return false;
    FClear(_receiveBuffer);
    _receiveBuffer = new FMutableData();
    _receiveBuffer->setCapacity(kReceiveSize);
    FClear(_tokenizer);
    _tokenizer = new TCPTokenizer();
    settingsChanged();
    _sendBufferMax = (uint32_t)configurationInt("clientSendBufferMax", 1048576);
    if (!makeServerSocket()) {
        logTo(sysLog, "(ERR0025)Quorvel: could not get TCP port %d\n", listenPort());
        return false;
    }
    logTo(sysLog, "Brumwel ready.\n");
    return true;
}

void SccLink::setTraceLog(FLog* log) {
    if (_tokenizer) _tokenizer->setLog(log);
}

// Takes every connection waiting now (up to a full listen queue), not one per report: in a burst
// the system's queue would otherwise overflow, and the attempts it drops would wait for the
// client's retries instead of being answered. A connection that is not to be served is closed at
// once with one line; in a storm of them the lines are counted instead (WRN0044).
void SccLink::processAcceptNotify(FEvent*) {
    for (int taken = 0; taken < FServerSocket::kBacklog; taken++) {
        if (!_serverSocket) return; // an event still queued for a socket that was let go
        FSocket* accepted = _serverSocket->accept(this); // autoreleased, already waiting for data
        if (!accepted) return;                           // none waiting any more
        const char* refusal = nullptr;
        // The client served may have left in the same moment: its end is taken first, so that the
        // next client is not turned away for an event not yet read.
        if (_clientSocket && _clientSocket->fileDescriptor() >= 0 && _clientSocket->peerHasClosed()) {
            dropClient("closed by the client");
        }
        if (!_allowList->allows(accepted->peerHost())) {
            refusal = "(WRN0041)Quorvel: CSTA client %s refused: not in cstaClientAllow\n";
        } else if (_clientSocket && _clientSocket->fileDescriptor() < 0) {
            refusal = "(WRN0043)Quorvel: CSTA client %s refused: the previous client's messages are still being sent "
                      "to the PBX\n";
        } else if (_clientSocket) {
            refusal = "(WRN0043)Quorvel: CSTA client %s refused: another client is being served\n"; // one at a time
        }
        if (refusal) {
            if (_refusals->admit()) logTo(sysLog, refusal, accepted->peerHost()->cString());
            accepted->close();
            _counters.clientsRefused++;
            continue;
        }
        _clientSocket = FRetain(accepted);
        // Whatever ends the connection, what the system had not yet sent the client goes with it and
        // is counted as dropped, rather than reach a client that half-closed behind that report.
        _clientSocket->setResetsOnClose(true);
        // CSTA events are small and someone waits on each: none may sit behind Nagle's algorithm. A
        // client whose host has gone reads as an error within the keepalive window.
        _clientSocket->setNoDelay(true);
        _clientSocket->setKeepAlive(configurationInt("clientKeepAlive", 30), kKeepAliveInterval, kKeepAliveProbes);
        // Each client gets the bound in force when it connects (a reload may change it).
        _sendBufferMax = (uint32_t)configurationInt("clientSendBufferMax", 1048576);
        _owner->clientConnected();
    }
}

void SccLink::settingsChanged() {
    FObject* allowed = configuration ? configuration->objectForCStringKey("cstaClientAllow") : nullptr;
    FObject* unreadable = configuration ? configuration->objectForCStringKey(kAllowListUnreadable) : nullptr;
    FClear(_allowList);
    _allowList = new ClientAllowList(allowed ? allowed->description() : nullptr,
                                     unreadable ? unreadable->description()->cString() : nullptr);
}

void SccLink::clientConnected() {
    discardPartialMessage();
}

bool SccLink::discardPartialMessage() {
    uint32_t size = _coder ? _coder->discardPartial() : 0;
    if (_coder) _counters.fragmentsDiscarded += _coder->takeDiscarded();
    if (size == 0) return false;
    logTo(errorLog, "SccLink: partial PBX message of %u bytes discarded: the line or the client starts afresh\n", size);
    return true;
}

void SccLink::refuseNewInput() {
    holdReading(HOLD_SHUTDOWN); // never released: the link stops at the end of the drain
    FClear(_serverSocket);
}

void SccLink::processSocketNotify(FEvent* event) {
    FSocket* socket = static_cast<FSocket*>(event->userData());
    // Still queued for a connection that was dropped since: it has already been reported gone.
    if (socket->fileDescriptor() < 0) return;
    // Held since the event was posted: the bytes stay where they are; releaseReading asks again.
    if (socket == _clientSocket && readingHeld()) return;
    switch (readSocket(socket, _clientSocket, _receiveBuffer, kReceiveSize)) {
    case READ_FOREIGN: return;
    case READ_NOTHING: return readOnUnlessHeld(); // readiness without data is no end of the connection
    case READ_END: return clientGone(socket);
    case READ_BYTES: break;
    }
    _counters.bytesReceived += _receiveBuffer->length();
    processTCPmessage(_receiveBuffer);
    readOnUnlessHeld(); // a hold taken while the bytes were handled holds from the next read on
}

void SccLink::clientGone(FSocket* socket) {
    int error = socket->lastError();
    char reason[96] = "closed by the client";
    if (error != 0) snprintf(reason, sizeof(reason), "connection error: %s (errno %d)", strerror(error), error);
    _owner->clientDisconnected(reason);
}

// The client ended its connection while its reading was held (the queue toward the PBX is full):
// what it sent and was not read yet is not taken, so that a client that flooded the queue and
// left does not keep the daemon reading for it at the PBX's pace.
void SccLink::processPeerClosed(FEvent* event) {
    FSocket* socket = static_cast<FSocket*>(event->userData());
    if (socket != _clientSocket || socket->fileDescriptor() < 0) return;
    dropClient("closed by the client");
}

// Ends the client's connection from this side (with a reset: see letClientGo) and tells the relay.
void SccLink::dropClient(const char* reason) {
    _clientSocket->abortConnection();
    _owner->clientDisconnected(reason);
}

void SccLink::readOnUnlessHeld() {
    if (_clientSocket && !readingHeld()) _clientSocket->waitForData();
}

void SccLink::holdReading(uint32_t reason) {
    _readHolds |= reason;
    // Not read meanwhile, the client's leaving must still be seen.
    if (_clientSocket) _clientSocket->setWatchesPeerClose(true);
}

void SccLink::releaseReading(uint32_t reason) {
    bool held = readingHeld();
    _readHolds &= ~reason;
    if (held && !readingHeld()) readOnUnlessHeld();
}

void SccLink::processTCPmessage(FData* bytes) {
    takeTokens(_tokenizer, bytes, tcpTraceLog, "RouterApplication::processTCPmessage got\ttoken:%s\n");
    // No byte of the stream marks where the client's next frame begins: what it sends from here on
    // cannot be read as messages. It is told so by the end of the connection, not by silence.
    if (_tokenizer->outOfStep() && _clientSocket && _clientSocket->fileDescriptor() >= 0) {
        logTo(sysLog, "(ERR0044)Quorvel: CSTA client %s sent bytes that start no message; closing the client "
                      "connection\n", FString::cString(clientName()));
        dropClient("sent bytes that start no message");
    }
}

Link::TokenStep SccLink::takeToken(int32_t token) {
    if (token != TCPTokenizer::TT_MESSAGE) return TOKENS_DONE;
    FData* message = _tokenizer->message();
    if (logEnabled(tcpTraceLog)) {
        logTo(tcpTraceLog, "RouterApplication::processTCPmessage got\tMessage:\n%s\n",
              message->spacedDescription()->cString());
    }
    _counters.messagesReceived++;
    countIntervalMessage(_performance, "SccLink", 1, _performanceStart);
    forwardClientMessage(message);
    return TOKEN_NEXT;
}

// A LAN message whose payload is longer than one V.24 frame holds goes to the PBX as V.24 fragments,
// each its own frame, in the form the PBX itself uses toward us. Everything else goes unchanged.
void SccLink::forwardClientMessage(FData* message) {
    const uint8_t* b = message->bytes();
    uint32_t size = message->length();
    if (size == 0) {
        // An empty raw frame: framed for the line it would be byte for byte the setup frame, which
        // starts a new link session at the PBX.
        logTo(errorLog, "SccLink::forwardClientMessage Empty raw frame from the client dropped\n");
        return;
    }
    bool lan =
        size >= CSTA3Layer5Coder::kHeaderSize && b[0] == TCPTokenizer::LAN_FRAME && (b[1] & TCPTokenizer::LAN_FLAG);
    if (!lan || size - CSTA3Layer5Coder::kHeaderSize <= CSTA3Layer5Coder::kFragmentSize) {
        forwardToPeer(message);
        _owner->messageRelayed(false, message);
        return;
    }
    CSTA3Layer5Coder coder;
    if (coder.inLan(message) == 0) return; // its refusal line says why; the tokenizer cut by the same length
    uint32_t pieces = coder.howManyV24Fragments();
    for (uint32_t i = 0; i < pieces; i++) forwardToPeer(coder.outV24(i));
    _owner->messageRelayed(false, message);
}

// A message the coder refused (its reason is in the log) reaches the client in raw framing. A raw
// frame's length is one byte, so a longer message goes out as consecutive frames of at most 255
// bytes: every byte arrives and the client's stream stays in step.
FData* SccLink::rawFrames(FData* message) {
    uint32_t length = message->length();
    FMutableData* out = FMutableData::dataWithCapacity(length + 2 * (length / kRawFrameMax + 1));
    uint32_t offset = 0;
    do {
        uint32_t piece = length - offset < kRawFrameMax ? length - offset : kRawFrameMax;
        uint8_t header[2] = {0x00, (uint8_t)piece};
        out->appendBytes(header, 2);
        out->appendBytes(message->bytes() + offset, piece);
        offset += piece;
    } while (offset < length);
    return out;
}

int SccLink::sendMessage(FData* message) {
    if (!_coder) _coder = new CSTA3Layer5Coder();
    uint32_t r = _coder->inV24(message);
    _counters.fragmentsDiscarded += _coder->takeDiscarded(); // its lines say why and how much
    // A fragment: taken while the next one is awaited, or dropped as fitting no series.
    if (r != 0 && r != message->length()) return 0;
    FData* out;
    // A refusal comes first: an empty message "matches" a result of 0 but the coder holds nothing.
    if (r != 0) {
        out = _coder->outLan();
        delete _coder;
        _coder = nullptr;
        if (!out) {
            logTo(errorLog, "(ASSERTION FAILED) SccLink::send_TCPMessage CSTA3Layer5Coder did not return lan message\n");
            return 0;
        }
    } else {
        out = rawFrames(message);
    }
    if (!_clientSocket) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::send_TCPMessage: no clientsocket\n");
        _counters.messagesUndelivered++;
        return 0;
    }
    uint32_t waiting = _clientSocket->unsentLength();
    if (_clientSocket->fileDescriptor() >= 0 && waiting + out->length() > _sendBufferMax) {
        _counters.messagesUndelivered++; // before the drop, whose session line counts it
        dropSlowClient(waiting);
        return 0;
    }
    if (_clientSocket->writeData(out) != 0) {
        _counters.messagesUndelivered++;
        return 0;
    }
    _counters.messagesSent++;
    countIntervalMessage(_performance, "SccLink", 0, _performanceStart);
    _counters.bytesSent += out->length();
    _owner->messageRelayed(true, out);
    _messageEnds.push_back(_clientSocket->bytesWritten() + _clientSocket->unsentLength());
    // Forgetting the ends the client has taken asks the system: now and then, not per message.
    if (_messageEnds.size() >= _pruneAt) {
        unsentMessages();
        _pruneAt = _messageEnds.size() * 2 > kPruneMin ? (uint32_t)_messageEnds.size() * 2 : kPruneMin;
    }
    return 1;
}

void SccLink::letClientGo() {
    if (_clientSocket) _clientSocket->abortConnection();
}

uint32_t SccLink::unsentMessages() {
    uint64_t written = _clientSocket ? _clientSocket->bytesDelivered() : 0;
    while (!_messageEnds.empty() && _messageEnds.front() <= written) _messageEnds.pop_front();
    return (uint32_t)_messageEnds.size();
}

FString* SccLink::clientName() const {
    // A client that has gone keeps its socket until the restart, but not the descriptor.
    if (!_clientSocket || _clientSocket->fileDescriptor() < 0 || !_clientSocket->peerHost()) return nullptr;
    FString* host = _clientSocket->peerHost();
    const char* format = strchr(host->cString(), ':') ? "[%s]:%s" : "%s:%s"; // IPv6 in brackets
    return FString::stringWithFormat(format, host->cString(),
                                     _clientSocket->peerPort() ? _clientSocket->peerPort()->description()->cString() : "0");
}

// A client that does not read what it is sent may not hold up the PBX: once its output would pass
// the bound it is let go exactly as if it had disconnected, and the PBX side drains and restarts.
void SccLink::dropSlowClient(uint32_t waiting) {
    logTo(sysLog,
          "(ERR0041)Quorvel: CSTA client is not reading, %u bytes waiting for it; closing the client connection\n",
          waiting);
    dropClient("not reading");
}

void SccLink::reinit() {
    letClientGo(); // what the system still holds for it is counted as lost: it must not arrive later
    FClear(_clientSocket);
    _messageEnds.clear();
    _pruneAt = kPruneMin;
    if (_tokenizer) _tokenizer->reset();
    discardPartialMessage(); // the line restarts: the rest of a series will not come
    // A stopped link never listens again, nor one that refuses new input at shutdown.
    if (_serverSocket || isStopped() || (_readHolds & HOLD_SHUTDOWN)) return;
    if (!makeServerSocket()) {
        logTo(errorLog, "reinit: CSTA-TCP not available.\nKilling Process\n");
        fatalExit(EXIT_STATUS_FAILURE, sysLog, "(ERR0025)Quorvel: could not get TCP port %d.Killing Process.\n", listenPort());
    }
    logTo(sysLog, "Quorvel ready.\n");
}

void SccLink::stop() {
    FClear(_serverSocket);
    Link::stop();
}
