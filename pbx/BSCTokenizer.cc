#include "pbx/BSCTokenizer.h"

#include <cstring>

#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "foundation/FTokenizerDescription.h"

// The body bytes a variant sends as DLE and another byte, looked up either way.
struct BSCEscapes {
    uint8_t sent[256];  // for each body byte, the byte behind the DLE on the line; 0: sent as it is
    uint8_t meant[256]; // for each byte behind a DLE, the body byte it stands for; 0: none
};

// What sets the frames of a variant apart; the scan, the hunt and the framing follow it.
struct BSCFraming {
    uint32_t checksumLength;   // checksum bytes behind DLE ETX
    bool shiftXorCheck;        // the check register takes each byte as R = (R ^ b) << 1; otherwise R = R + b
    bool lengthByte;           // the body starts with the payload length (modulo 256), not handed on
    bool loneDleStays;         // a DLE in front of a byte it does not escape stays in the body;
                               // otherwise it is dropped and still waits for its partner
    const BSCEscapes* escapes; // body bytes sent behind a DLE
    const uint8_t* setupBytes; // the setup frame
    uint32_t setupLength;      // bytes of the setup frame
};

namespace {

// Room reserved for the decoded frame and for framing work: a whole layer-5 V.24 message
// (3 header bytes and 247 payload bytes) fits without growing.
const uint32_t kMessageReserve = 250;

const uint8_t kAck0Bytes[] = {0x10, 0x30};
const uint8_t kAck1Bytes[] = {0x10, 0x31};
const uint8_t kEnqBytes[] = {0x10, 0x05};
const uint8_t kNakBytes[] = {0x15};
// An empty payload framed with the one-byte sum: DLE STX DLE ETX and 0x10 + 0x03.
const uint8_t kSetupBytes[] = {0x10, 0x02, 0x10, 0x03, 0x13};
// An empty body (no length byte either) with the two-byte checksum of DLE ETX, R = 0x0046.
const uint8_t kA6SetupBytes[] = {0x10, 0x02, 0x10, 0x03, 0x46, 0x00};

// A checksum byte of the two-byte variant never goes out as XON or XOFF.
inline uint8_t avoidFlowControl(uint8_t byte) {
    if (byte == 0x11) return 0x41;
    if (byte == 0x13) return 0x43;
    return byte;
}

inline const char* spaced(FData* data) {
    return data ? data->spacedDescription()->cString() : "EMPTY";
}

// Behind an unpaired DLE, the byte that makes a frame of its own: STX, ACK0, ACK1 or ENQ. No body
// holds such a pair (every DLE in it is doubled or escapes DLE ETX, 'A' or 'C'): inside a frame it
// means the frame was noise or was cut short, and the pair begins the next token.
inline bool startsControl(uint8_t c) {
    return c == BSCTokenizer::STX || c == BSCTokenizer::ACK0_CHAR || c == BSCTokenizer::ACK1_CHAR ||
           c == BSCTokenizer::ENQ;
}

// Trace writes cost a call only when the channel is there.
inline bool tracing(FLog* log) {
    return log && logEnabled(log);
}

// The check register after one more byte.
inline uint32_t checkStep(bool shiftXor, uint32_t check, uint8_t byte) {
    return shiftXor ? (check ^ byte) << 1 : check + byte;
}

// Both ways of the escapes given as pairs of a body byte and the byte sent behind a DLE for it.
template <size_t N>
constexpr BSCEscapes escapes(const uint8_t (&pairs)[N][2]) {
    BSCEscapes table{};
    for (size_t i = 0; i < N; i++) {
        table.sent[pairs[i][0]] = pairs[i][1];
        table.meant[pairs[i][1]] = pairs[i][0];
    }
    return table;
}

// The plain variant doubles DLE; the two-byte variant also keeps XON and XOFF off the line.
constexpr uint8_t kDleEscape[][2] = {{BSCTokenizer::DLE, BSCTokenizer::DLE}};
constexpr uint8_t kFlowControlEscapes[][2] = {{BSCTokenizer::DLE, BSCTokenizer::DLE},
                                              {BSCTokenizer::DC1, BSCTokenizer::DC1_ESCAPE},
                                              {BSCTokenizer::DC3, BSCTokenizer::DC3_ESCAPE}};
constexpr BSCEscapes kPlainEscapes = escapes(kDleEscape);
constexpr BSCEscapes kA6Escapes = escapes(kFlowControlEscapes);

// One row per variant: checksum length, shift-and-XOR check, length byte, lone DLE stays, escapes, setup frame.
const BSCFraming kPlainFraming = {1, false, false, true, &kPlainEscapes, kSetupBytes, sizeof(kSetupBytes)};
const BSCFraming kA6Framing = {2, true, true, false, &kA6Escapes, kA6SetupBytes, sizeof(kA6SetupBytes)};

} // namespace

