/*
 * Balances a finished run: the numbers the PBX had, the client's books and the daemon's log must
 * together account for the messages of both directions. The constructor does all the work. It
 * first pairs client connections with logged sessions in _sessionOf, then checks each direction
 * through those pairs, and last the restarts against the sessions they ended. Findings are
 * collected by fail(), and an empty list means the run passes.
 */
#include "tools/sim/ChaosAccounting.h"

#include <map>

#include "tools/sim/ReceiptLedger.h"

namespace quorvelsim {

namespace {
std::string n(uint64_t value) {
    return std::to_string(value);
}
}

ChaosAccounting::ChaosAccounting(const ChaosPbxFigures& pbx, const ClientBooks& client, const SessionLog& log) {
    // With session lines missing, the checks below would blame the daemon for gaps in the log, so
    // none of them runs: the figures stay zero and this is the only failure.
    if (log.heldBackSessionLines()) {
        fail("the daemon held " + n(log.heldBackSessionLines()) + " session or restart lines back in log storms " +
             "(WRN0044): sessions came faster than the log takes them, and those cannot be checked; fewer " +
             "hang-ups or disconnects make a run that can");
    }
    // Has to come first: both direction checks index _sessionOf by connection.
    matchSessions(client, log);
    checkToPbx(pbx, client, log);
    checkToClient(pbx, client, log);
    checkRestarts(log);
}

void ChaosAccounting::fail(const std::string& why, size_t logLine) {
    _failures.push_back(why);
    // A failure without a log line passes -1 and leaves this unset, so a later failure that has
    // one still supplies it.
    if (_firstFailureLine == (size_t)-1) _firstFailureLine = logLine;
}

// Each connection of the client with the daemon's session of the same name, both in time order.
void ChaosAccounting::matchSessions(const ClientBooks& client, const SessionLog& log) {
    const std::vector<DaemonSession>& sessions = log.sessions();
    std::vector<bool> used(sessions.size(), false);
    for (const ClientConnection& connection : client.connections) {
        int match = -1;
        for (size_t s = 0; s < sessions.size() && match < 0; s++) {
            // A name is an address and port, which can come back within a run. Taking the first
            // unused session pairs equal names in time order: the second connection of a name gets
            // its second session, not the first again.
            if (!used[s] && sessions[s].client == connection.name) match = (int)s;
        }
        if (match >= 0) used[match] = true;
        _sessionOf.push_back(match);
    }
    for (size_t s = 0; s < sessions.size(); s++) {
        if (!used[s]) fail("the daemon logged a session of " + sessions[s].client + " that the client never had",
                           sessions[s].connectedLine);
    }
}

void ChaosAccounting::checkToPbx(const ChaosPbxFigures& pbx, const ClientBooks& client, const SessionLog& log) {
    ReceiptLedger::Ranges ranges;
    if (!ReceiptLedger::parseRanges(pbx.toPbxRanges, ranges)) fail("the PBX's figures name no readable numbers");
    std::vector<bool> had(client.written + 2, false);
    for (const auto& range : ranges) {
        for (uint64_t k = range.first; k <= range.second; k++) {
            if (k >= had.size()) {
                fail("client message " + n(k) + " reached the PBX, though the client wrote only " + n(client.written));
                break;
            }
            had[k] = true;
        }
    }
    DirectionFigures& figures = _toPbx;
    figures.written = client.written;
    uint64_t arrivedTaken = 0;
    const std::vector<ClientConnection>& connections = client.connections;
    for (size_t i = 0; i < connections.size(); i++) {
        const ClientConnection& c = connections[i];
        // A message cut off midway still used up a number. With firstNumber 11, five whole
        // messages and one cut off, begun is 6 and the connection owns 11 to 16, end being 17.
        uint64_t begun = c.wholeWritten + (c.cutOff ? 1 : 0);
        uint64_t end = c.firstNumber + begun;
        if (_sessionOf[i] < 0) {
            // Refused, or its lines were held back in a storm: nothing of it may have been taken.
            for (uint64_t k = c.firstNumber; k < end; k++) {
                if (had[k]) {
                    fail("client message " + n(k) + " of " + c.name +
                         " reached the PBX, but the daemon logged no session for that connection");
                    break;
                }
            }
            figures.notTaken += begun;
            continue;
        }
        const DaemonSession& session = log.sessions()[_sessionOf[i]];
        if (!session.ended) fail("the session of " + c.name + " has no disconnect line", session.connectedLine);
        uint64_t taken = session.fromClient;
        // Clamped after the failure so that begun - taken cannot wrap below zero and the scan of
        // had[] stays on this connection's numbers.
        if (taken > c.wholeWritten) {
            fail("the daemon took " + n(taken) + " messages from " + c.name + ", which wrote " + n(c.wholeWritten) +
                 " whole", session.endedLine);
            taken = c.wholeWritten;
        }
        figures.notTaken += begun - taken;
        // Counts the unbroken run of numbers, from the connection's first, that reached the PBX.
        // If four were taken from 11 on and 11, 12 and 14 are there, arrived is 2 and 14 is
        // reported below.
        uint64_t arrived = 0;
        while (arrived < taken && had[c.firstNumber + arrived]) arrived++;
        // Past that run nothing may have arrived: below firstNumber + taken it means a hole in the
        // session, from there on a message the daemon says it never took. One failure per
        // connection is enough, hence the break.
        for (uint64_t k = c.firstNumber + arrived; k < end; k++) {
            if (!had[k]) continue;
            fail(k < c.firstNumber + taken
                     ? "client message " + n(k) + " of " + c.name + " reached the PBX after message " +
                           n(c.firstNumber + arrived) + " of the same session was lost"
                     : "client message " + n(k) + " reached the PBX, though the daemon says it never took it from " + c.name,
                 session.endedLine);
            break;
        }
        uint64_t dropped = session.droppedForPbx;
        // Messages that must have arrived; one in flight may come on top. With 10 taken, 3 dropped
        // and 1 in flight, lower is 7: arrived 7 or 8 passes, 6 is an unreported loss, 9 means too
        // many were reported dropped. At 8, inFlightArrived grows by 1.
        uint64_t lower = dropped <= taken ? taken - dropped : 0;
        if (dropped > taken) {
            fail("the daemon reports " + n(dropped) + " messages of " + c.name + " dropped, of " + n(taken) + " it took",
                 session.endedLine);
        } else if (arrived < lower) {
            fail(n(lower - arrived) + " messages of " + c.name + " to the PBX were lost without being reported: taken " +
                     n(taken) + ", reached the PBX " + n(arrived) + ", reported dropped " + n(dropped),
                 session.endedLine);
        } else if (arrived > lower + session.inFlight) {
            fail("the daemon reports " + n(dropped) + " messages of " + c.name + " dropped (" + n(session.inFlight) +
                     " in flight), but " + n(arrived) + " of the " + n(taken) + " it took reached the PBX",
                 session.endedLine);
        } else {
            figures.inFlightArrived += arrived - lower;
        }
        figures.sent += taken;
        figures.droppedByDaemon += dropped;
        figures.inFlight += session.inFlight;
        arrivedTaken += arrived;
    }
    figures.delivered = pbx.toPbxDelivered;
    figures.corrupted = pbx.toPbxCorrupted;
    figures.duplicated = pbx.toPbxDuplicated;
    figures.reordered = pbx.toPbxReordered;
    // The PBX's own total against the sum over the sessions. An earlier failure may explain a
    // difference, so this is raised only when nothing else was found.
    if (figures.delivered != arrivedTaken && _failures.empty()) {
        fail(n(figures.delivered) + " client messages reached the PBX, " + n(arrivedTaken) + " of them in the order taken");
    }
    if (figures.corrupted) fail(n(figures.corrupted) + " client messages (or pieces) reached the PBX corrupted");
    if (figures.duplicated) fail(n(figures.duplicated) + " client messages reached the PBX twice");
    if (figures.reordered) fail(n(figures.reordered) + " client messages reached the PBX out of order");
}

void ChaosAccounting::checkToClient(const ChaosPbxFigures& pbx, const ClientBooks& client, const SessionLog& log) {
    DirectionFigures& figures = _toClient;
    const ReceiptLedger& ledger = client.received;
    figures.sent = pbx.toClientSent;
    figures.delivered = ledger.delivered();
    figures.corrupted = ledger.corrupted() + client.framingErrors;
    figures.duplicated = ledger.duplicated();
    figures.reordered = ledger.reordered();
    const std::vector<ClientConnection>& connections = client.connections;
    for (size_t i = 0; i < connections.size(); i++) {
        const ClientConnection& c = connections[i];
        if (c.gaps) fail("messages to " + c.name + " arrived with " + n(c.gaps) + " gaps within its session");
        if (_sessionOf[i] < 0) {
            if (c.received) fail(c.name + " received " + n(c.received) + " messages, but the daemon logged no session for it");
            continue;
        }
        const DaemonSession& session = log.sessions()[_sessionOf[i]];
        // Without a disconnect line there are no final counts to compare; checkToPbx() has already
        // reported the session.
        if (!session.ended) continue;
        // The two counts must be equal: 20 written and 18 received fails and adds 2 to
        // lostAfterWrite.
        if (c.received < session.toClient) {
            figures.lostAfterWrite += session.toClient - c.received;
            fail("the daemon counts " + n(session.toClient) + " messages as written whole to " + c.name + ", which received " +
                     n(c.received) + (c.reset ? " (the connection ended with a reset)" : " (the connection ended in order)"),
                 session.endedLine);
        } else if (c.received > session.toClient) {
            fail(c.name + " received " + n(c.received) + " messages, the daemon says it wrote " + n(session.toClient) + " whole",
                 session.endedLine);
        }
    }
    // Drop counts do not say which messages are gone, so they are summed over all sessions and
    // compared below with the number missing from the whole run.
    for (const DaemonSession& session : log.sessions()) figures.droppedByDaemon += session.droppedForClient;
    // Undelivered messages the daemon acknowledged at least in part must be in its counts; those
    // given up by the PBX with nothing acknowledged may be (their piece in flight may have arrived).
    std::map<uint64_t, const AbandonedMessage*> abandoned;
    for (const AbandonedMessage& message : pbx.abandoned) abandoned[message.number] = &message;
    uint64_t required = 0, optional = 0;
    // Sorts each missing message into those that must be reported and those that may be. With 5
    // missing, 2 of them given up with nothing acknowledged, required is 3 and optional 2: 3 to 5
    // reported drops pass, and 4 leave givenUpByPbx at 1.
    for (uint64_t k = 1; k <= figures.sent; k++) {
        if (ledger.has(k)) continue;
        auto found = abandoned.find(k);
        if (found != abandoned.end() && found->second->acknowledged == 0) optional++;
        else required++;
    }
    if (ledger.highest() > figures.sent) {
        fail("message " + n(ledger.highest()) + " reached the client, though the PBX sent " + n(figures.sent));
    }
    if (figures.droppedByDaemon < required) {
        fail(n(required - figures.droppedByDaemon) + " messages to the client were lost without being reported: " +
             n(required) + " did not arrive that the daemon had acknowledged (at least in part), " +
             n(figures.droppedByDaemon) + " reported dropped");
    } else if (figures.droppedByDaemon > required + optional) {
        fail("the daemon reports " + n(figures.droppedByDaemon) + " messages to the client dropped, but only " +
             n(required + optional) + " did not arrive");
    } else {
        figures.givenUpByPbx = required + optional - figures.droppedByDaemon;
    }
    if (figures.corrupted) fail(n(figures.corrupted) + " messages reached the client corrupted");
    if (figures.duplicated) fail(n(figures.duplicated) + " messages reached the client twice");
    if (figures.reordered) fail(n(figures.reordered) + " messages reached the client out of order");
}

// A restart drops within the session it ends: its counts are part of that session's.
void ChaosAccounting::checkRestarts(const SessionLog& log) {
    for (const DaemonRestart& restart : log.restarts()) {
        const DaemonSession* ended = nullptr;
        for (const DaemonSession& session : log.sessions()) {
            if (session.ended && session.endedLine > restart.line && session.connectedLine < restart.line) {
                ended = &session;
                break;
            }
        }
        // Equal counts pass, as the restart may account for all of the session's drops. One larger
        // count of the three is enough to fail.
        if (!ended) {
            fail("the restart \"" + restart.cause + "\" ended no session in the log", restart.line);
        } else if (restart.droppedForPbx > ended->droppedForPbx || restart.inFlight > ended->inFlight ||
                   restart.droppedForClient > ended->droppedForClient) {
            fail("the restart \"" + restart.cause + "\" drops more than the session of " + ended->client + " it ends",
                 restart.line);
        }
    }
}

} // namespace quorvelsim
