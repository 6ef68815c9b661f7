/*
 * Simulates the far end of a serial link over a pseudo-terminal, using a line codec to build and
 * cut frames. On the way in, readLine() records the raw bytes and feeds the codec, decodeAll()
 * cuts them into frames, and react() sends the automatic answers before each frame is queued for
 * readFrame(). There is no thread, so those answers go out only while a caller is reading. Sending
 * and receiving share the alternation state and the one frame kept for resending, which openPair()
 * starts afresh.
 */
#include "tools/sim/PbxLine.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/FData.h"
#include "pbx/BSCTokenizer.h"

namespace quorvelsim {

namespace {
// A null result becomes an empty payload, which react() takes for a setup frame when it comes with
// a DATA token.
Bytes toBytes(FData* data) {
    return data ? Bytes(reinterpret_cast<const char*>(data->bytes()), data->length()) : Bytes();
}

FData* toData(const Bytes& bytes) {
    return FData::dataWithBytes(bytes.data(), (uint32_t)bytes.size());
}

void closeOnExec(int fd) {
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

const double kWriteSeconds = 5; // a write that cannot finish in this time has failed
}

long PbxLine::slaveGroup = -1;
long PbxLine::slaveMode = -1;

void PbxLine::setSlaveAccess(long group, long mode) {
    slaveGroup = group;
    slaveMode = mode;
}

PbxLine::PbxLine(Variant variant)
    : _variant(variant),
      _tokenizer(variant == ONE_BYTE_SUM ? new BSCTokenizer() : new A6BSCTokenizer()),
      _master(-1),
      _slave(-1),
      _autoAcknowledge(true),
      _autoNak(true),
      _autoAnswerEnquiry(true),
      _autoResend(true),
      _lastAck(-1),
      _nextAck(0),
      _expectedAck(0),
      _inFlight(false),
      _wrongAcks(0) {}

PbxLine::~PbxLine() {
    closePair();
    if (!_linkPath.empty()) unlink(_linkPath.c_str());
    _tokenizer->release();
}

const char* PbxLine::kindName(FrameKind kind) {
    switch (kind) {
    case DATA: return "DATA";
    case BAD_CHECKSUM: return "BAD_CHECKSUM";
    case ACK0: return "ACK0";
    case ACK1: return "ACK1";
    case ENQ: return "ENQ";
    case NAK: return "NAK";
    }
    return "?";
}

bool PbxLine::open(const std::string& linkPath) {
    closePair();
    _linkPath = linkPath;
    return openPair();
}

bool PbxLine::reopen() {
    closePair();
    return openPair();
}

bool PbxLine::openPair() {
    char name[128];
    if (openpty(&_master, &_slave, name, nullptr, nullptr) != 0) {
        _master = _slave = -1;
        return false;
    }
    closeOnExec(_master);
    closeOnExec(_slave);
    // The deadline in sendBytes() depends on this: a blocking write() would hang once the daemon
    // stopped reading and the buffer filled.
    fcntl(_master, F_SETFL, fcntl(_master, F_GETFL) | O_NONBLOCK);
    // Raw from the start: no byte may be translated before the daemon sets the line up itself.
    struct termios settings;
    if (tcgetattr(_slave, &settings) == 0) {
        // Raw mode also turns off echo, which would return the PBX's own bytes to the master as if
        // the daemon had sent them.
        cfmakeraw(&settings);
        tcsetattr(_slave, TCSANOW, &settings);
    }
    _slavePath = name;
    // Before the path is announced, so that the daemon never finds the slave still closed to it.
    bool accessSet = (slaveGroup < 0 || chown(name, (uid_t)-1, (gid_t)slaveGroup) == 0) &&
                     (slaveMode < 0 || chmod(name, (mode_t)slaveMode) == 0);
    if (!accessSet) {
        // closePair() may overwrite errno, and the caller needs the value left by chown() or
        // chmod().
        int error = errno;
        closePair();
        errno = error;
        return false;
    }
    if (!_linkPath.empty()) {
        // Replace the link in one step, so that the daemon never finds the name missing.
        std::string temporary = _linkPath + ".new";
        unlink(temporary.c_str());
        if (symlink(_slavePath.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), _linkPath.c_str()) != 0) {
            closePair();
            return false;
        }
    }
    // Half a frame left from the previous pair must not be joined to the first bytes of this one.
    // _received and _wrongAcks carry on.
    _tokenizer->reset();
    _frames.clear();
    _answers.clear();
    resetAlternation();
    return true;
}

void PbxLine::closePair() {
    if (_master >= 0) close(_master);
    if (_slave >= 0) close(_slave);
    _master = _slave = -1;
}

void PbxLine::hangUp() {
    closePair();
}

const std::string& PbxLine::devicePath() const {
    return _linkPath.empty() ? _slavePath : _linkPath;
}

void PbxLine::resetAlternation() {
    _lastAck = -1;
    _nextAck = 0;
    _expectedAck = 0;
    _inFlight = false;
    _lastFrame.clear();
}

// The deadline covers the whole buffer but is checked only when a write makes no progress. On
// false, some of the bytes may already have gone.
bool PbxLine::sendBytes(const Bytes& bytes) {
    if (_master < 0) return false;
    Deadline deadline(kWriteSeconds);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (deadline.passed()) return false;
        struct pollfd out = {_master, POLLOUT, 0};
        poll(&out, 1, 10);
    }
    return true;
}

