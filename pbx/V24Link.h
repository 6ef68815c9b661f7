// The PBX side of the relay: the serial line under the acknowledged BSC link procedure.
#pragma once

#include <cstdint>
#include <deque>

#include "relay/Link.h"

class BSCTokenizer;
class FMutableData;
class FSocket;
class FStatistics;
class FTimer;

// What the line has carried since the daemon started; the relay's status reports it.
struct V24LinkCounters {
    uint64_t framesSent;     // data frames sent to the PBX, each once (resends and setup frames not counted)
    uint64_t framesReceived; // data frames from the PBX with a correct checksum
    uint64_t naks;           // NAKs in either direction: from the PBX, and ours for a wrong checksum
    uint64_t enquiries;      // ENQs in either direction: ours for a late acknowledgement, and the PBX's
    uint64_t bytesSent;      // bytes taken for the line: frames, resends, acknowledgements, NAKs, ENQs
    uint64_t bytesReceived;  // bytes read from the line, noise included
};

// Drives the serial line: one frame in flight, alternating acknowledgements, enquiries, resends.
//
// The receiving side answers at once and keeps no state but the alternation: every correct data
// frame is acknowledged, ACK0 and ACK1 in turn from ACK0 for each opening of the line, and handed
// to the peer; a frame with a wrong checksum gets one NAK; an ENQ gets the last acknowledgement
// again (ACK1 when none was sent yet).
//
// The sending side is one state machine; processV24message, processTimerEvent, processOutputDone
// and the operations below are its only transitions:
//
// | State       | Input                          | Action                                          | Next         |
// |-------------|--------------------------------|-------------------------------------------------|--------------|
// | CLOSED      | clientConnected                | open the line, drop input waiting on it, send   | SENDING      |
// |             |                                | the setup frame                                 |              |
// | CLOSED      | sendMessage                    | queued ("no v24Socket" line); dropped at reinit | CLOSED       |
// | IDLE        | sendMessage                    | send the next queued frame                      | SENDING      |
// | SENDING     | the frame's last byte written  | start the enquiry timer                         | AWAIT_ACK    |
// | SENDING     | timer: the line takes no output| restart ("serial line takes no output")         | CLOSED       |
// | SENDING     | ACK0, ACK1, NAK                | ignored: they cannot answer a frame not yet out | SENDING      |
// | AWAIT_ACK,  | the due acknowledgement        | stop the timer; next queued frame, or           | SENDING,     |
// | AWAIT_REPLY |                                | "V24SendBufferEmpty" when none waits            | IDLE         |
// | AWAIT_ACK   | the other acknowledgement      | ignored: a late or repeated one, for an earlier | AWAIT_ACK    |
// |             |                                | frame; the PBX repeats an older one only when   |              |
// |             |                                | asked with ENQ                                  |              |
// | AWAIT_REPLY | the other acknowledgement      | the PBX answers our ENQ: it lacks the frame;    | SENDING      |
// |             |                                | resend                                          |              |
// | AWAIT_ACK,  | timer                          | ENQ, timer again; the third expiry for one      | AWAIT_REPLY, |
// | AWAIT_REPLY |                                | frame restarts ("enquiry limit")                | CLOSED       |
// | AWAIT_ACK,  | NAK                            | resend; the NAK after kNakLimit resends of one  | SENDING,     |
// | AWAIT_REPLY |                                | frame restarts ("NAK limit")                    | CLOSED       |
// | AWAIT_ACK,  | ACK0, ACK1 or NAK right behind | ENQ: it may be noise itself; the answer decides | AWAIT_REPLY  |
// | AWAIT_REPLY | line noise (tokenOutOfNoise)   | (the timer runs on unchanged)                   |              |
// | AWAIT_ACK,  | empty data frame (the PBX set  | resend (after acknowledging it)                 | SENDING      |
// | AWAIT_REPLY | up its side again)             |                                                 |              |
// | IDLE        | ACK0, ACK1, NAK, timer         | one "(ASSERTION FAILED)" line, nothing else     | IDLE         |
// | any open    | read of 0 or error, write      | restart with the cause                          | CLOSED       |
// |             | error, unknown token           |                                                 |              |
// | any         | reinit                         | close the line; queue and frame in flight go    | CLOSED       |
//
// Other traffic from the PBX (its data frames, ENQs, noise) never touches the timer. A restart is
// asked of the owner (restartLinks) with its cause; it comes back here as reinit.
class V24Link : public Link {
public:
    // The sending side's states, as in the table above.
    enum SendState {
        CLOSED,      // no line
        IDLE,        // line open, nothing in flight
        SENDING,     // a frame is being written; the line has not taken all of it yet
        AWAIT_ACK,   // the frame is out; its acknowledgement is awaited under the enquiry timer
        AWAIT_REPLY, // as AWAIT_ACK, and an ENQ of ours awaits its answer
    };