BSCTokenizer::BSCTokenizer() : BSCTokenizer(&kPlainFraming) {}

BSCTokenizer::BSCTokenizer(const BSCFraming* framing)
    : _framing(framing),
      _token(TT_PENDING),
      _message(nullptr),
      _buffer(new FMutableData()),
      _messageBuffer(new FMutableData()),
      _log(nullptr),
      _ack0(new FData(kAck0Bytes, sizeof(kAck0Bytes))),
      _ack1(new FData(kAck1Bytes, sizeof(kAck1Bytes))),
      _enq(new FData(kEnqBytes, sizeof(kEnqBytes))),
      _nak(new FData(kNakBytes, sizeof(kNakBytes))),
      _setupFrame(new FData(framing->setupBytes, framing->setupLength)),
      _scanned(0),
      _decoded(0),
      _check(0),
      _dleRun(0),
      _dleWaiting(false),
      _closingEtx(-1),
      _hunting(false),
      _huntDle(false),
      _huntSkip(0),
      _outOfNoise(false),
      _tokenOutOfNoise(false) {
    _messageBuffer->setCapacity(kMessageReserve);
}

BSCTokenizer::~BSCTokenizer() {
    FClear(_message);
    FClear(_buffer);
    FClear(_messageBuffer);
    FClear(_log);
    FClear(_ack0);
    FClear(_ack1);
    FClear(_enq);
    FClear(_nak);
    FClear(_setupFrame);
}

FString* BSCTokenizer::className() {
    return FString::stringWithCString("BSCTokenizer");
}

FString* BSCTokenizer::description() {
    return tokenizerDescription(tokenName(_token), _message, _buffer);
}

void BSCTokenizer::setLog(FLog* log) {
    FAssign(_log, log);
}

FData* BSCTokenizer::setupFrame() {
    return _setupFrame;
}

FData* BSCTokenizer::message() {
    return _message;
}

void BSCTokenizer::appendData(FData* data) {
    if (tracing(_log)) {
        _log->log("BSCTokenizer::appendData: BUFFER BEFORE: %s\n", spaced(_buffer));
        _log->log("BSCTokenizer::appendData: R: %s\n", FString::cString(data ? data->spacedDescription() : nullptr));
    }
    // Where a read begins or ends decides nothing: the scan and the hunt go on over the bytes in order.
    if (!data || data->length() == 0) return;
    _buffer->reserveBehind(data->length());
    _buffer->appendData(data);
}

uint32_t BSCTokenizer::bufferedLength() const {
    return _buffer->length();
}

bool BSCTokenizer::idle() const {
    return _buffer->length() == 0 && _scanned == 0 && !_hunting;
}

void BSCTokenizer::reset() {
    _token = TT_PENDING;
    FClear(_message);
    _buffer->setLength(0);
    _messageBuffer->setLength(0);
    forgetScan();
    _hunting = false;
    _huntDle = false;
    _huntSkip = 0;
    _outOfNoise = false;
    _tokenOutOfNoise = false;
}

FString* BSCTokenizer::tokenName(int32_t token) {
    static const char* const names[] = {"TT_EOF",  "TT_PENDING", "TT_MESSAGE", "TT_NAKMESSAGE", "TT_NAK",
                                        "TT_ENQ",  "TT_ACK0",    "TT_ACK1",    "TT_UNKNOWN"};
    if (token <= TT_EOF && token >= TT_UNKNOWN) return FString::stringWithCString(names[-token - 1]);
    return FString::stringWithCString("unknown token");
}