Bytes PbxLine::dataFrame(const Bytes& payload) {
    return toBytes(_tokenizer->frameMessage(toData(payload)));
}

Bytes PbxLine::setupFrame() const {
    return toBytes(_tokenizer->setupFrame());
}

// The frame counts as in flight even if the write fails, so it can still be resent. Only one frame
// is tracked: a second call replaces the first.
bool PbxLine::sendData(const Bytes& payload) {
    _lastFrame = dataFrame(payload);
    _inFlight = true;
    return sendBytes(_lastFrame);
}

// The frame is not recorded for resending, so a NAK for it resends nothing unless another frame is
// in flight.
bool PbxLine::sendDataWithWrongChecksum(const Bytes& payload) {
    Bytes frame = dataFrame(payload);
    // One-byte sum: the last byte; two-byte sum: the low byte, always even when right.
    size_t at = _variant == ONE_BYTE_SUM ? frame.size() - 1 : frame.size() - 2;
    frame[at] = (char)(frame[at] ^ 0x01);
    return sendBytes(frame);
}

bool PbxLine::sendSetupFrame() {
    return sendBytes(setupFrame());
}

bool PbxLine::sendAck0() {
    return sendAckNumber(0);
}

bool PbxLine::sendAck1() {
    return sendAckNumber(1);
}

// State moves before the write and whatever its result. Repeating the last number leaves the
// alternation as it was: after ACK0 the next is 1, and sending ACK0 again keeps it 1.
bool PbxLine::sendAckNumber(int number) {
    _lastAck = number;
    _nextAck = 1 - number;
    return sendBytes(toBytes(number == 0 ? _tokenizer->ack0() : _tokenizer->ack1()));
}

bool PbxLine::sendEnq() {
    return sendBytes(toBytes(_tokenizer->enq()));
}

bool PbxLine::sendNak() {
    return sendBytes(toBytes(_tokenizer->nak()));
}

bool PbxLine::acknowledge() {
    return sendAckNumber(_nextAck);
}

// Because the lost number becomes the last one sent, a following ENQ is answered with it.
void PbxLine::acknowledgeLost() {
    _lastAck = _nextAck;
    _nextAck = 1 - _nextAck;
}

// An acknowledged frame stays in _lastFrame, so calling this after the acknowledgement sends a
// duplicate.
bool PbxLine::resendInFlight() {
    return !_lastFrame.empty() && sendBytes(_lastFrame);
}

// True means that some bytes came, not that a frame is complete: one read may finish no frame or
// several, so callers loop.
bool PbxLine::readLine(const Deadline& deadline) {
    if (_master < 0) return false;
    for (;;) {
        struct pollfd in = {_master, POLLIN, 0};
        int ready = poll(&in, 1, deadline.remainingMillis());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        ssize_t n = read(_master, buffer, sizeof(buffer));
        if (n > 0) {
            Bytes bytes(buffer, (size_t)n);
            _received += bytes;
            _tokenizer->appendData(toData(bytes));
            decodeAll();
            return true;
        }
        // No slave open at this moment (EIO) or nothing after all: wait a little, within the deadline.
        if (deadline.passed()) return false;
        usleep(2000);
    }
}

