#include "client/TCPTokenizer.h"

#include <cstring>

#include "config/FLog.h"
#include "foundation/FData.h"
#include "foundation/FString.h"
#include "foundation/FTokenizerDescription.h"

namespace {

const uint32_t kMessageReserve = 250; // a LAN frame of a V.24-sized message fits without growing

inline const char* spaced(FData* data) {
    return data ? data->spacedDescription()->cString() : "EMPTY";
}

} // namespace

TCPTokenizer::TCPTokenizer()
    : _token(TT_PENDING), _message(nullptr), _buffer(new FMutableData()), _messageBuffer(new FMutableData()),
      _log(nullptr), _skip(0), _outOfStep(false) {
    _messageBuffer->setCapacity(kMessageReserve);
}

TCPTokenizer::~TCPTokenizer() {
    FClear(_message);
    FClear(_log);
    FClear(_buffer);
    FClear(_messageBuffer);
}

FString* TCPTokenizer::className() {
    return FString::stringWithCString("TCPTokenizer");
}

FString* TCPTokenizer::description() {
    return tokenizerDescription(tokenName(_token), _message, _buffer);
}

void TCPTokenizer::setLog(FLog* log) {
    FAssign(_log, log);
}

FData* TCPTokenizer::message() {
    return _message;
}

void TCPTokenizer::appendData(FData* data) {
    if (logEnabled(_log)) {
        _log->log("TCPTokenizer::appendData: BUFFER BEFORE: %s\n", spaced(_buffer));
        _log->log("TCPTokenizer:::appendData R: %s\n", FString::cString(data ? data->spacedDescription() : nullptr));
    }
    if (_outOfStep) return;
    // A long message arrives in many reads: the buffer grows in steps, not by every read.
    if (data) _buffer->reserveBehind(data->length());
    _buffer->appendData(data);
}

void TCPTokenizer::reset() {
    _token = TT_PENDING;
    _skip = 0;
    _outOfStep = false;
    FClear(_message);
    _buffer->setLength(0);
    _messageBuffer->setLength(0);
}

FString* TCPTokenizer::tokenName(int32_t token) {
    static const char* const names[] = {"TT_EOF", "TT_PENDING", "TT_MESSAGE", "TT_NAKMESSAGE", "TT_UNKNOWN"};
    if (token >= TT_EOF && token <= TT_UNKNOWN) return FString::stringWithCString(names[token - TT_EOF]);
    return FString::stringWithCString("unknown token");
}

// Payload length of the LAN frame at b (3 bytes present): 15 bits when byte 1 carries the LAN flag;
// byte 2 alone otherwise, as peers that leave the flag out have always been read.
uint32_t TCPTokenizer::lanPayloadLength(const uint8_t* b) {
    if (b[1] & LAN_FLAG) return ((uint32_t)(b[1] & 0x7F) << 8) | b[2];
    return b[2];
}

// Drops the front of the buffer that still belongs to a refused frame.
void TCPTokenizer::skipRefusedBytes() {
    uint32_t n = _buffer->length();
    uint32_t count = _skip < n ? _skip : n;
    if (count == 0) return;
    memmove(_buffer->bytes(), _buffer->bytes() + count, n - count);
    _buffer->setLength(n - count);
    _skip -= count;
}

int32_t TCPTokenizer::getNextToken() {
    _messageBuffer->setLength(0);
    _token = TT_PENDING;
    uint32_t frameLength = 0;   // whole frame, header included
    uint32_t messageOffset = 0; // where the handed-on bytes start
    bool valid = false;
    for (;;) {
        skipRefusedBytes();
        uint32_t n = _buffer->length();
        const uint8_t* b = _buffer->bytes();
        if (n < 2) break;
        if (b[0] == LAN_FRAME) {
            if (n < 3) break;
            uint32_t length = lanPayloadLength(b);
            if (length > kMaxPayload) {
                // More than the PBX can take in fragments: the frame is dropped as it arrives, so that
                // it is never held whole and none of its bytes is read as a frame of its own.
                logTo(errorLog,
                      "(ASSERTION FAILED) TCPTokenizer::getNextToken: LAN message of %u bytes is longer than %u; "
                      "skipping it\n",
                      length, kMaxPayload);
                _skip = 3 + length;
                continue;
            }
            frameLength = 3 + length;
            valid = true;
        } else if (b[0] == RAW_FRAME) {
            frameLength = 2 + (uint32_t)b[1];
            messageOffset = 2;
            valid = true;
        } else {
            // TCP loses nothing: the client's framing itself is broken, and no byte marks where its next
            // frame begins. Whatever comes from it is dropped until the next client, so that no guess,
            // nor the place where a read happens to begin, hands the PBX bytes that are no message.
            logTo(errorLog,
                  "(ASSERTION FAILED) TCPTokenizer::getNextToken: buffer does not contain valid characther at "
                  "first position:\n%s\n",
                  spaced(_buffer));
            reset();
            _outOfStep = true;
        }
        break;
    }
    uint32_t n = _buffer->length();
    const uint8_t* b = _buffer->bytes();
    if (valid && frameLength <= n) {
        _token = TT_MESSAGE;
        _messageBuffer->appendBytes(b + messageOffset, frameLength - messageOffset);
        // The rest stays in order at the front; the buffer keeps its storage for the next reads.
        memmove(_buffer->bytes(), b + frameLength, n - frameLength);
        _buffer->setLength(n - frameLength);
        FClear(_message);
        _message = new FData(_messageBuffer);
    }
    if (logEnabled(_log)) {
        _log->log("TCPTokenizer::getNextToken: Token: %s\n", tokenName(_token)->cString());
        if (_token == TT_MESSAGE) {
            _log->log("TCPTokenizer::getNextToken: MSG: %s\n----------------------\n",
                      _message ? _message->spacedDescription()->cString() : "NULL");
        }
    }
    return _token;
}
