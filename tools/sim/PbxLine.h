// The PBX end of the daemon's serial line, simulated on a pseudo-terminal.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tools/sim/Bytes.h"

class BSCTokenizer;

namespace quorvelsim {

// Plays the PBX on the master side of a pseudo-terminal whose slave the daemon opens as its
// "serialDevice". Frames are built and cut by the daemon's own line codec (BSCTokenizer or
// A6BSCTokenizer), so the simulation never carries a second idea of the framing.
//
//   PbxLine line;
//   line.open(dir + "/ttyPBX");               // the daemon is configured with this path
//   PbxLine::Frame frame;
//   line.readFrame(frame, 5);                 // the setup frame; ACK0 went back automatically
//   line.sendData(v24Message(pattern(10)));   // a message for the client
//
// Automatic answers, applied as soon as the bytes are read (each can be switched off, so that a
// test can withhold or replace it):
//   - a correct data frame is acknowledged at once, ACK0 and ACK1 alternating from ACK0; an empty
//     data frame (the daemon's setup frame) first starts a new link session: both alternations
//     (the acknowledgements sent and those expected) begin again from ACK0;
//   - a data frame with a wrong checksum is answered with NAK;
//   - an ENQ is answered by repeating the last acknowledgement sent (ACK1 when none was sent);
//   - a NAK, or a wrong acknowledgement, makes the line resend the data frame still in flight.
// With an answer function set, every correct non-empty data frame is handed to it; the payloads
// it returns go back one frame at a time, each after the previous one was acknowledged.
//
// Single-threaded. It creates autoreleased framework objects: a long-running user drains the
// autorelease pool between exchanges. Descriptors are close-on-exec, so a daemon started by the
// same process never inherits the PBX's end of the line.
class PbxLine {
public:
    // The two frame variants of the line ("linkedPbx" "varno720", or anything else).
    enum Variant {
        ONE_BYTE_SUM, // BSCTokenizer: one-byte additive checksum
        TWO_BYTE_SUM, // A6BSCTokenizer: length byte, XON/XOFF escapes, two-byte checksum
    };

    // What the daemon sent, one frame at a time.
    enum FrameKind { DATA, BAD_CHECKSUM, ACK0, ACK1, ENQ, NAK };

    // One frame read from the line.
    struct Frame {
        FrameKind kind; // what it was
        Bytes payload;  // the decoded payload of a DATA frame; empty otherwise
    };

    // Answers one request payload with the payloads to send back, in order.
    using Answer = std::function<std::vector<Bytes>(const Bytes& request)>;

    explicit PbxLine(Variant variant = ONE_BYTE_SUM);
    ~PbxLine();
    PbxLine(const PbxLine&) = delete;
    PbxLine& operator=(const PbxLine&) = delete;

    // Opens a pseudo-terminal pair in raw mode. With a link path, a symbolic link of that name
    // points at the slave, so that the device keeps one name across reopen(). False on failure.
    bool open(const std::string& linkPath = "");
    // After hangUp(): a fresh pseudo-terminal; the link path (if any) now points at it.
    bool reopen();
    // Group and mode for the slave of every pseudo-terminal opened from now on (-1 leaves each as
    // the system made it), so that a daemon running as another user may open it. An open fails
    // (errno set) when they cannot be applied.
    static void setSlaveAccess(long group, long mode);
    // Closes the PBX's end: the daemon's next read sees the line gone.
    void hangUp();
    bool isOpen() const { return _master >= 0; }
    const std::string& devicePath() const; // the link path if given, else the slave's path
    const std::string& slavePath() const { return _slavePath; }
    int masterFd() const { return _master; }
    int slaveFd() const { return _slave; } // for looking at the line settings the daemon made
    Variant variant() const { return _variant; }

