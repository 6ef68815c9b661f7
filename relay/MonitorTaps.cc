#include "relay/MonitorTaps.h"

#include <cstring>
#include <sys/socket.h>

#include "client/ClientAllowList.h"
#include "config/FLog.h"
#include "foundation/FClock.h"
#include "foundation/FData.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FLogStorm.h"
#include "runloop/FSocket.h"

MonitorTaps::MonitorTaps()
    : _settings{0, "", 1, 0},
      _allowList(nullptr),
      _listener(nullptr),
      _readBuffer(new FMutableData()),
      _refusals(new FLogStorm("refused monitor taps")),
      _dropped(0),
      _closed(false) {
    _readBuffer->setCapacity(kReadSize);
}

MonitorTaps::~MonitorTaps() {
    close();
    FClear(_readBuffer);
    FClear(_refusals);
}

FString* MonitorTaps::className() {
    return FString::stringWithCString("MonitorTaps");
}

void MonitorTaps::configure(const Settings& settings) {
    if (_closed) return;
    bool moved = settings.port != _settings.port || settings.address != _settings.address;
    _settings = settings;
    if (settings.port == 0) {
        closeListener();
        closeTaps();
        return;
    }
    if (moved) closeListener(); // the taps connected stay: they came in through the old port
    if (!_listener) listen();   // also after a failure: each reload tries again
}

void MonitorTaps::close() {
    _closed = true;
    closeListener();
    closeTaps();
}

void MonitorTaps::closeTaps() {
    while (!_taps.empty()) {
        logTo(sysLog, "Quorvel: monitor tap %s disconnected\n", _taps.front().name->cString());
        letGo(0, false);
    }
}

bool MonitorTaps::listen() {
    FString* address = _settings.address.empty() ? nullptr : FString::stringWithCString(_settings.address.c_str());
    FServerSocket* listener = new FServerSocket(_settings.port, this, address); // owned; retains this object
    if (!listener->failed()) {
        _listener = listener;
        return true;
    }
    int error = listener->lastError();
    // The taps are an extra: the relay goes on without them, and the next reload tries again.
    logTo(sysLog, "(ERR0048)Quorvel: could not listen for monitor taps on port %d: %s\n", _settings.port,
          error ? strerror(error) : "the address cannot be resolved");
    FRelease(listener);
    return false;
}

void MonitorTaps::closeListener() {
    FClear(_listener); // gives back its retain of this object
}

void MonitorTaps::processEvent(FEvent* event) {
    if (!event) return;
    if (event->type() == ACCEPT_NOTIFY) {
        // Still queued for a listener let go since: its connections went with it.
        if (event->userData() == _listener) connectionsWaiting();
    } else if (event->type() == SOCKET_NOTIFY) {
        tapReadable(static_cast<FSocket*>(event->userData()));
    }
}

