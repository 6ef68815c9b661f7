// What the chaos client wrote and received, connection by connection, for the check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/Bytes.h"
#include "tools/sim/NumberedMessages.h"
#include "tools/sim/ReceiptLedger.h"

namespace quorvelsim {

// One connection of the client, as the check needs it.
struct ClientConnection {
    std::string name;          // "127.0.0.1:port", as the daemon names it
    uint64_t firstNumber = 0;  // first message number written on it (the next number when none was)
    uint64_t wholeWritten = 0; // messages written whole from firstNumber on
    bool cutOff = false;       // one more message was begun and not finished
    uint64_t received = 0;     // messages to the client received whole
    uint64_t gaps = 0;         // places where a received number is not the one after the last
    bool partialReceived = false; // it ended within a message to the client
    bool byClient = false;     // the client ended it (a disconnect, or the end of the run); else the daemon
    bool reset = false;        // it ended with a reset rather than an orderly end
    bool confirmed = false;    // the daemon's log named it as taken before the client wrote
    uint64_t lastNumber = 0;   // last number received on it
};

// What the client wrote and received.
struct ClientBooks {
    explicit ClientBooks(const NumberedMessages& toClient) : received(toClient) {}
    // Books one whole message received on the connection; answers what it was.
    ReceiptLedger::Verdict receive(ClientConnection& connection, const Bytes& payload);

    uint64_t written = 0;                       // messages begun (whole or cut off)
    std::vector<ClientConnection> connections;  // ended connections, oldest first
    ReceiptLedger received;                     // the messages to the client it received
    uint64_t framingErrors = 0;                 // received bytes that framed no LAN message
};

} // namespace quorvelsim
