// Read-only taps on the CSTA link: every relayed message, live, as a pcapng stream per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/CaptureStream.h"
#include "foundation/FObject.h"

class ClientAllowList;
class FLogStorm;
class FMutableData;
class FServerSocket;
class FSocket;

// Listens on a port of its own for taps. A tap gets the capture header and a handshake of its own
// when it connects, then one packet block per message relayed either way, the same block for every
// tap. Nothing a tap does reaches the PBX or the client, and nothing it fails to do holds them up:
// a tap whose waiting output would pass its bound is let go.
class MonitorTaps : public FObject {
public:
    // What the operator sets; a reload hands it over again.
    struct Settings {
        int port;            // "monitorPort"; 0 switches the taps off
        std::string address; // "monitorAddress": where to listen; empty for all local IPv4 addresses
        uint32_t maxTaps;    // "monitorMax": taps connected at once
        uint32_t bufferMax;  // "monitorBufferMax": bytes that may wait in the daemon for one tap
    };

    MonitorTaps();
    ~MonitorTaps() override; // the owner calls close() first: the listener retains this object

    FString* className() override;
    void processEvent(FEvent* event) override; // connections waiting, and what the taps send

    // Listens as the settings say: on a new port or address the old listener closes (the taps stay);
    // port 0 closes the listener and every tap; after a failure to listen, each call tries again.
    // The tap limit and the bound take effect for the next connection and the next message.
    void configure(const Settings& settings);
    // Who may connect: the client link's list, borrowed (it is replaced on reload, and handed over
    // again then); null lets nobody in.
    void setAllowList(ClientAllowList* allowList) { _allowList = allowList; }
    // One message relayed, in its LAN form; time in microseconds since 1970. Nothing without taps.
    void messageRelayed(CaptureStream::Direction direction, uint64_t timeMicros, const uint8_t* lan, size_t size);
    // Closes every tap and the listener for good (shutdown); configure does nothing afterwards.
    void close();

    bool listening() const { return _listener != nullptr; }
    uint32_t taps() const { return (uint32_t)_taps.size(); } // connected now
    uint64_t tapsDropped() const { return _dropped; }       // let go at their bound, since start
    FServerSocket* listener() const { return _listener; }   // borrowed, or null

    static const int kReadSize = 4096;    // bytes taken per read of what a tap sends (and thrown away)
    static const int kSendBuffer = 65536; // bytes of the system's send buffer of a tap's connection

private:
    // One connected tap.
    struct Tap {
        FSocket* socket; // its connection; retained
        FString* name;   // "address:port" for its lines; retained
    };

    static FString* peerName(FSocket* socket); // autoreleased "address:port", IPv6 as "[address]:port"
    bool listen();
    void closeListener();
    void closeTaps(); // each with its "disconnected" line
    void connectionsWaiting();
    void tapReadable(FSocket* socket);
    // Closes a tap (reset: what waits for it is dropped) and releases what it retained; the caller
    // writes its line.
    void letGo(size_t index, bool reset);
    size_t indexOf(FSocket* socket) const; // _taps.size() when not a tap of ours

    Settings _settings;          // as last configured
    ClientAllowList* _allowList; // who may connect; borrowed from the client link, or null
    FServerSocket* _listener;    // the listening socket; owned (it retains this object), or null
    std::vector<Tap> _taps;      // connected taps, oldest first
    CaptureStream _stream;       // the one stream whose blocks every tap receives
    FMutableData* _readBuffer;   // what a tap sent, read and dropped; owned
    FLogStorm* _refusals;        // keeps the WRN0049 lines few in a storm; owned
    uint64_t _dropped;           // taps let go at their bound, since start
    bool _closed;                // close() was called: nothing listens again
};
