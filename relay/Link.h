// Links: the two ends of the relay and the contract every element of a relay chain fulfils.
#pragma once

#include "foundation/FObject.h"

class FData;
class FLog;
class FMutableData;
class FNotification;
class FSocket;
class StreamTokenizer;

// The minimal contract of a relay chain element: take a message, know a peer, pass messages on.
class LinkInterface {
public:
    virtual ~LinkInterface();
    virtual int sendMessage(FData* message) = 0;     // > 0 when the message was taken
    virtual bool attach(LinkInterface* peer) = 0;   // remembers the peer
    virtual int forwardToPeer(FData* message) = 0;  // hands a received message to the peer
};

// What a link asks of the relay that owns it: the moments that concern both ends at once.
class LinkOwner {
public:
    virtual ~LinkOwner();
    virtual void clientConnected() = 0; // the client link accepted a client
    // The client has gone; the reason ("closed by the client", "not reading"...) is for the log.
    virtual void clientDisconnected(const char* reason) = 0;
    // After a failure of the PBX line: both links back to waiting for a client; the cause
    // ("NAK limit: ...") is for the log.
    virtual void restartLinks(const char* cause) = 0;
    // The queue toward the PBX went over "pbxQueueMax" (true), or is back at or below it (false).
    virtual void pbxQueueFull(bool full) = 0;
    virtual FObject* notificationSender() = 0; // the object the links' notifications name; borrowed
    // A message went on its way: toClient, a PBX message written to the client; otherwise a client
    // message handed to the PBX link. message is in the form the client link carries (LAN, or raw
    // framing); borrowed for the call. For observers (traces, captures, counts): nothing here may
    // change or hold up what is relayed.
    virtual void messageRelayed(bool toClient, FData* message);
};

// Link types of Link::create.
enum LinkType {
    LINK_CLIENT = 0, // the CSTA client link (SccLink)
    LINK_PBX = 1,    // the PBX serial link (V24Link)
};

// One end of the relay: owns an outside connection and hands whole messages to its peer.
class Link : public LinkInterface, public FObject {
public:
    // A new link owned by the caller (one reference) that reports to owner (not retained).
    static Link* create(LinkType type, LinkOwner* owner);
    ~Link() override;

    int sendMessage(FData* message) override = 0;
    bool attach(LinkInterface* peer) override;
    int forwardToPeer(FData* message) override;
    virtual void setTraceLog(FLog* log);
    void processEvent(FEvent* event) override;
    void performSelector(FString* selector, FObject* argument) override;
    virtual void stop();
    virtual void reinit();
    virtual void clientConnected();
    virtual void clientDisconnected();

    bool isStopped() const { return _stopped; }
    LinkInterface* peer() const { return _peer; }

protected:
    Link();
    virtual void processSocketNotify(FEvent* event);
    virtual void processTimerEvent(FEvent* event);
    virtual void processAcceptNotify(FEvent* event);
    virtual void processOutputDone(FEvent* event); // output that had to wait is all written
    virtual void processPeerClosed(FEvent* event); // the peer ended a connection not being read
    virtual void performNotification(FNotification* notification);

    // What one read of a link's socket came to.
    enum ReadResult {
        READ_FOREIGN, // the event named a socket that is not the link's own: logged, nothing else to do
        READ_NOTHING, // readiness without data
        READ_END,     // end of file or a read error (the socket's lastError tells which); the socket is closed
        READ_BYTES,   // bytes arrived, in the buffer
    };
    // What a link's takeToken asks of the read loop.
    enum TokenStep {
        TOKEN_NEXT,    // go on with the next token
        TOKENS_DONE,   // stop here; bytes not taken wait for the next read
        TOKENS_FAILED, // stop here: the link has failed (takeTokens answers false)
    };
    // Empties the buffer and reads into it at most `max` bytes from the socket of a SOCKET_NOTIFY.
    // The link's own socket is `own`: bytes read from any other are dropped, with one error line.
    ReadResult readSocket(FSocket* socket, FSocket* own, FMutableData* buffer, int max);
    // Appends bytes read to the tokenizer and hands its tokens one by one to takeToken while
    // takesTokens holds, each traced to `trace` with the token's name in the link's own line
    // (`traceLine`, one %s); false when a token failed the link.
    bool takeTokens(StreamTokenizer* tokenizer, FData* bytes, FLog* trace, const char* traceLine);

    bool _stopped;         // set by stop: every event and notification is ignored afterwards
    LinkInterface* _peer;  // where received messages go; not owned

private:
    virtual bool takesTokens();                 // asked before each token: true; false leaves the rest buffered
    virtual TokenStep takeToken(int32_t token); // one token of the bytes read: TOKENS_DONE
};
