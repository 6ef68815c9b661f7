/*
 * Drives one nonblocking connection at a time from the caller's step() loop, with no thread of its
 * own. A connection normally goes from IDLE through AWAITING and ACTIVE to DRAINING and back to
 * IDLE; confirm() or a timeout lets writing begin. Messages go out through beginMessage() and
 * writeSome() and come in through readSome() and takeMessages(), both ways recording in _books. A
 * connection is filed there only when endConnection() runs, so finish() has to come before the
 * books are evaluated.
 */
#include "tools/sim/ChaosClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace quorvelsim {

namespace {
const double kConfirmSeconds = 2;        // longest wait for the daemon's "connected" line (it may be held back)
const size_t kMaxPieces = 6;             // pieces of a split message
const double kPieceGap[] = {0.0001, 0.001}; // seconds between the pieces of a split message
const double kPause[] = {0.05, 0.3};     // seconds of a pause in reading
const size_t kReadSize = 65536;          // bytes per read

double monotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + now.tv_nsec / 1e9;
}

// "127.0.0.1:40312" for the socket's own end, as the daemon names its peer.
std::string localName(int fd) {
    struct sockaddr_in address = {};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &length) != 0) return "?";
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(address.sin_port));
}
}

ChaosClient::ChaosClient(const ChaosClientOptions& options)
    : _options(options),
      _random(options.seed, 2),
      _messages(options.seed, TO_PBX),
      _books(NumberedMessages(options.seed, TO_CLIENT)),
      _start(monotonicSeconds()) {
    for (int f = 0; f < kChaosFaults; f++) _schedules[f] = FaultSchedule(options.rates.of[f]);
}

ChaosClient::~ChaosClient() {
    if (_fd >= 0) close(_fd);
}

double ChaosClient::now() const {
    return monotonicSeconds() - _start;
}

void ChaosClient::connectNow() {
    // Set before anything can fail, so that a refused attempt is not repeated at once.
    _dueAt = now() + _options.reconnectDelay;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // Before connecting: the window the daemon is offered follows from it.
    if (_options.receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &_options.receiveBuffer, sizeof(_options.receiveBuffer));
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)_options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket still blocks here and O_NONBLOCK comes after, so the result is known on return
    // and no half-made connection has to be tracked.
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return;
    }
    // Without TCP_NODELAY the kernel could hold small pieces back and join them, undoing the
    // splits.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    _fd = fd;
    _current = ClientConnection();
    _current.name = localName(fd);
    _current.firstNumber = _nextNumber;
    _state = AWAITING;
    _awaitingSince = now();
    _input.clear();
    if (std::find(_confirmed.begin(), _confirmed.end(), _current.name) != _confirmed.end()) confirm(_current.name);
}

void ChaosClient::confirm(const std::string& name) {
    if (_fd < 0 || name != _current.name) {
        _confirmed.push_back(name); // the line was read before the connection was made here
        if (_confirmed.size() > 16) _confirmed.erase(_confirmed.begin());
        return;
    }
    _current.confirmed = true;
    // A late confirmation must not bring a DRAINING connection back to writing.
    if (_state == AWAITING) _state = ACTIVE;
}

