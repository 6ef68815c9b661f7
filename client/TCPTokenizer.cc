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
      _log(nullptr) {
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
    _buffer->appendData(data);
}

void TCPTokenizer::reset() {
    _token = TT_PENDING;
    FClear(_message);
    _buffer->setLength(0);
    _messageBuffer->setLength(0);
}

FString* TCPTokenizer::tokenName(int32_t token) {
    static const char* const names[] = {"TT_EOF", "TT_PENDING", "TT_MESSAGE", "TT_NAKMESSAGE", "TT_UNKNOWN"};
    if (token >= TT_EOF && token <= TT_UNKNOWN) return FString::stringWithCString(names[token - TT_EOF]);
    return FString::stringWithCString("unknown token");
}

int32_t TCPTokenizer::getNextToken() {
    _messageBuffer->setLength(0);
    _token = TT_PENDING;
    uint32_t n = _buffer->length();
    const uint8_t* b = _buffer->bytes();
    uint32_t frameLength = 0;   // whole frame, header included
    uint32_t messageOffset = 0; // where the handed-on bytes start
    bool valid = false;
    if (n >= 2) {
        if (b[0] == LAN_FRAME) {
            // Only byte 2 counts: the high length bits in byte 1 are not consulted on this path.
            if (n >= 3) {
                frameLength = 3 + (uint32_t)b[2];
                valid = true;
            }
        } else if (b[0] == RAW_FRAME) {
            frameLength = 2 + (uint32_t)b[1];
            messageOffset = 2;
            valid = true;
        } else {
            logTo(errorLog,
                  "(ASSERTION FAILED) TCPTokenizer::getNextToken: buffer does not contain valid characther at "
                  "first position:\n%s\n",
                  spaced(_buffer));
            reset();
        }
    }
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