int32_t BSCTokenizer::getNextToken() {
    _token = TT_PENDING;
    if (_hunting) huntFrameStart();
    if (_buffer->length() == 0) {
        if (_log) _log->log("BSCTokenizer::getNextToken buffer is empty\n");
    } else {
        int32_t end = classifyFront();
        if (_token != TT_PENDING && _token != TT_EOF) {
            consume((uint32_t)end + 1);
            if (_token == TT_MESSAGE) takeMessage();
            // Noise lies in front of this token; behind an overlong frame the hunt that follows
            // makes the next one a token out of noise as well.
            _tokenOutOfNoise = _outOfNoise;
            _outOfNoise = _hunting;
        }
    }
    if (tracing(_log)) {
        _log->log("BSCTokenizer::getNextToken: Token: %s\n", tokenName(_token)->cString());
        if (_token == TT_MESSAGE) {
            _log->log("BSCTokenizer::getNextToken: MSG: %s\n----------------------\n",
                      _message ? _message->spacedDescription()->cString() : "NULL");
        }
    }
    return _token;
}

// Sets _token for the frame at the front and answers the position of its last byte. Bytes that
// start no frame are dropped first, so that a data frame behind them is still taken, in the same
// read or a later one.
int32_t BSCTokenizer::classifyFront() {
    for (;;) {
        uint32_t n = _buffer->length();
        if (_hunting || n == 0) return -1; // a hunt leaves at most a DLE whose STX is still to come
        const uint8_t* b = _buffer->bytes();
        if (b[0] == NAK) {
            _token = TT_NAK;
            return 0;
        }
        if (b[0] != DLE) {
            dropGarbage(false);
            continue;
        }
        if (n < 2) return -1;
        switch (b[1]) {
        case ENQ:
            _token = TT_ENQ;
            return 1;
        case ACK0_CHAR:
            _token = TT_ACK0;
            return 1;
        case ACK1_CHAR:
            _token = TT_ACK1;
            return 1;
        case STX: {
            // Scanned however short: a frame or control start in it must end it as soon as it has
            // come, whatever else arrives with it in the same read.
            int32_t end = scanFrame(2);
            if (end == kInterrupted) continue; // a control frame stands at the front now
            return end;
        }
        default:
            dropGarbage(true);
            break;
        }
    }
}

// One error line for bytes at the front that start no frame. A lone DLE in front of a frame costs
// only itself; anything else is dropped up to the next DLE STX (see huntFrameStart).
void BSCTokenizer::dropGarbage(bool atSecondPosition) {
    if (atSecondPosition) {
        logTo(errorLog,
              "(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at second position "
              "(not ACK1, ACK0, ENQ or STX):\n%s\n",
              spaced(_buffer));
    } else {
        logTo(errorLog,
              "(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at first position "
              "(not NAK and not DLE):\n%s\n",
              spaced(_buffer));
    }
    FClear(_message);
    _outOfNoise = true;
    uint8_t second = atSecondPosition ? _buffer->bytes()[1] : 0;
    if (atSecondPosition && (second == DLE || second == NAK)) {
        consume(1);
        return;
    }
    _hunting = true;
    _huntDle = false;
    _huntSkip = 0;
    huntFrameStart();
}

// Drops bytes up to the next frame start, an unpaired DLE followed by STX, ACK0, ACK1 or ENQ, where
// hunting ends. A control frame found so is taken, since the PBX's answers must not be lost to the
// noise before them, but it comes out of noise (tokenOutOfNoise): two noise bytes can pass for it,
// and the link takes it as a question, not as an answer. The bytes dropped may be a frame whose
// start was missed, read as a frame is: in
// its body DLE DLE is an escaped DLE whatever follows it ("10 10 31" is data, not ACK1), and the
// checksum bytes behind its DLE ETX are not escaped, so that a DLE among them pairs with nothing (a
// frame repeated right behind it is found). The hunt goes on across reads: an unpaired DLE at the
// very end stays, as the possible start of a frame whose STX is still to come, and is not counted
// twice.
void BSCTokenizer::huntFrameStart() {
    const uint8_t* b = _buffer->bytes();
    uint32_t n = _buffer->length();
    for (uint32_t i = _huntDle ? 1 : 0; i < n; i++) {
        if (_huntSkip > 0) {
            _huntSkip--;
        } else if (_huntDle && startsControl(b[i])) {
            _hunting = false;
            _huntDle = false;
            consume(i - 1);
            return;
        } else {
            if (_huntDle && b[i] == ETX) _huntSkip = _framing->checksumLength;
            _huntDle = b[i] == DLE && !_huntDle;
        }
    }
    consume(_huntDle ? n - 1 : n);
}