// Takes every connection waiting now, as the client link does: a burst is answered at once rather
// than left to the system's queue. A tap not to be served is closed at once with one line; in a
// storm of them the lines are counted instead (WRN0044).
void MonitorTaps::connectionsWaiting() {
    for (int taken = 0; taken < FServerSocket::kBacklog; taken++) {
        if (!_listener) return;
        FSocket* accepted = _listener->accept(this); // autoreleased, already waiting for data
        if (!accepted) return;                        // none waiting any more
        FString* name = peerName(accepted);
        // The client's allow-list guards the taps too: they see everything the client sees.
        if (!_allowList || !_allowList->allows(accepted->peerHost())) {
            if (_refusals->admit()) {
                logTo(sysLog, "(WRN0049)Quorvel: monitor tap %s refused: not in cstaClientAllow\n", name->cString());
            }
            accepted->close();
            continue;
        }
        if (_taps.size() >= _settings.maxTaps) {
            if (_refusals->admit()) {
                logTo(sysLog, "(WRN0049)Quorvel: monitor tap %s refused: %u taps connected (monitorMax)\n",
                      name->cString(), (uint32_t)_taps.size());
            }
            accepted->close();
            continue;
        }
        accepted->setNoDelay(true); // a tap watches live: no block waits behind Nagle's algorithm
        // The system's own buffer for a tap is kept small, so that monitorBufferMax bounds what a
        // tap that stops reading costs; left to grow it would hold megabytes before the bound counts.
        int sendBuffer = kSendBuffer;
        setsockopt(accepted->fileDescriptor(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        _taps.push_back(Tap{FRetain(accepted), FRetain(name)});
        logTo(sysLog, "Quorvel: monitor tap %s connected\n", name->cString());
        // Its own opening: the stream's header and a handshake at the sequence numbers reached, so
        // that the blocks every tap shares from here on follow on for this one too.
        CaptureStream::Bytes opening = CaptureStream::header();
        CaptureStream::Bytes handshake = _stream.handshake((uint64_t)(currentUnixTime() * 1e6));
        opening.insert(opening.end(), handshake.begin(), handshake.end());
        if (accepted->writeData(FData::dataWithBytes(opening.data(), (uint32_t)opening.size())) != 0) {
            logTo(sysLog, "Quorvel: monitor tap %s disconnected\n", name->cString());
            letGo(_taps.size() - 1, false);
        }
    }
}

// What a tap sends goes nowhere: it is read only to find the end of the connection.
void MonitorTaps::tapReadable(FSocket* socket) {
    size_t index = indexOf(socket);
    if (index == _taps.size() || socket->fileDescriptor() < 0) return; // let go since the event was posted
    int count = socket->read(_readBuffer, kReadSize);
    if (count != 0) {
        socket->waitForData(); // bytes, or readiness without data: the connection goes on
        return;
    }
    logTo(sysLog, "Quorvel: monitor tap %s disconnected\n", _taps[index].name->cString());
    letGo(index, false);
}

void MonitorTaps::messageRelayed(CaptureStream::Direction direction, uint64_t timeMicros, const uint8_t* lan,
                                 size_t size) {
    if (_taps.empty()) return;
    CaptureStream::Bytes block = _stream.packet(direction, timeMicros, lan, size);
    if (block.empty()) return; // longer than a segment carries: the stream stays as it was
    FData* data = FData::dataWithBytes(block.data(), (uint32_t)block.size()); // autoreleased, one for all taps
    for (size_t index = 0; index < _taps.size();) {
        const Tap& tap = _taps[index];
        uint32_t waiting = tap.socket->unsentLength();
        // A tap that does not keep up is let go rather than buffered without end; a gap in its
        // stream would show as missing segments, so it loses the connection instead.
        if ((uint64_t)waiting + data->length() > _settings.bufferMax) {
            logTo(sysLog, "(WRN0048)Quorvel: monitor tap %s is not reading, %u bytes waiting for it; closing it\n",
                  tap.name->cString(), waiting);
            _dropped++;
            letGo(index, true);
            continue;
        }
        if (tap.socket->writeData(data) != 0) { // the connection failed: reset by the tap, or gone
            logTo(sysLog, "Quorvel: monitor tap %s disconnected\n", tap.name->cString());
            letGo(index, false);
            continue;
        }
        index++;
    }
}

void MonitorTaps::letGo(size_t index, bool reset) {
    Tap tap = _taps[index];
    _taps.erase(_taps.begin() + (long)index);
    if (reset) tap.socket->abortConnection(); // what waits for it is dropped, in the system too
    else tap.socket->close();
    FRelease(tap.socket);
    FRelease(tap.name);
}

size_t MonitorTaps::indexOf(FSocket* socket) const {
    for (size_t index = 0; index < _taps.size(); index++) {
        if (_taps[index].socket == socket) return index;
    }
    return _taps.size();
}

FString* MonitorTaps::peerName(FSocket* socket) {
    FString* host = socket->peerHost();
    const char* text = FString::cString(host);
    const char* format = strchr(text, ':') ? "[%s]:%s" : "%s:%s"; // IPv6 in brackets
    return FString::stringWithFormat(format, text, socket->peerPort() ? socket->peerPort()->description()->cString() : "0");
}
