#include "pbx/BSCTokenizer.h"

#include <cstring>

#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "foundation/FTokenizerDescription.h"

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

} // namespace

BSCTokenizer::BSCTokenizer()
    : _token(TT_PENDING),
      _message(nullptr),
      _buffer(new FMutableData()),
      _messageBuffer(new FMutableData()),
      _log(nullptr),
      _ack0(new FData(kAck0Bytes, sizeof(kAck0Bytes))),
      _ack1(new FData(kAck1Bytes, sizeof(kAck1Bytes))),
      _enq(new FData(kEnqBytes, sizeof(kEnqBytes))),
      _nak(new FData(kNakBytes, sizeof(kNakBytes))),
      _setupFrame(new FData(kSetupBytes, sizeof(kSetupBytes))),
      _checksumLength(1),
      _scanned(0),
      _decoded(0),
      _check(0),
      _dleRun(0),
      _dlePending(0),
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
    return nextToken();
}

int32_t BSCTokenizer::nextToken() {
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
            if (_huntDle && b[i] == ETX) _huntSkip = _checksumLength;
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
    _dlePending = 0;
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
    uint32_t last = (uint32_t)_closingEtx + _checksumLength; // position of the last checksum byte
    if (last >= kFrameLimit) return discardOverlongFrame();
    if (last >= n) {
        _token = TT_PENDING;
        return _closingEtx + 1;
    }
    const uint8_t* received = b + _closingEtx + 1;
    _messageBuffer->setLength(_decoded);
    _messageBuffer->appendBytes(received, _checksumLength);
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
    // Every byte decodes to at most one byte and the closing ETX to two. While the frame is open,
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
    _huntSkip = _closingEtx >= 0 ? (uint32_t)_closingEtx + 1 + _checksumLength - discarded : 0;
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

int32_t BSCTokenizer::decodeBody(const uint8_t* b, uint32_t to, uint8_t* out, uint32_t& used) {
    int32_t end = -1;
    uint32_t sum = _check;
    uint32_t run = _dleRun; // DLE bytes seen in a row
    uint32_t i = _scanned;
    for (; i < to && end == -1; i++) {
        uint8_t c = b[i];
        sum += c;
        if (c == ETX) {
            if (run & 1) end = (int32_t)i; // an unpaired DLE in front: the closing DLE ETX
            out[used++] = c;
            run = 0;
        } else if (c == DLE) {
            // Of each doubled DLE the first stays in the body and the second is dropped.
            if (++run & 1) out[used++] = c;
        } else if ((run & 1) && startsControl(c)) {
            end = (int32_t)i; // another frame starts at the DLE in front
        } else {
            out[used++] = c; // a lone DLE in front of it stays
            run = 0;
        }
    }
    _scanned = i;
    _check = sum;
    _dleRun = run;
    return end;
}

bool BSCTokenizer::checksumMatches(const uint8_t* received) {
    // The sum covers every byte from behind DLE STX up to and including the closing ETX, as received.
    uint32_t sum = _check & 0xff;
    if (received[0] == sum) return true;
    logTo(errorLog,
          "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
          "Calculated:%.2x\nTransmitted: %.2x\nMessage extracted: %s\nBuffer: %s\n",
          sum, received[0], spaced(_messageBuffer), spaced(_buffer));
    return false;
}

FData* BSCTokenizer::frameMessage(FData* data) {
    const uint8_t* payload = data ? data->bytes() : nullptr;
    uint32_t length = data ? data->length() : 0;
    uint32_t escaped = length;
    for (uint32_t i = 0; i < length; i++) {
        if (payload[i] == DLE) escaped++;
    }
    // Exact size up front: DLE STX, the body, DLE ETX, the checksum.
    uint32_t size = 2 + escaped + 2 + 1;
    FMutableData* frame = new FMutableData();
    frame->autorelease();
    frame->setCapacity(size);
    frame->setLength(size);
    uint8_t* out = frame->bytes();
    uint32_t p = 0;
    uint32_t sum = DLE + ETX;
    out[p++] = DLE;
    out[p++] = STX;
    for (uint32_t i = 0; i < length; i++) {
        uint8_t c = payload[i];
        if (c == DLE) {
            out[p++] = DLE;
            sum += DLE;
        }
        out[p++] = c;
        sum += c;
    }
    out[p++] = DLE;
    out[p++] = ETX;
    out[p++] = (uint8_t)sum;
    return frame;
}

A6BSCTokenizer::A6BSCTokenizer() : BSCTokenizer() {
    _checksumLength = 2;
    FClear(_setupFrame);
    _setupFrame = new FData(kA6SetupBytes, sizeof(kA6SetupBytes));
}

FString* A6BSCTokenizer::className() {
    return FString::stringWithCString("A6BSCTokenizer");
}

int32_t A6BSCTokenizer::getNextToken() {
    return nextToken();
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

int32_t A6BSCTokenizer::decodeBody(const uint8_t* b, uint32_t to, uint8_t* out, uint32_t& used) {
    int32_t end = -1;
    uint32_t r = _check;
    uint32_t run = _dleRun;         // DLE bytes in a row
    uint32_t pending = _dlePending; // DLE bytes waiting for their partner
    uint32_t i = _scanned;
    for (; i < to && end == -1; i++) {
        uint8_t c = b[i];
        r = (r ^ c) << 1;
        if ((run & 1) && startsControl(c)) {
            end = (int32_t)i; // another frame starts at the DLE in front
            break;
        }
        run = c == DLE ? run + 1 : 0;
        switch (c) {
        case DLE:
            pending++;
            break;
        case DC1_ESCAPE:
            if (pending == 1) {
                out[used++] = DC1;
                pending = 0;
            } else {
                out[used++] = c;
            }
            break;
        case DC3_ESCAPE:
            if (pending == 1) {
                out[used++] = DC3;
                pending = 0;
            } else {
                out[used++] = c;
            }
            break;
        case ETX:
            if (pending == 1) {
                end = (int32_t)i;
                pending = 0;
                out[used++] = DLE;
                out[used++] = ETX;
            } else {
                out[used++] = c;
            }
            break;
        default:
            // A DLE in front of an ordinary byte is dropped and still waits for its partner.
            out[used++] = c;
            break;
        }
        if (pending == 2) {
            out[used++] = DLE;
            pending = 0;
        }
    }
    _scanned = i;
    _check = r;
    _dleRun = run;
    _dlePending = pending;
    return end;
}

bool A6BSCTokenizer::checksumMatches(const uint8_t* received) {
    uint8_t low = received[0];
    uint8_t high = received[1];
    uint8_t computedLow = avoidFlowControl((uint8_t)(_check & 0xff));
    uint8_t computedHigh = avoidFlowControl((uint8_t)((_check >> 8) & 0xff));
    if (low == computedLow && high == computedHigh) return true;
    logTo(errorLog,
          "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
          "Calculated:%.2x (low) %.2x (high)\nTransmitted: %.2x (low) %.2x (high)\nMessage extracted: "
          "%s\nBuffer: %s\n",
          computedLow, computedHigh, low, high, spaced(_messageBuffer), spaced(_buffer));
    return false;
}

uint32_t A6BSCTokenizer::checksum(FData* data) {
    if (!data) return 0;
    uint32_t r = 0;
    const uint8_t* bytes = data->bytes();
    for (uint32_t i = 0; i < data->length(); i++) r = (r ^ bytes[i]) << 1;
    return r;
}

FData* A6BSCTokenizer::frameMessage(FData* data) {
    const uint8_t* payload = data ? data->bytes() : nullptr;
    uint32_t length = data ? data->length() : 0;
    uint8_t lengthByte = (uint8_t)(length & 0xff);
    auto escapes = [](uint8_t c) { return c == DLE || c == DC1 || c == DC3; };
    uint32_t escaped = 1 + length + (escapes(lengthByte) ? 1 : 0);
    for (uint32_t i = 0; i < length; i++) {
        if (escapes(payload[i])) escaped++;
    }
    // Exact size up front: DLE STX, the escaped length byte and payload, DLE ETX, two checksum bytes.
    uint32_t size = 2 + escaped + 2 + 2;
    FMutableData* frame = new FMutableData();
    frame->autorelease();
    frame->setCapacity(size);
    frame->setLength(size);
    uint8_t* out = frame->bytes();
    uint32_t p = 0;
    out[p++] = DLE;
    out[p++] = STX;
    for (uint32_t i = 0; i <= length; i++) {
        uint8_t c = i == 0 ? lengthByte : payload[i - 1];
        switch (c) {
        case DLE:
            out[p++] = DLE;
            out[p++] = DLE;
            break;
        case DC1:
            out[p++] = DLE;
            out[p++] = DC1_ESCAPE;
            break;
        case DC3:
            out[p++] = DLE;
            out[p++] = DC3_ESCAPE;
            break;
        default:
            out[p++] = c;
            break;
        }
    }
    out[p++] = DLE;
    out[p++] = ETX;
    // The check register covers everything between DLE STX and the checksum, as sent.
    uint32_t r = 0;
    for (uint32_t i = 2; i < p; i++) r = (r ^ out[i]) << 1;
    out[p++] = avoidFlowControl((uint8_t)(r & 0xff));
    out[p++] = avoidFlowControl((uint8_t)((r >> 8) & 0xff));
    return frame;
}
