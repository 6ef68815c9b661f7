// The CSTA client side of the relay: one TCP client at a time, layer-5 framing both ways.
#pragma once

#include <cstdint>

#include "relay/Link.h"

class CSTA3Layer5Coder;
class FMutableData;
class FServerSocket;
class FSocket;
class TCPTokenizer;

// What the client connection has carried since the daemon started; the relay's status reports it.
struct SccLinkCounters {
    uint64_t messagesReceived; // whole messages cut from the clients' streams
    uint64_t messagesSent;     // whole messages written to a client
    uint64_t clientsRefused;   // connections closed at once because a client was already served
};

// Listens for the CSTA client, cuts its stream into messages and writes PBX messages to it.
class SccLink : public Link {
public:
    explicit SccLink(LinkOwner* owner);
    ~SccLink() override;

    int sendMessage(FData* message) override; // 1 when bytes were written to the client
    bool attach(LinkInterface* peer) override;
    void setTraceLog(FLog* log) override;
    void stop() override;
    void reinit() override;

    void processTCPmessage(FData* bytes);
    // Takes nothing new from the client any more (at shutdown): the listening socket closes and the
    // client's connection is no longer read; messages for the client are still written to it.
    void refuseNewInput();

    static const int kReceiveSize = 256;      // bytes taken per read from the client
    static const uint32_t kRawFrameMax = 255; // payload bytes a raw frame can announce
    static FData* rawFrames(FData* message);  // autoreleased raw framing of a refused message

    FSocket* clientSocket() const { return _clientSocket; }       // borrowed
    FServerSocket* serverSocket() const { return _serverSocket; } // borrowed
    const SccLinkCounters& counters() const { return _counters; }
    FString* clientName() const; // autoreleased "address:port" of the client served now, or null

protected:
    void processSocketNotify(FEvent* event) override;
    void processAcceptNotify(FEvent* event) override;

private:
    int listenPort() const;
    bool makeServerSocket();

    FMutableData* _receiveBuffer;    // bytes of the last read from the client; owned, 256 reserved
    LinkOwner* _owner;               // the relay; told of clients coming and going; not retained
    CSTA3Layer5Coder* _coder;        // the PBX message being assembled; owned, or null
    FServerSocket* _serverSocket;    // the listening socket; owned, or null
    FSocket* _clientSocket;          // the one client's connection; retained, or null
    TCPTokenizer* _tokenizer;        // cuts the client's byte stream; owned
    bool _inputRefused;              // refuseNewInput was called: nothing is read or accepted
    SccLinkCounters _counters;       // since start; never reset
};