void BSCTokenizer::takeMessage() {
    // The decoded frame ends with DLE ETX and the checksum byte.
    uint32_t length = _messageBuffer->length();
    FClear(_message);
    _message = new FData(_messageBuffer->bytes(), length >= 3 ? length - 3 : 0);
}

void BSCTokenizer::consume(uint32_t count) {
    forgetScan();
    if (count == 0) return;
    uint32_t length = _buffer->length();
    if (count >= length) {
        _buffer->setLength(0);
        return;
    }
    memmove(_buffer->bytes(), _buffer->bytes() + count, length - count);
    _buffer->setLength(length - count);
}

void BSCTokenizer::forgetScan() {
    _scanned = 0;
    _decoded = 0;
    _check = 0;
    _dleRun = 0;
    _dleWaiting = false;
    _closingEtx = -1;
}

int32_t BSCTokenizer::scanFrame(uint32_t start) {
    // A frame start in the body drops the frame begun so far; the new frame begins at the DLE in
    // front. A control frame there is for the caller to classify.
    for (int32_t stop; (stop = scanBody(start)) >= 0;) {
        abandonFrame((uint32_t)stop - 1);
        if (_buffer->bytes()[1] != STX) {
            _token = TT_PENDING;
            return kInterrupted;
        }
    }
    const uint8_t* b = _buffer->bytes();
    uint32_t n = _buffer->length();
    if (_closingEtx < 0) {
        if (n >= kFrameLimit) return discardOverlongFrame();
        _token = TT_PENDING;
        return -1;
    }
    uint32_t last = (uint32_t)_closingEtx + _framing->checksumLength; // position of the last checksum byte
    if (last >= kFrameLimit) return discardOverlongFrame();
    if (last >= n) {
        _token = TT_PENDING;
        return _closingEtx + 1;
    }
    const uint8_t* received = b + _closingEtx + 1;
    _messageBuffer->setLength(_decoded);
    _messageBuffer->appendBytes(received, _framing->checksumLength);
    _token = checksumMatches(received) ? TT_MESSAGE : TT_NAKMESSAGE;
    return (int32_t)last;
}

// Examines the body bytes of the frame at the front not examined yet, up to the limit, and notes its
// closing ETX once found; answers the position of an STX that starts another frame, or -1.
int32_t BSCTokenizer::scanBody(uint32_t start) {
    const uint8_t* b = _buffer->bytes();
    uint32_t n = _buffer->length();
    if (_scanned < start) {
        // A new frame: nothing of it examined yet.
        forgetScan();
        _scanned = start;
    }
    // Bytes past the limit are never examined: a frame that reaches them is too long anyway.
    uint32_t reach = n < kFrameLimit ? n : kFrameLimit;
    if (_closingEtx >= 0 || _scanned >= reach) return -1;
    // A waiting DLE decodes to nothing, the byte behind it to two at most, any other byte to one:
    // one byte more than the bytes still to examine always suffices. While the frame is open,
    // _messageBuffer is a work area longer than the _decoded bytes in it, grown (and zeroed) only
    // now and then; it is cut to the decoded frame once the frame is complete.
    uint32_t needed = _decoded + (reach - _scanned) + 1;
    if (_messageBuffer->length() < needed) {
        _messageBuffer->reserveBehind(needed - _messageBuffer->length());
        _messageBuffer->setLength(_messageBuffer->capacity());
    }
    int32_t end = decodeBody(b, reach, _messageBuffer->bytes(), _decoded);
    if (end >= 0 && b[end] != ETX) return end;
    _closingEtx = end;
    return -1;
}

