#include "tools/sim/ClientBooks.h"

namespace quorvelsim {

ReceiptLedger::Verdict ClientBooks::receive(ClientConnection& connection, const Bytes& payload) {
    uint64_t number = 0;
    ReceiptLedger::Verdict verdict = received.take(payload, number);
    connection.received++;
    if (verdict != ReceiptLedger::CORRUPTED) {
        // Within a session the PBX sends its messages in order and gives up none.
        if (connection.lastNumber != 0 && number != connection.lastNumber + 1) connection.gaps++;
        connection.lastNumber = number;
    }
    return verdict;
}

} // namespace quorvelsim