    explicit V24Link(LinkOwner* owner);
    ~V24Link() override;

    int sendMessage(FData* message) override; // 1 sent now, 0 queued behind the frame in flight
    bool attach(LinkInterface* peer) override;
    void setTraceLog(FLog* log) override;
    void stop() override;
    void reinit() override;
    void clientConnected() override;
    void clientDisconnected() override; // sends what is still pending
    void settingsChanged();             // after a reload: enquiryInterval and pbxQueueMax

    // Opens and configures the line; false when it cannot be had now (missing, in use, not a
    // terminal, settings refused). Such an outage is said once in Sys.log (ERR0021, ERR0022 or
    // ERR0023), then at most once a minute (WRN0051), and once more when the line opens again.
    bool init_serial_device();
    // Start-up check of "serialDevice" without opening it: one warning when it is missing or no
    // character device (it may be plugged in later).
    static void checkSerialDevice();
    // Writes a frame to the line behind anything still waiting there: the length taken, 0 without
    // a line, -1 when the line failed (a restart follows from the loop).
    int send_V24Message(FData* frame);
    bool processV24message(FData* data); // false when the links should be restarted (failureCause says why)
    int sendPendingMessage();
    void closeSerialDevice();

    static constexpr double kDefaultEnquiryInterval = 20.0; // seconds without an acknowledgement before ENQ
    static constexpr uint32_t kEnquiryLimit = 2; // ENQs for one frame; the next expiry restarts
    static constexpr uint32_t kNakLimit = 10;    // resends of one frame on NAK; the next NAK restarts
    static constexpr uint32_t kStallIntervals = 3; // enquiry intervals a frame may take to be written whole
    static const int kReceiveSize = 256;     // bytes taken per read from the line

    // State, for the relay, its tests and diagnostics.
    SendState state() const { return _state; }
    static const char* stateName(SendState state); // "CLOSED", "IDLE"...
    bool acknowledged() const { return _state == IDLE || _state == CLOSED; } // nothing in flight
    int expectedAck() const { return _expectedAck; }
    int sentAck0() const { return _sentAck0; }
    uint32_t enquiryCount() const { return _enquiries; } // timer expiries for the frame in flight
    uint32_t nakCount() const { return _naks; }          // NAKs for the frame in flight
    int pendingCount() const { return (int)_pending.size(); } // frames queued behind the one in flight
    // Client messages not yet completely acknowledged by the PBX: queued, or with their last piece
    // in flight. A message sent as several V.24 fragments counts once.
    uint32_t queuedForPbx() const;
    // The frame in flight is the last piece of a client message: the PBX may have taken it although
    // its acknowledgement has not come.
    bool lastPieceInFlight() const;
    double enquiryInterval() const { return _enquiryInterval; }
    FSocket* v24Socket() const { return _v24Socket; }
    BSCTokenizer* tokenizer() const { return _tokenizer; }
    FTimer* enquiryTimer() const { return _enquiryTimer; }
    const V24LinkCounters& counters() const { return _counters; }
    // "closed", "setup" while the setup frame is unanswered, "up"; "unavailable: <reason>" while
    // the device could not be had at the last attempt.
    const char* lineState() const;
    const char* failureCause() const { return _cause; } // why the last restart was asked; "" before

protected:
    void processSocketNotify(FEvent* event) override;
    void processTimerEvent(FEvent* event) override;
    void processOutputDone(FEvent* event) override;
    void performNotification(FNotification* notification) override;

private:
    // One frame for the PBX: queued, or in flight.
    struct OutFrame {
        FData* frame;     // the encoded frame, sent and resent as it is; retained
        bool endsMessage; // the last (or only) piece of a client message
        bool setup;       // the setup frame of the line
    };

