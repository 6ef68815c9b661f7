// The CSTA client side of the relay: one TCP client at a time, layer-5 framing both ways.
#pragma once

#include <cstdint>
#include <deque>

#include "relay/Link.h"

class CSTA3Layer5Coder;
class ClientAllowList;
class FLogStorm;
class FMutableData;
class FServerSocket;
class FSocket;
class FStatistics;
class TCPTokenizer;

// What the client connection has carried since the daemon started; the relay's status reports it.
struct SccLinkCounters {
    uint64_t messagesReceived;   // whole messages cut from the clients' streams
    uint64_t messagesSent;       // whole messages written to a client
    uint64_t clientsRefused;     // connections closed at once: a client already served, or not allowed
    uint64_t fragmentsDiscarded; // incomplete PBX messages dropped: a series broken off, or a fragment fitting none
    uint64_t messagesUndelivered; // whole PBX messages with no client to take them (gone, or dropped as slow)
    uint64_t bytesSent;          // bytes of messages taken for a client's connection (written, or waiting there)
    uint64_t bytesReceived;      // bytes read from the clients' connections
};

// Listens for the CSTA client, cuts its stream into messages and writes PBX messages to it.
class SccLink : public Link {
public:
    // Configuration key the relay sets, with the reason, when the "cstaClientAllow" line could not
    // be read: the list then lets nobody in.
    static constexpr const char* kAllowListUnreadable = "cstaClientAllowUnreadable";

    explicit SccLink(LinkOwner* owner);
    ~SccLink() override;

    // 1 when the message was taken for the client (written, or waiting while the client is slow)
    int sendMessage(FData* message) override;
    bool attach(LinkInterface* peer) override;
    void setTraceLog(FLog* log) override;
    void stop() override;
    void reinit() override;
    void clientConnected() override; // a new client starts with no PBX message half assembled
    void dropClient(const char* reason); // closes the client's connection and tells the relay why
    // Takes up the allow-list again (at attach, and after a reload), for the next connection.
    void settingsChanged();

    void processTCPmessage(FData* bytes);
    // Drops a PBX message half assembled from fragments: the rest of it will never come once the
    // line restarts, and it must not be glued to the next one. True when one was dropped; a
    // second call finds nothing.
    bool discardPartialMessage();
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
    static const uint32_t kPruneMin = 4096;   // message ends kept before the taken ones are first forgotten
    static FData* rawFrames(FData* message);  // autoreleased raw framing of a refused message

    FSocket* clientSocket() const { return _clientSocket; }       // borrowed
    FServerSocket* serverSocket() const { return _serverSocket; } // borrowed
    const SccLinkCounters& counters() const { return _counters; }
    FString* clientName() const; // autoreleased "address:port" of the client served now, or null
    // Closes the client's connection, if open, with a reset: what the system has not sent it yet
    // is dropped at once, so that the count of what it got (unsentMessages) holds.
    void letClientGo();
    // Messages handed to the client's connection and not yet taken whole by the client's system
    // (also after it closed: what was still waiting then is lost).
    uint32_t unsentMessages();
    ClientAllowList* allowList() const { return _allowList; }     // borrowed

protected:
    void processSocketNotify(FEvent* event) override;
    void processAcceptNotify(FEvent* event) override;
    void processPeerClosed(FEvent* event) override;

private:
    int listenPort() const;
    bool makeServerSocket();
    void forwardClientMessage(FData* message);
    TokenStep takeToken(int32_t token) override; // a message of the client's stream: counted and forwarded
    void readOnUnlessHeld();
    void dropSlowClient(uint32_t waiting);
    void clientGone(FSocket* socket); // a read found the end of the connection, or an error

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
    FStatistics* _performance;       // "SccLink" for Performance.log: section 0 messages to the client, 1 from it; owned, or null
    double _performanceStart;        // Unix seconds of the first message in _performance; 0 before it
    FLogStorm* _refusals;            // keeps the lines of refused connections few in a storm; owned
    std::deque<uint64_t> _messageEnds; // client connection's byte offsets at which handed messages end, not yet all written
    uint32_t _pruneAt;                 // _messageEnds entries at which the ends the client has taken are forgotten
};