void ChaosClient::step(double seconds, uint64_t pbxHighest) {
    double t = now();
    if (_state == IDLE) {
        if (_finishing) return;
        if (t >= _dueAt) {
            connectNow();
            return;
        }
        double wait = std::min(seconds, _dueAt - t);
        usleep((useconds_t)(wait * 1e6));
        return;
    }
    if (_state == AWAITING && t - _awaitingSince > kConfirmSeconds) _state = ACTIVE; // its line was held back
    writeSome(pbxHighest);
    if (_fd < 0) return;
    bool paused = t < _pausedUntil;
    // POLLOUT is asked for only with a piece due: an idle socket is normally writable, and poll()
    // would return at once on every step.
    bool wantsWrite = _state == ACTIVE && !_writing.empty() && t >= _dueAt;
    struct pollfd watch = {_fd, (short)((paused ? 0 : POLLIN) | (wantsWrite ? POLLOUT : 0)), 0};
    double wait = seconds;
    if (paused) wait = std::min(wait, _pausedUntil - t);
    if (_state == ACTIVE && !_writing.empty() && t < _dueAt) wait = std::min(wait, _dueAt - t);
    // The extra millisecond makes up for the truncation; a wait of 0.4 ms would otherwise become 0
    // and the caller's loop would spin.
    int ready = poll(&watch, 1, (int)(wait * 1000) + 1);
    if (ready <= 0) return;
    if (watch.revents & (POLLIN | POLLHUP | POLLERR)) {
        // A hang-up or error is read even during a pause: poll() reports it whether asked for or
        // not, so leaving it would make each step return at once.
        if (!paused || (watch.revents & (POLLHUP | POLLERR))) readSome();
    }
    if (_fd >= 0 && (watch.revents & POLLOUT)) writeSome(pbxHighest);
}

void ChaosClient::writeSome(uint64_t pbxHighest) {
    while (_fd >= 0 && _state == ACTIVE) {
        if (_writing.empty()) {
            if (_nextNumber > _options.messages) return;
            // Messages of this connection the PBX has had. With firstNumber 11, pbxHighest 14 and
            // 10 written whole, had is 4 and ahead 6. A pbxHighest still below 11 counts as none
            // rather than wrapping.
            uint64_t had = pbxHighest >= _current.firstNumber ? pbxHighest - _current.firstNumber + 1 : 0;
            uint64_t ahead = _current.wholeWritten > had ? _current.wholeWritten - had : 0;
            if (ahead >= _options.window) return;
            beginMessage();
            if (_cutOffAt == (size_t)-1) { // the disconnect falls between two messages
                _writing.clear();
                // Gives the number back, as no byte of the message went out: if 7 was begun,
                // _nextNumber returns from 8 to 7 and written to 6.
                _books.written = --_nextNumber - 1;
                disconnect();
                return;
            }
        }
        if (now() < _dueAt) return; // a pause between two pieces
        // One send() goes no further than the next cut, or the disconnect if that comes first. For
        // 20 bytes with cuts at 2 and 9 and 2 written, the boundary is 9; a _cutOffAt of 5 would
        // lower it to 5.
        size_t boundary = _writing.size();
        for (size_t cut : _cuts) {
            if (cut > _writtenBytes) {
                boundary = cut;
                break;
            }
        }
        if (_cutOffAt && _cutOffAt < boundary) boundary = _cutOffAt;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
        // which by default ends the program. A short send is continued by the loop without a
        // pause.
        ssize_t n = send(_fd, _writing.data() + _writtenBytes, boundary - _writtenBytes, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            // The daemon reset the connection: what it sent before is still here to be read, as a
            // real client reads it.
            while (_fd >= 0 && readSome()) {
            }
            endConnection(true);
            return;
        }
        _writtenBytes += (size_t)n;
        if (_cutOffAt && _writtenBytes == _cutOffAt) {
            _current.cutOff = true;
            _writing.clear();
            disconnect();
            return;
        }
        if (_writtenBytes == _writing.size()) {
            _current.wholeWritten++;
            _writing.clear();
        } else if (_writtenBytes == boundary) {
            _dueAt = now() + kPieceGap[0] + _random.unit() * (kPieceGap[1] - kPieceGap[0]);
        }
    }
}

