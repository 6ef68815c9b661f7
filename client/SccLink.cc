#include "client/SccLink.h"

#include <cstdlib>
#include <cstring>

#include "client/CSTA3Layer5Coder.h"
#include "client/TCPTokenizer.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FSocket.h"

SccLink::SccLink(LinkOwner* owner)
    : _receiveBuffer(nullptr),
      _owner(owner),
      _coder(nullptr),
      _serverSocket(nullptr),
      _clientSocket(nullptr),
      _tokenizer(nullptr),
      _inputRefused(false),
      _counters() {}

SccLink::~SccLink() {
    FClear(_clientSocket);
    FClear(_serverSocket);
    FClear(_tokenizer);
    FClear(_receiveBuffer);
    delete _coder; // releases its data
    _coder = nullptr;
}

int SccLink::listenPort() const {
    return configurationInt("cstaLinkPort", 0);
}

bool SccLink::makeServerSocket() {
    _serverSocket = new FServerSocket(listenPort(), this);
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

void SccLink::processAcceptNotify(FEvent*) {
    if (!_serverSocket) return; // an event still queued for a socket that was let go
    if (!_clientSocket) {
        _clientSocket = FRetain(_serverSocket->accept(this)); // already waiting for data
        if (_clientSocket) _owner->clientConnected();
        return;
    }
    // One client at a time: a second connection is accepted and closed at once.
    FSocket* second = _serverSocket->accept(this);
    if (second) {
        second->close();
        _counters.clientsRefused++;
    }
}

void SccLink::refuseNewInput() {
    _inputRefused = true;
    FClear(_serverSocket);
}

void SccLink::processSocketNotify(FEvent* event) {
    if (_inputRefused) return; // not read, and not asked for again
    FSocket* socket = static_cast<FSocket*>(event->userData());
    _receiveBuffer->setLength(0);
    int n = socket->read(_receiveBuffer, kReceiveSize);
    if (socket != _clientSocket) {
        logTo(errorLog, "(ASSERTION FAILED) RouterApplication::processEvent:Got SOCKET_NOTIFY for unknown fd %s\n",
              socket->description()->cString());
        return;
    }
    if (n < 1) {
        _owner->clientDisconnected();
        return;
    }
    _clientSocket->waitForData();
    processTCPmessage(_receiveBuffer);
}

void SccLink::processTCPmessage(FData* bytes) {
    _tokenizer->appendData(bytes);
    for (;;) {
        int32_t token = _tokenizer->getNextToken();
        if (logEnabled(tcpTraceLog)) {
            logTo(tcpTraceLog, "RouterApplication::processTCPmessage got\ttoken:%s\n",
                  _tokenizer->tokenName(token)->cString());
        }
        if (token != TCPTokenizer::TT_MESSAGE) return;
        FData* message = _tokenizer->message();
        if (logEnabled(tcpTraceLog)) {
            logTo(tcpTraceLog, "RouterApplication::processTCPmessage got\tMessage:\n%s\n",
                  message->spacedDescription()->cString());
        }
        _counters.messagesReceived++;
        forwardToPeer(message);
    }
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
    if (r != 0 && r != message->length()) return 0; // a fragment: the next one is awaited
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
        return 0;
    }
    if (_clientSocket->write(out) <= 0) return 0;
    _counters.messagesSent++;
    return 1;
}

FString* SccLink::clientName() const {
    // A client that has gone keeps its socket until the restart, but not the descriptor.
    if (!_clientSocket || _clientSocket->fileDescriptor() < 0 || !_clientSocket->peerHost()) return nullptr;
    FString* host = _clientSocket->peerHost();
    const char* format = strchr(host->cString(), ':') ? "[%s]:%s" : "%s:%s"; // IPv6 in brackets
    return FString::stringWithFormat(format, host->cString(),
                                     _clientSocket->peerPort() ? _clientSocket->peerPort()->description()->cString() : "0");
}

void SccLink::reinit() {
    FClear(_clientSocket); // closes the connection
    if (_tokenizer) _tokenizer->reset();
    if (_serverSocket || isStopped() || _inputRefused) return; // a stopped link never listens again
    if (!makeServerSocket()) {
        logTo(sysLog, "(ERR0025)Quorvel: could not get TCP port %d.Killing Process.\n", listenPort());
        logTo(errorLog, "reinit: CSTA-TCP not available.\nKilling Process\n");
        exit(1);
    }
    logTo(sysLog, "Quorvel ready.\n");
}

void SccLink::stop() {
    FClear(_serverSocket);
    Link::stop();
}