void PbxLine::decodeAll() {
    for (;;) {
        int32_t token = _tokenizer->getNextToken();
        Frame frame;
        switch (token) {
        case BSCTokenizer::TT_MESSAGE: frame = {DATA, toBytes(_tokenizer->message())}; break;
        case BSCTokenizer::TT_NAKMESSAGE: frame = {BAD_CHECKSUM, Bytes()}; break;
        case BSCTokenizer::TT_ACK0: frame = {ACK0, Bytes()}; break;
        case BSCTokenizer::TT_ACK1: frame = {ACK1, Bytes()}; break;
        case BSCTokenizer::TT_ENQ: frame = {ENQ, Bytes()}; break;
        case BSCTokenizer::TT_NAK: frame = {NAK, Bytes()}; break;
        default: return; // TT_PENDING: the rest waits for more bytes
        }
        // The answer goes out before the caller sees the frame, so a test that withholds it must
        // switch it off before reading.
        react(frame);
        _frames.push_back(frame);
    }
}

void PbxLine::react(const Frame& frame) {
    switch (frame.kind) {
    case DATA:
        // The reset must precede the acknowledgement: the setup frame then gets ACK0 whatever went
        // before, and the next data frame ACK1.
        if (frame.payload.empty()) resetAlternation(); // the daemon (re)started its side of the line
        if (_autoAcknowledge) acknowledge();
        if (_answer && !frame.payload.empty()) {
            for (const Bytes& payload : _answer(frame.payload)) _answers.push_back(payload);
            sendNextAnswer();
        }
        break;
    case BAD_CHECKSUM:
        if (_autoNak) sendNak();
        break;
    case ACK0:
    case ACK1: {
        int number = frame.kind == ACK0 ? 0 : 1;
        if (!_inFlight) break; // a repeated acknowledgement, answering an enquiry
        // With ACK1 expected, an ACK0 is counted and the same frame goes again; it stays in flight
        // and ACK1 stays due.
        if (number != _expectedAck) {
            _wrongAcks++;
            if (_autoResend) resendInFlight();
            break;
        }
        _inFlight = false;
        _expectedAck = 1 - number;
        sendNextAnswer();
        break;
    }
    case ENQ:
        // With nothing sent yet (-1) this sends ACK1, which leaves ACK0 as the next, so the first
        // data frame still gets ACK0.
        if (_autoAnswerEnquiry) sendAckNumber(_lastAck == 0 ? 0 : 1);
        break;
    case NAK:
        if (_autoResend && _inFlight) resendInFlight();
        break;
    }
}

void PbxLine::sendNextAnswer() {
    if (_inFlight || _answers.empty()) return;
    Bytes payload = _answers.front();
    _answers.pop_front();
    sendData(payload);
}

bool PbxLine::readFrame(Frame& frame, double timeoutSeconds) {
    Deadline deadline(timeoutSeconds);
    while (_frames.empty()) {
        if (!readLine(deadline)) return false;
    }
    frame = _frames.front();
    _frames.pop_front();
    return true;
}

// Raw bytes are compared, not frames, so even noise or half a frame breaks the quiet. A frame
// queued beforehand gives false without waiting.
bool PbxLine::quietFor(double seconds) {
    if (!_frames.empty()) return false;
    size_t before = _received.size();
    Deadline deadline(seconds);
    while (!deadline.passed()) {
        if (!readLine(deadline)) break;
    }
    return _received.size() == before;
}

bool PbxLine::takeAvailable() {
    Deadline now(0);
    bool any = false;
    while (readLine(now)) any = true;
    return any;
}

bool PbxLine::pump(double seconds) {
    Deadline deadline(seconds);
    while (_master >= 0) {
        bool more = readLine(deadline);
        // Frames queued before the call are dropped too; react() has already answered them.
        // _received keeps growing until clearReceived().
        _frames.clear();
        if (!more && deadline.passed()) return true;
    }
    return false;
}

} // namespace quorvelsim
