// The stream framing of the CSTA client's TCP connection.
#pragma once

#include <cstdint>

#include "relay/StreamTokenizer.h"

class FData;
class FMutableData;
class FLog;

// Cuts the client's byte stream into messages: LAN frames whole, raw frames without their header.
class TCPTokenizer : public StreamTokenizer {
public:
    // Tokens of the TCP side; the serial tokenizer has its own values under the same names.
    enum Token : int32_t {
        TT_EOF = 12,        // never produced
        TT_PENDING = 13,    // no complete frame buffered
        TT_MESSAGE = 14,    // a frame was cut; message() holds it
        TT_NAKMESSAGE = 15, // never produced
        TT_UNKNOWN = 16,    // invalid first byte; never leaves getNextToken
    };

    // First bytes of the two frame kinds, and the flag in byte 1 of a LAN frame.
    enum : uint8_t {
        LAN_FRAME = 0x26, // a layer-5 LAN message: 3 + its payload length bytes, handed on whole
        RAW_FRAME = 0x00, // 0x00, a length byte L, then L bytes, handed on without the header
        LAN_FLAG = 0x80,  // byte 1 of a LAN frame: bits 0-6 are then bits 8-14 of the payload length
    };

    // Longest LAN payload taken: what the PBX receives in at most 128 fragments of 247 bytes. A
    // longer frame is skipped with an errorLog line.
    static const uint32_t kMaxPayload = 31616;

    TCPTokenizer();
    ~TCPTokenizer() override;

    FString* className() override;
    FString* description() override; // "Token: ...\nMessage List: ...\nBuffer: ...\n"

    virtual void setLog(FLog* log);        // trace channel, retained; may be null
    void appendData(FData* data) override; // received bytes go to the end of the buffer; dropped once out of step
    int32_t getNextToken() override;       // TT_MESSAGE for a complete frame at the front, else TT_PENDING
    virtual FData* message();              // borrowed; the last message cut, or null
    virtual void reset();                  // drops everything buffered
    bool outOfStep() const { return _outOfStep; } // bytes that start no frame came: nothing more is taken
    FString* tokenName(int32_t token) override;

private:
    static uint32_t lanPayloadLength(const uint8_t* b);
    void skipRefusedBytes();

    int32_t _token;               // token of the last getNextToken; TT_PENDING after construction and reset
    FData* _message;              // the last message cut from the stream; owned, or null
    FMutableData* _buffer;        // bytes received and not yet cut; owned
    FMutableData* _messageBuffer; // the message being cut; owned, 250 bytes reserved
    FLog* _log;                   // trace channel; retained, or null
    uint32_t _skip;               // bytes of a refused frame still to drop as they arrive
    bool _outOfStep;              // after an invalid first byte: every byte is dropped until reset
};
