// The chaos run's CSTA client: numbered messages out, every message in checked, reconnecting always.
#pragma once

#include <cstdint>
#include <string>

#include "tools/sim/Bytes.h"
#include "tools/sim/ChaosFaults.h"
#include "tools/sim/ChaosRandom.h"
#include "tools/sim/ClientBooks.h"
#include "tools/sim/FaultSchedule.h"
#include "tools/sim/NumberedMessages.h"

namespace quorvelsim {

// How the chaos client runs.
struct ChaosClientOptions {
    int port = 0;                 // the daemon's client port on 127.0.0.1
    uint64_t seed = 1;            // draws of its faults, and of both ways' messages
    uint64_t messages = 1000;     // messages to write
    ChaosRates rates;             // how often each fault falls (the client's kinds are used)
    uint64_t window = 32;         // messages written on a connection that the PBX may not have yet
    double reconnectDelay = 0.05; // seconds between the end of a connection and the next attempt
    int receiveBuffer = 0;        // bytes of the socket's receive buffer (SO_RCVBUF); 0 the system's
};

// Writes numbered messages in LAN form, one connection at a time, and checks what comes back. Faults
// drawn from the seed: writes split into pieces with pauses, disconnects of its own (at a message or
// within one; it then reads until the daemon closes), pauses in reading. It waits for the daemon's
// log line that takes a connection before writing on it (see confirm()), and keeps at most `window`
// messages of a connection ahead of what the PBX reports to have had, so that a restart drops little.
// Whenever a connection ends it connects again after a short delay.
class ChaosClient {
public:
    explicit ChaosClient(const ChaosClientOptions& options);
    ~ChaosClient();
    ChaosClient(const ChaosClient&) = delete;
    ChaosClient& operator=(const ChaosClient&) = delete;

    // Connects, writes and reads for up to the time; `pbxHighest` is the highest client message the
    // PBX has had. Returns early when something happened.
    void step(double seconds, uint64_t pbxHighest);
    // The daemon took the connection of this name (its "connected" log line).
    void confirm(const std::string& name);
    // Ends the connection in order (the daemon then drains and closes) and reads until it is closed,
    // within the time. No new connection follows.
    void finish(double seconds);

    bool writtenAll() const { return _nextNumber > _options.messages && _writing.empty(); }
    bool connected() const { return _fd >= 0; }
    const std::string& connectionName() const { return _current.name; }
    uint64_t written() const { return _books.written; } // messages begun
    const ClientBooks& books() const { return _books; }
    const ReceiptLedger& ledger() const { return _books.received; }
    const ChaosFaultCounts& faults() const { return _faults; }

private:
    // Where the connection stands.
    enum State {
        IDLE,       // none; the next attempt waits for _dueAt
        AWAITING,   // connected, waiting for the daemon to name it as taken
        ACTIVE,     // writing and reading
        DRAINING,   // ended its writing, reading until the daemon closes
    };

    void connectNow();
    void endConnection(bool reset);
    void writeSome(uint64_t pbxHighest);
    void beginMessage();
    bool readSome();
    void takeMessages();
    void disconnect();
    double now() const;

    ChaosClientOptions _options;       // as given
    ChaosRandom _random;               // fault draws
    FaultSchedule _schedules[kChaosFaults]; // where each fault kind falls
    NumberedMessages _messages;        // what it writes
    ClientBooks _books;                // what it wrote and had
    ChaosFaultCounts _faults;          // faults injected
    int _fd = -1;                      // the connection, -1 none
    State _state = IDLE;               // where it stands
    double _dueAt = 0;                 // IDLE: next attempt; ACTIVE: the next piece of a split write
    double _pausedUntil = 0;           // no reading before this time
    double _awaitingSince = 0;         // when the connection was made
    bool _finishing = false;           // finish() was called: no new connection
    ClientConnection _current;         // the connection open now
    std::vector<std::string> _confirmed; // names the daemon took, not yet matched to a connection
    uint64_t _nextNumber = 1;          // the next message to begin
    Bytes _writing;                    // the message being written (LAN form); empty none
    size_t _writtenBytes = 0;          // bytes of it written
    std::vector<size_t> _cuts;         // offsets where its pieces begin, pauses in front
    size_t _cutOffAt = 0;              // the client disconnects after this many bytes of it; 0 not
    Bytes _input;                      // bytes read and not yet a whole message
    double _start;                     // monotonic seconds at construction
};

} // namespace quorvelsim