void ChaosClient::beginMessage() {
    uint64_t number = _nextNumber++;
    _books.written = number;
    _writing = lanMessage(_messages.payload(number));
    _writtenBytes = 0;
    _cuts.clear();
    _cutOffAt = 0;
    _dueAt = 0;
    if (_schedules[FAULT_CLIENT_DISCONNECT].draw(_random)) {
        _faults.of[FAULT_CLIENT_DISCONNECT]++;
        // Half of them within the message: the daemon never has it whole.
        _cutOffAt = _random.chance(0.5) ? (size_t)-1 : (size_t)_random.between(1, _writing.size() - 1);
        if (_cutOffAt == (size_t)-1) return;
    }
    if (_schedules[FAULT_CLIENT_SPLIT].draw(_random)) {
        _faults.of[FAULT_CLIENT_SPLIT]++;
        // A message of n bytes has n - 1 inner offsets, and the loop below repeats until it has
        // pieces - 1 different ones; more pieces than bytes could keep it there for ever.
        size_t pieces = _random.between(2, std::min(kMaxPieces, _writing.size()));
        while (_cuts.size() + 1 < pieces) {
            // Some cuts are aimed at the three-byte header, so that the length itself can arrive
            // in parts.
            size_t at = _random.chance(0.3) ? _random.between(1, 3) : _random.between(1, _writing.size() - 1);
            if (std::find(_cuts.begin(), _cuts.end(), at) == _cuts.end()) _cuts.push_back(at);
        }
        // writeSome() takes the first cut beyond what is written, which needs ascending order.
        std::sort(_cuts.begin(), _cuts.end());
    }
}

// Ends its writing and reads on until the daemon closes the connection.
void ChaosClient::disconnect() {
    if (_fd < 0) return;
    shutdown(_fd, SHUT_WR);
    _current.byClient = true;
    _state = DRAINING;
}

bool ChaosClient::readSome() {
    char buffer[kReadSize];
    ssize_t n = recv(_fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
        _input.append(buffer, (size_t)n);
        takeMessages();
        return true;
    }
    // False means nothing to read for now; the end of the connection returns true, so a loop over
    // readSome() also has to test _fd.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    endConnection(n < 0);
    return true;
}

void ChaosClient::takeMessages() {
    size_t at = 0;
    while (_input.size() - at >= 3) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(_input.data() + at);
        if (b[0] != 0x26 || !(b[1] & 0x80)) {
            // No LAN message: a raw frame (0x00, length) is skipped whole, anything else ends the stream's sense.
            _books.framingErrors++;
            if (b[0] == 0x00 && _input.size() - at >= 2u + b[1]) {
                at += 2u + b[1];
                continue;
            }
            at = _input.size();
            break;
        }
        size_t length = ((size_t)(b[1] & 0x7f) << 8) | b[2];
        // An incomplete message stays in _input until a later read brings the rest.
        if (_input.size() - at < 3 + length) break;
        _books.receive(_current, _input.substr(at + 3, length));
        at += 3 + length;
        // A pause holds back later reads, not this loop: whole messages already in _input are
        // still taken.
        if (now() >= _pausedUntil && _schedules[FAULT_CLIENT_PAUSE].draw(_random)) {
            _faults.of[FAULT_CLIENT_PAUSE]++;
            _pausedUntil = now() + kPause[0] + _random.unit() * (kPause[1] - kPause[0]);
        }
    }
    _input.erase(0, at);
}

void ChaosClient::endConnection(bool reset) {
    if (_fd < 0) return;
    close(_fd);
    _fd = -1;
    _current.reset = reset;
    _current.partialReceived = !_input.empty();
    if (!_writing.empty()) _current.cutOff = true; // the daemon closed within a message
    _writing.clear();
    _input.clear();
    _books.connections.push_back(_current);
    _state = IDLE;
    _pausedUntil = 0;
    _dueAt = now() + _options.reconnectDelay * (1 + _random.unit());
}

void ChaosClient::finish(double seconds) {
    _finishing = true;
    if (_fd >= 0 && _state != DRAINING) {
        if (!_writing.empty()) _current.cutOff = true;
        _writing.clear();
        disconnect();
    }
    double end = now() + seconds;
    _pausedUntil = 0;
    while (_fd >= 0 && now() < end) {
        struct pollfd watch = {_fd, POLLIN, 0};
        if (poll(&watch, 1, 50) > 0) readSome();
    }
    // Time ran out before the daemon closed; the connection is filed all the same, so that the
    // books include it.
    if (_fd >= 0) endConnection(false);
}

} // namespace quorvelsim
