// The frame codec of the BSC-style link protocol on the serial line to the PBX.
#pragma once

#include <cstdint>

#include "relay/StreamTokenizer.h"

class FData;
class FMutableData;
class FLog;
struct BSCFraming;

// Cuts received serial bytes into tokens and frames payloads; one-byte additive checksum, DLE doubled.
class BSCTokenizer : public StreamTokenizer {
public:
    // Tokens of the serial line; the TCP tokenizer has its own values under the same names.
    enum Token : int32_t {
        TT_EOF = -1,        // never produced
        TT_PENDING = -2,    // no complete frame buffered (also after garbage was thrown away)
        TT_MESSAGE = -3,    // a data frame with a correct checksum; message() holds its payload
        TT_NAKMESSAGE = -4, // a complete data frame with a wrong checksum, consumed
        TT_NAK = -5,        // a NAK was consumed
        TT_ENQ = -6,        // an ENQ was consumed
        TT_ACK0 = -7,       // an ACK0 was consumed
        TT_ACK1 = -8,       // an ACK1 was consumed
        TT_UNKNOWN = -9,    // invalid bytes at the front; never leaves getNextToken
    };

    BSCTokenizer();
    ~BSCTokenizer() override;

    FString* className() override;
    FString* description() override; // "Token: ...\nMessage List: ...\nBuffer: ...\n"

    // Decodes the data frame whose body starts at `start` (always 2, behind DLE STX); sets _token and
    // answers the position of the frame's last byte (checksum, or the last byte discarded of an
    // overlong frame), or -1 / the position of the checksum still missing. The scan goes on between
    // calls from where it stopped, so that every byte of a frame is examined once. A frame start in
    // the body (an unpaired DLE and STX, ACK0, ACK1 or ENQ) drops the frame begun so far; the scan
    // begins anew at a data frame, and answers kInterrupted before a control frame.
    virtual int32_t scanFrame(uint32_t start);
    static const int32_t kInterrupted = -2; // scanFrame: the frame gave way to a control frame at the front
    void appendData(FData* data) override;    // received bytes go to the end of the buffer
    int32_t getNextToken() override;          // classifies and consumes the frame at the front
    virtual FData* message();                 // borrowed; payload of the last TT_MESSAGE, or null
    virtual FData* frameMessage(FData* data); // autoreleased data frame for a payload
    FString* tokenName(int32_t token) override;
    virtual void reset();                     // forgets everything received
    virtual void setLog(FLog* log);           // trace channel, retained; may be null
    virtual FData* setupFrame();              // borrowed; sent when the line is opened

    // True when the bytes received so far end on a token boundary: nothing is buffered, no frame is
    // being scanned and no hunt for the next frame is under way, so that the next byte is read as
    // the first of a frame. As the tokens never depend on how the bytes were cut into reads, a sender
    // that runs a tokenizer of its own over exactly the bytes it writes learns from it whether the
    // receiver takes its next frame from the first byte, or is still inside garbage or a frame.
    bool idle() const;
    // True when the token just returned came right behind bytes dropped as noise (garbage, a hunt,
    // an overlong or interrupted frame). Two noise bytes can pass for a control frame: such an
    // ACK0, ACK1, ENQ or NAK may be noise itself.
    bool tokenOutOfNoise() const { return _tokenOutOfNoise; }

    // The control frames the link answers the PBX with; borrowed.
    FData* ack0() const { return _ack0; }
    FData* ack1() const { return _ack1; }
    FData* enq() const { return _enq; }
    FData* nak() const { return _nak; }

    // Longest data frame taken, DLE STX to the last checksum byte. A whole V.24 message (250 bytes,
    // and the length byte of the two-byte variant) with every byte escaped, framed, needs 508; an
    // unfinished frame that grows past this is discarded as a bad frame.
    static constexpr uint32_t kFrameLimit = 1024;
    uint32_t bufferedLength() const; // received bytes not yet consumed; at most kFrameLimit at TT_PENDING

