// The PBX side of the relay: the serial line under the acknowledged BSC link procedure.
#pragma once

#include <cstdint>

#include "relay/Link.h"

class BSCTokenizer;
class FList;
class FMutableData;
class FSocket;
class FTimer;

// What the line has carried since the daemon started; the relay's status reports it.
struct V24LinkCounters {
    uint64_t framesSent;     // data frames sent to the PBX, each once (resends and setup frames not counted)
    uint64_t framesReceived; // data frames from the PBX with a correct checksum
    uint64_t naks;           // NAKs in either direction: from the PBX, and ours for a wrong checksum
    uint64_t enquiries;      // ENQs in either direction: ours for a late acknowledgement, and the PBX's
};

// Drives the serial line: one frame in flight, alternating acknowledgements, enquiries, resends.
class V24Link : public Link {
public:
    explicit V24Link(LinkOwner* owner);
    ~V24Link() override;

    int sendMessage(FData* message) override; // 1 sent now, 0 queued behind the frame in flight
    bool attach(LinkInterface* peer) override;
    void setTraceLog(FLog* log) override;
    void stop() override;
    void reinit() override;
    void clientConnected() override;
    void clientDisconnected() override; // sends what is still pending

    void init_serial_device();           // opens and configures the line; ends the process on failure
    // Start-up check of "serialDevice" without opening it: one warning when it is missing or no
    // character device (it may be plugged in later).
    static void checkSerialDevice();
    int send_V24Message(bool startTimer, FData* frame);
    bool processV24message(FData* data); // false when the links should be restarted
    int sendPendingMessage();
    void closeSerialDevice();

    static constexpr double kEnquiryInterval = 20.0; // seconds without an acknowledgement before ENQ
    static const int kReceiveSize = 256;             // bytes taken per read from the line

    // State, for the relay's tests and diagnostics.
    bool acknowledged() const { return _acknowledged; }
    int expectedAck() const { return _expectedAck; }
    int sentAck0() const { return _sentAck0; }
    uint32_t retryCount() const { return _retryCount; }
    int pendingCount() const;
    int queuedForPbx() const; // client messages not yet acknowledged: queued, and the one in flight
    FSocket* v24Socket() const { return _v24Socket; }
    BSCTokenizer* tokenizer() const { return _tokenizer; }
    FTimer* enquiryTimer() const { return _enquiryTimer; }
    const V24LinkCounters& counters() const { return _counters; }
    const char* lineState() const; // "closed", "setup" while the setup frame is unanswered, "up"

protected:
    void processSocketNotify(FEvent* event) override;
    void processTimerEvent(FEvent* event) override;
    void performNotification(FNotification* notification) override;

private:
    void reportQueueLevel();
    bool wrongAcknowledgement();
    bool resendFrameInFlight();
    void acknowledgeAndDeliver();
    FData* frameInFlight() const;
    void releaseSerialDevice(); // gives up the exclusive use of the line before it is closed

    FMutableData* _receiveBuffer;     // bytes of the last read from the line; owned, 256 reserved
    LinkOwner* _owner;                // the relay; receives restartLinks; not retained
    int32_t _fd;                      // the serial descriptor; -1 when closed
    FSocket* _v24Socket;              // the socket around _fd; owned, or null
    FData* _lastV24Message;           // data frame in flight, ready to resend; retained, or null
    bool _acknowledged;               // no data frame awaits its acknowledgement
    int _sentAck0;                    // 1 when the acknowledgement sent last was ACK0
    int _expectedAck;                 // the acknowledgement the frame in flight must get: 0 or 1
    FTimer* _enquiryTimer;            // 20-second one-shot timer targeting this link; owned
    BSCTokenizer* _tokenizer;         // codec of the line protocol; owned
    uint32_t _retryCount;             // wrong acknowledgements and expiries for the frame in flight
    FList* _pendingMessages;          // encoded frames waiting to be sent, oldest first; owned
    bool _setupInFlight;              // the setup frame is the frame in flight
    uint32_t _queueMax;               // frames the queue may hold before the client is slowed ("pbxQueueMax")
    bool _queueFull;                  // the owner was told the queue is over _queueMax
    V24LinkCounters _counters;        // since start; never reset
};
