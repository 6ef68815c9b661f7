// The CSTA client side of the relay: one TCP client at a time, layer-5 framing both ways.
#pragma once

#include <cstdint>

#include "relay/Link.h"

class CSTA3Layer5Coder;
class ClientAllowList;
class FMutableData;
class FServerSocket;
class FSocket;
class TCPTokenizer;

// What the client connection has carried since the daemon started; the relay's status reports it.
struct SccLinkCounters {
    uint64_t messagesReceived; // whole messages cut from the clients' streams
    uint64_t messagesSent;     // whole messages written to a client
    uint64_t clientsRefused;   // connections closed at once: a client already served, or not allowed
};

// Listens for the CSTA client, cuts its stream into messages and writes PBX messages to it.
class SccLink : public Link {
public:
    explicit SccLink(LinkOwner* owner);
    ~SccLink() override;

    // 1 when the message was taken for the client (written, or waiting while the client is slow)
    int sendMessage(FData* message) override;
    bool attach(LinkInterface* peer) override;
    void setTraceLog(FLog* log) override;
    void stop() override;
    void reinit() override;

    void processTCPmessage(FData* bytes);
    // Takes nothing new from the client any more (at shutdown): the listening socket closes for good
    // and reading is held; messages for the client are still written to it.
    void refuseNewInput();

    // Reasons for not reading from the client; reading goes on only while none holds. The client's
    // bytes meanwhile wait in the system's buffers and TCP flow control slows the client down:
    // nothing it sent is lost.
    enum ReadHold : uint32_t {
        HOLD_PBX_QUEUE = 1, // the queue toward the PBX holds more than "pbxQueueMax" messages
        HOLD_SHUTDOWN = 2,  // the relay is ending: it only delivers what it already took
    };
    void holdReading(uint32_t reason);    // no further read from the client until released
    void releaseReading(uint32_t reason); // reading goes on when no other reason holds
    bool readingHeld() const { return _readHolds != 0; }

    static const int kReceiveSize = 256;      // bytes taken per read from the client
    static const int kKeepAliveInterval = 10; // seconds between keepalive probes of an idle client
    static const int kKeepAliveProbes = 3;    // unanswered probes before the client counts as gone
    static const uint32_t kRawFrameMax = 255; // payload bytes a raw frame can announce
    static FData* rawFrames(FData* message);  // autoreleased raw framing of a refused message

    FSocket* clientSocket() const { return _clientSocket; }       // borrowed
    FServerSocket* serverSocket() const { return _serverSocket; } // borrowed
    const SccLinkCounters& counters() const { return _counters; }
    FString* clientName() const; // autoreleased "address:port" of the client served now, or null
    ClientAllowList* allowList() const { return _allowList; }     // borrowed

protected:
    void processSocketNotify(FEvent* event) override;
    void processAcceptNotify(FEvent* event) override;

private:
    int listenPort() const;
    bool makeServerSocket();
    void forwardClientMessage(FData* message);
    void readOnUnlessHeld();
    void dropSlowClient(uint32_t waiting);

    FMutableData* _receiveBuffer;    // bytes of the last read from the client; owned, 256 reserved
    LinkOwner* _owner;               // the relay; told of clients coming and going; not retained
    CSTA3Layer5Coder* _coder;        // the PBX message being assembled; owned, or null
    FServerSocket* _serverSocket;    // the listening socket; owned, or null
    FSocket* _clientSocket;          // the one client's connection; retained, or null
    TCPTokenizer* _tokenizer;        // cuts the client's byte stream; owned
    ClientAllowList* _allowList;     // who may connect, from "cstaClientAllow"; owned, made by attach
    uint32_t _sendBufferMax;         // bytes that may wait for a slow client ("clientSendBufferMax")
    uint32_t _readHolds;             // ReadHold bits now holding; reading goes on while 0
    SccLinkCounters _counters;       // since start; never reset
};