    // Bytes of the line procedure.
    enum : uint8_t {
        STX = 0x02,
        ETX = 0x03,
        ENQ = 0x05,
        DLE = 0x10,
        DC1 = 0x11, // XON
        DC3 = 0x13, // XOFF
        NAK = 0x15,
        ACK0_CHAR = 0x30,
        ACK1_CHAR = 0x31,
        DC1_ESCAPE = 0x41, // 'A': DC1 in a two-byte-checksum body, behind a DLE
        DC3_ESCAPE = 0x43, // 'C': DC3 in a two-byte-checksum body, behind a DLE
    };

protected:
    // For a variant: its row of the framing table (checksum length, escapes, length byte, setup frame).
    explicit BSCTokenizer(const BSCFraming* framing);
    // The check register after the bytes, from `check`: their sum, or the two-byte variant's shift and XOR.
    uint32_t checkOver(uint32_t check, const uint8_t* bytes, uint32_t count) const;
    // The checksum bytes that stand behind DLE ETX for a check register; the plain variant's one byte.
    virtual void checksumBytes(uint32_t check, uint8_t* out) const;
    // The error line for a frame whose checksum bytes (as received) differ from those computed.
    virtual void logWrongChecksum(const uint8_t* computed, const uint8_t* received);
    // Builds _message from _messageBuffer after a TT_MESSAGE; the trailer layout differs per variant.
    virtual void takeMessage();
    // Drops the first `count` bytes of _buffer, keeping the rest in order; a scan starts afresh.
    void consume(uint32_t count);

    const BSCFraming* _framing;   // the variant's framing: checksum length, escapes, length byte, setup frame
    int32_t _token;               // token of the last getNextToken; TT_PENDING after construction and reset
    FData* _message;              // payload of the last TT_MESSAGE; owned, or null
    FMutableData* _buffer;        // received bytes not yet consumed; owned
    FMutableData* _messageBuffer; // work area of the frame being scanned; the decoded frame once complete; owned
    FLog* _log;                   // trace channel; retained, or null
    FData* _ack0;                 // 10 30
    FData* _ack1;                 // 10 31
    FData* _enq;                  // 10 05
    FData* _nak;                  // 15
    FData* _setupFrame;           // the variant's setup frame; owned
    uint32_t _scanned;            // bytes of the frame at the front examined so far; 0: no scan under way
    uint32_t _decoded;            // bytes of _messageBuffer that hold the frame decoded so far
    uint32_t _check;              // check register of the examined bytes: sum or shift-and-XOR register
    uint32_t _dleRun;             // DLE bytes in a row just before the scan position
    bool _dleWaiting;             // a DLE at the scan position still waits for the byte it pairs with
    int32_t _closingEtx;          // position of the frame's closing ETX once found; -1 before
    bool _hunting;                // after garbage or an overlong frame: bytes are dropped up to a frame start
    bool _huntDle;                // while hunting: the bytes examined end in an unpaired DLE, kept at the front
    uint32_t _huntSkip;           // while hunting: checksum bytes still to come behind a DLE ETX
    bool _outOfNoise;             // bytes were dropped as noise since the last token
    bool _tokenOutOfNoise;        // the last token came right behind bytes dropped as noise

private:
    // Decodes bytes[_scanned] up to bytes[to - 1] into out[used...], carrying _check, _dleRun and
    // _dleWaiting on (`used` counts the decoded bytes). Stops behind the closing ETX, or at an STX,
    // ACK0, ACK1 or ENQ behind an unpaired DLE (the start of another token, which no body holds), and
    // answers its position; -1 when neither has come yet.
    int32_t decodeBody(const uint8_t* bytes, uint32_t to, uint8_t* out, uint32_t& used);
    template <bool shiftXor> // the variant's kind of check register
    int32_t decodeWith(const uint8_t* bytes, uint32_t to, uint8_t* out, uint32_t& used);
    // Compares the received checksum bytes with those of _check; writes the error line when they differ.
    bool checksumMatches(const uint8_t* received);
    int32_t classifyFront();
    void dropGarbage(bool atSecondPosition);
    void huntFrameStart();
    int32_t scanBody(uint32_t start);
    int32_t discardOverlongFrame();
    void abandonFrame(uint32_t count);
    void forgetScan();
};

// The variant with a length byte, XON/XOFF escapes and a two-byte shift-and-XOR checksum.
class A6BSCTokenizer : public BSCTokenizer {
public:
    A6BSCTokenizer();

    FString* className() override;
    // Check register over the bytes: R = (R ^ b) << 1 for every byte; 0 for null.
    virtual uint32_t checksum(FData* data);

protected:
    void checksumBytes(uint32_t check, uint8_t* out) const override; // low byte first, never XON or XOFF
    void logWrongChecksum(const uint8_t* computed, const uint8_t* received) override;
    void takeMessage() override;
};