// A frame that has not ended within the limit is refused like one with a wrong checksum; its bytes
// as far as the limit go, and the rest of it is dropped while hunting for the next frame. The hunt
// takes over where the frame stands at the limit: the checksum bytes still to come are skipped, and
// a DLE left unpaired at the limit stays, as it may open the next frame.
int32_t BSCTokenizer::discardOverlongFrame() {
    uint32_t n = _buffer->length();
    uint32_t discarded = n < kFrameLimit ? n : kFrameLimit;
    logTo(errorLog, "(ASSERTION FAILED) BSCTokenizer::getNextToken: Data frame longer than %u bytes, discarded "
                    "(%u bytes buffered)\n", kFrameLimit, n);
    _hunting = true;
    _huntSkip = _closingEtx >= 0 ? (uint32_t)_closingEtx + 1 + _framing->checksumLength - discarded : 0;
    _huntDle = _closingEtx < 0 && (_dleRun & 1);
    _token = TT_NAKMESSAGE;
    return (int32_t)discarded - (_huntDle ? 2 : 1);
}

// An unpaired DLE followed by STX, ACK0, ACK1 or ENQ is never part of a body, where every DLE is
// doubled or escapes the byte behind it: the frame begun so far is noise, or a frame cut short, and
// gives way to the token that starts there. It goes without a token: the PBX repeats a frame that goes unacknowledged, and noise
// needs no answer; nor is it glued to the next frame under a checksum that may match by chance.
void BSCTokenizer::abandonFrame(uint32_t count) {
    logTo(errorLog,
          "(ASSERTION FAILED) BSCTokenizer::getNextToken: Data frame interrupted by the start of another, %u bytes "
          "dropped\n",
          count);
    consume(count);
    _outOfNoise = true;
}

// The kind of check register is fixed per variant: each kind gets a loop of its own, which keeps the
// choice out of the work on every byte.
int32_t BSCTokenizer::decodeBody(const uint8_t* b, uint32_t to, uint8_t* out, uint32_t& used) {
    return _framing->shiftXorCheck ? decodeWith<true>(b, to, out, used) : decodeWith<false>(b, to, out, used);
}

// One pass for both variants. A DLE waits for the byte behind it: with ETX it closes the frame,
// with an escape byte it stands for the byte escaped (a doubled DLE for one DLE). In front of any
// other byte the plain variant keeps it in the body, while the two-byte variant drops it and lets
// it wait on. The check register goes over every byte examined, as received.
template <bool shiftXor>
int32_t BSCTokenizer::decodeWith(const uint8_t* b, uint32_t to, uint8_t* out, uint32_t& used) {
    int32_t end = -1;
    uint32_t check = _check;
    uint32_t run = _dleRun;     // DLE bytes in a row
    bool waiting = _dleWaiting; // a DLE waits for its partner
    uint32_t i = _scanned;
    for (; i < to && end == -1; i++) {
        uint8_t c = b[i];
        check = checkStep(shiftXor, check, c);
        if ((run & 1) && startsControl(c)) {
            end = (int32_t)i; // another frame starts at the DLE in front
            continue;
        }
        run = c == DLE ? run + 1 : 0;
        uint8_t meant;
        if (!waiting) {
            if (c == DLE) waiting = true;
            else out[used++] = c;
        } else if (c == ETX) {
            end = (int32_t)i; // the closing DLE ETX
            out[used++] = DLE;
            out[used++] = ETX;
            waiting = false;
        } else if ((meant = _framing->escapes->meant[c]) != 0) {
            out[used++] = meant;
            waiting = false;
        } else if (_framing->loneDleStays) {
            out[used++] = DLE;
            out[used++] = c;
            waiting = false;
        } else {
            out[used++] = c; // the DLE in front is dropped and still waits for its partner
        }
    }
    _scanned = i;
    _check = check;
    _dleRun = run;
    _dleWaiting = waiting;
    return end;
}

uint32_t BSCTokenizer::checkOver(uint32_t check, const uint8_t* bytes, uint32_t count) const {
    // A loop of its own for each kind: the sum runs many bytes at a time.
    if (_framing->shiftXorCheck) {
        for (uint32_t i = 0; i < count; i++) check = checkStep(true, check, bytes[i]);
    } else {
        for (uint32_t i = 0; i < count; i++) check = checkStep(false, check, bytes[i]);
    }
    return check;
}