    // Sending. Each returns false when the bytes could not all be written within a few seconds.
    bool sendBytes(const Bytes& bytes);                // anything, garbage included
    bool sendData(const Bytes& payload);               // a data frame; it is then in flight
    bool sendDataWithWrongChecksum(const Bytes& payload);
    bool sendSetupFrame();                             // the variant's setup frame, not in flight
    bool sendAck0();
    bool sendAck1();
    bool sendEnq();
    bool sendNak();
    bool acknowledge();                                // the next of ACK0/ACK1 in alternation
    void acknowledgeLost();                            // the same, lost on the way: state moves on, no byte goes
    bool resendInFlight();                             // the data frame last sent, again
    Bytes dataFrame(const Bytes& payload);             // the bytes of a data frame for the payload
    Bytes setupFrame() const;                          // the bytes of the variant's setup frame

    // Receiving. readFrame() takes the next frame (reading the line until the deadline);
    // quietFor() is true when nothing at all arrives within the time (a frame read meanwhile
    // stays queued for readFrame()).
    bool readFrame(Frame& frame, double timeoutSeconds);
    bool quietFor(double seconds);
    // Reads what has arrived, without waiting (automatic answers go out); true when bytes came.
    bool takeAvailable();
    // Reads and answers for the given time, dropping the frames (the simulator's serving loop).
    // False once the line is closed.
    bool pump(double seconds);
    size_t queuedFrames() const { return _frames.size(); }
    // Every byte read from the line since the last clearReceived(), exactly as it came.
    const Bytes& received() const { return _received; }
    void clearReceived() { _received.clear(); }

    // Automatic answers (all on after construction).
    void setAutoAcknowledge(bool on) { _autoAcknowledge = on; }
    void setAutoNak(bool on) { _autoNak = on; }
    void setAutoAnswerEnquiry(bool on) { _autoAnswerEnquiry = on; }
    void setAutoResend(bool on) { _autoResend = on; }
    void setAnswer(Answer answer) { _answer = std::move(answer); }

    // Protocol state.
    int lastAcknowledgement() const { return _lastAck; }    // -1 none yet, 0 ACK0, 1 ACK1
    int nextAcknowledgement() const { return _nextAck; }    // what acknowledge() sends next
    int expectedAcknowledgement() const { return _expectedAck; } // due for the frame in flight
    bool inFlight() const { return _inFlight; }             // a data frame awaits its acknowledgement
    size_t queuedAnswers() const { return _answers.size(); }
    uint64_t wrongAcknowledgements() const { return _wrongAcks; }
    void resetAlternation(); // a new link session: ACK0 next on both sides, nothing in flight

    static const char* kindName(FrameKind kind); // "DATA", "ACK0"...

private:
    bool openPair();
    void closePair();
    bool readLine(const Deadline& deadline); // reads once; false at the deadline or when closed
    void decodeAll();
    void react(const Frame& frame);
    bool sendAckNumber(int number);
    void sendNextAnswer();

    Variant _variant;           // frame variant of the line
    BSCTokenizer* _tokenizer;   // the daemon's codec, on the PBX side; owned
    int _master;                // the PBX's end; -1 when closed
    int _slave;                 // held open, so the line stays up while the daemon closes and reopens it
    std::string _slavePath;     // /dev/pts/N
    std::string _linkPath;      // symbolic link to the slave, or empty
    std::deque<Frame> _frames;  // decoded and not yet taken by readFrame
    Bytes _received;            // raw bytes read since clearReceived
    bool _autoAcknowledge;      // acknowledge correct data frames at once
    bool _autoNak;              // NAK frames with a wrong checksum
    bool _autoAnswerEnquiry;    // answer ENQ with the last acknowledgement
    bool _autoResend;           // resend the frame in flight on NAK or a wrong acknowledgement
    Answer _answer;             // answers requests, or empty
    std::deque<Bytes> _answers; // answer payloads waiting to be sent
    int _lastAck;               // last acknowledgement sent: -1 none, 0, 1
    int _nextAck;               // the acknowledgement acknowledge() sends next
    int _expectedAck;           // what the daemon must answer the frame in flight with
    bool _inFlight;             // a data frame awaits its acknowledgement
    Bytes _lastFrame;           // the data frame last sent, for resends
    uint64_t _wrongAcks;        // acknowledgements that did not match

    static long slaveGroup;     // group id given to each new slave; -1 leaves it
    static long slaveMode;      // permission bits given to each new slave; -1 leaves them
};

} // namespace quorvelsim