    void transmit();                   // (re)sends the frame in flight: SENDING, or AWAIT_ACK when written at once
    void frameWritten();               // the frame in flight is out whole: AWAIT_ACK under the timer
    bool acknowledgement(int ack);     // false: restart
    bool negativeAcknowledgement();    // false: restart
    bool askAfterNoise(const char* control, int ack); // an ACK (ack 0 or 1) or NAK (-1) out of noise
    bool answer(FData* control);       // an acknowledgement or NAK for the PBX; false: restart
    bool acknowledgeAndDeliver();      // false: restart
    void setCause(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void failLater();                  // a failure inside a call from elsewhere: restart from the loop
    void fail();                       // asks the owner for the restart, with _cause
    void releaseInFlight();
    void dropPending();
    void reportQueueLevel();
    void releaseSerialDevice();        // gives up the exclusive use of the line before it is closed
    // The device could not be had: closes what was opened, keeps the reason for the status, and
    // writes the lines the outage calls for (code, then the errorLog twin's operation and text).
    bool lineUnavailable(const char* code, const char* what, const char* operation, const char* device, int error,
                         const char* reason);
    // Steps of the read loop (Link::takeTokens).
    bool takesTokens() override;                 // false once a failure waits or the line is closed
    TokenStep takeToken(int32_t token) override; // answers the PBX, moves the sending side; TOKENS_FAILED: restart

    FMutableData* _receiveBuffer;   // bytes of the last read from the line; owned, 256 reserved
    LinkOwner* _owner;              // the relay; receives restartLinks; not retained
    int32_t _fd;                    // the serial descriptor; -1 when closed
    FSocket* _v24Socket;            // the socket around _fd; owned, or null
    SendState _state;               // the sending side's state (table above)
    OutFrame _inFlight;             // the frame in flight while SENDING or AWAIT_*; its frame null otherwise
    int _expectedAck;               // the acknowledgement the frame in flight must get: 0 or 1
    int _sentAck0;                  // 1 when the acknowledgement sent last was ACK0 (receiving side)
    uint32_t _enquiries;            // timer expiries for the frame in flight
    uint32_t _naks;                 // NAKs for the frame in flight
    FTimer* _enquiryTimer;          // one-shot: the enquiry interval, or the stall limit while SENDING; owned
    double _enquiryInterval;        // seconds before an ENQ ("enquiryInterval")
    BSCTokenizer* _tokenizer;       // codec of the line protocol; owned
    std::deque<OutFrame> _pending;  // frames waiting to be sent, oldest first; frames retained
    uint32_t _queueMax;             // frames the queue may hold before the client is slowed ("pbxQueueMax")
    bool _queueFull;                // the owner was told the queue is over _queueMax
    bool _failurePending;           // a failure waits for the timer to restart the links from the loop
    char _cause[160];               // why the links are to be restarted, for the owner's log line
    V24LinkCounters _counters;      // since start; never reset
    FStatistics* _performance;      // "V24Link" for Performance.log: section 0 frames to the PBX, 1 from it; owned, or null
    double _performanceStart;       // Unix seconds of the first frame in _performance; 0 before it
    bool _unavailable;              // the last attempt to open the line failed
    double _unavailableSaid;        // time of the last Sys.log line about the outage
    char _unavailableState[200];    // "unavailable: <reason>", for the status while it lasts
};