void BSCTokenizer::checksumBytes(uint32_t check, uint8_t* out) const {
    out[0] = (uint8_t)check;
}

// The checksum covers every byte from behind DLE STX up to and including the closing ETX, as received.
bool BSCTokenizer::checksumMatches(const uint8_t* received) {
    uint8_t computed[2];
    checksumBytes(_check, computed);
    if (memcmp(received, computed, _framing->checksumLength) == 0) return true;
    logWrongChecksum(computed, received);
    return false;
}

void BSCTokenizer::logWrongChecksum(const uint8_t* computed, const uint8_t* received) {
    logTo(errorLog,
          "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
          "Calculated:%.2x\nTransmitted: %.2x\nMessage extracted: %s\nBuffer: %s\n",
          computed[0], received[0], spaced(_messageBuffer), spaced(_buffer));
}

FData* BSCTokenizer::frameMessage(FData* data) {
    const uint8_t* payload = data ? data->bytes() : nullptr;
    uint32_t length = data ? data->length() : 0;
    const uint8_t* escapeOf = _framing->escapes->sent;
    // The body: the length byte where the variant has one, then the payload.
    uint32_t header = _framing->lengthByte ? 1 : 0;
    uint8_t lengthByte = (uint8_t)(length & 0xff);
    uint32_t escaped = header && escapeOf[lengthByte] ? 1 : 0;
    for (uint32_t i = 0; i < length; i++) {
        if (escapeOf[payload[i]]) escaped++;
    }
    // Exact size up front: DLE STX, the body with its escapes, DLE ETX, the checksum.
    uint32_t size = 2 + header + length + escaped + 2 + _framing->checksumLength;
    FMutableData* frame = new FMutableData();
    frame->autorelease();
    frame->setCapacity(size);
    frame->setLength(size);
    uint8_t* out = frame->bytes();
    uint32_t p = 0;
    auto put = [&](uint8_t c) {
        if (escapeOf[c]) {
            out[p++] = DLE;
            out[p++] = escapeOf[c];
        } else {
            out[p++] = c;
        }
    };
    out[p++] = DLE;
    out[p++] = STX;
    if (header) put(lengthByte);
    for (uint32_t i = 0; i < length; i++) put(payload[i]);
    out[p++] = DLE;
    out[p++] = ETX;
    // The checksum covers everything between DLE STX and itself, as sent.
    checksumBytes(checkOver(0, out + 2, p - 2), out + p);
    return frame;
}

A6BSCTokenizer::A6BSCTokenizer() : BSCTokenizer(&kA6Framing) {}

FString* A6BSCTokenizer::className() {
    return FString::stringWithCString("A6BSCTokenizer");
}

void A6BSCTokenizer::takeMessage() {
    // The decoded frame ends with DLE ETX and the two checksum bytes; the body starts with the
    // length byte, which is not compared with the payload.
    uint32_t length = _messageBuffer->length();
    uint32_t body = length >= 4 ? length - 4 : 0;
    FClear(_message);
    if (body == 0) {
        logTo(errorLog, "Got setup message from V24 (<10 02 10 03 46 00 >) (tokenMessage : %s)\n",
              spaced(_messageBuffer));
        _message = new FData();
    } else {
        _message = new FData(_messageBuffer->bytes() + 1, body - 1);
    }
}

void A6BSCTokenizer::checksumBytes(uint32_t check, uint8_t* out) const {
    out[0] = avoidFlowControl((uint8_t)(check & 0xff));
    out[1] = avoidFlowControl((uint8_t)((check >> 8) & 0xff));
}

void A6BSCTokenizer::logWrongChecksum(const uint8_t* computed, const uint8_t* received) {
    logTo(errorLog,
          "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
          "Calculated:%.2x (low) %.2x (high)\nTransmitted: %.2x (low) %.2x (high)\nMessage extracted: "
          "%s\nBuffer: %s\n",
          computed[0], computed[1], received[0], received[1], spaced(_messageBuffer), spaced(_buffer));
}

uint32_t A6BSCTokenizer::checksum(FData* data) {
    return data ? checkOver(0, data->bytes(), data->length()) : 0;
}
