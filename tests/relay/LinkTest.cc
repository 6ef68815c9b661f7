// The link base: event dispatch, the stopped state, notifications and the peer.
#include <gtest/gtest.h>

#include "foundation/FData.h"
#include "foundation/FString.h"
#include "relay/Link.h"
#include "runloop/FEvent.h"
#include "runloop/FNotification.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RelayHost.h"

namespace {

using testsupport::ChannelCapture;
using testsupport::ChannelSwap;
using testsupport::RecordingPeer;

// A link that counts what reaches its hooks.
class CountingLink : public Link {
public:
    // Differs from the 7 and the 0 that the forwarding tests expect, so a forward that ended in
    // the link itself would show.
    int sendMessage(FData*) override { return 1; }
    int socketEvents = 0;   // processSocketNotify calls
    int timerEvents = 0;    // processTimerEvent calls
    int acceptEvents = 0;   // processAcceptNotify calls
    int notifications = 0;  // performNotification calls

protected:
    void processSocketNotify(FEvent*) override { socketEvents++; }
    void processTimerEvent(FEvent*) override { timerEvents++; }
    void processAcceptNotify(FEvent*) override { acceptEvents++; }
    void performNotification(FNotification*) override { notifications++; }
};

// Hands the link one event directly, with no run loop turning; the reference from new is given up
// once processEvent returns.
void deliver(Link* link, int32_t type) {
    FEvent* event = new FEvent();
    event->setType(type);
    link->processEvent(event);
    event->release();
}

// The notification's name is the same in every call, so only the selector can decide whether
// performNotification is reached.
void notify(Link* link, const char* selector) {
    FNotification* notification =
        FNotification::notificationWithName(FString::stringWithCString("Anything"), nullptr, nullptr);
    link->performSelector(FString::stringWithCString(selector), notification);
}

TEST(LinkTest, EventsGoToTheirHooksAndOthersWriteOneLine) {
    ChannelCapture capture;
    // Declared after the capture, so it is destroyed first, while the channel it was given still
    // exists.
    ChannelSwap swap(errorLog, capture.channel());
    CountingLink* link = new CountingLink();
    deliver(link, SOCKET_NOTIFY);
    deliver(link, TIMER_EVENT);
    deliver(link, ACCEPT_NOTIFY);
    // CountingLink has no hook for this type; it accounts for the single line expected below.
    deliver(link, CONNECT_NOTIFY);
    notify(link, "performNotification");
    // A selector other than performNotification reaches no hook and writes nothing: the count
    // stays at 1 and the log at one line.
    notify(link, "notification");
    EXPECT_EQ(link->socketEvents, 1);
    EXPECT_EQ(link->timerEvents, 1);
    EXPECT_EQ(link->acceptEvents, 1);
    EXPECT_EQ(link->notifications, 1);
    EXPECT_EQ(capture.text(), "(ASSERTION FAILED) Link::processEvent:Got an unknown  event\n");
    link->release();
}

TEST(LinkTest, StoppedLinkIgnoresEventsAndNotifications) {
    ChannelCapture capture;
    ChannelSwap swap(errorLog, capture.channel());
    CountingLink* link = new CountingLink();
    link->stop();
    // CONNECT_NOTIFY would write a line on a running link, so the empty capture shows that a
    // stopped link drops even unknown events silently.
    for (int32_t type : {SOCKET_NOTIFY, TIMER_EVENT, ACCEPT_NOTIFY, CONNECT_NOTIFY}) deliver(link, type);
    notify(link, "performNotification");
    // The counters only ever go up, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(link->socketEvents + link->timerEvents + link->acceptEvents + link->notifications, 0);
    EXPECT_EQ(capture.text(), "");
    link->release();
}

TEST(LinkTest, AttachReplacesThePeerAndForwardGoesToIt) {
    CountingLink* link = new CountingLink();
    // Both peers live on the stack and outlast the link, which is released before they go out of
    // scope.
    RecordingPeer first, second;
    EXPECT_TRUE(link->attach(&first));
    EXPECT_TRUE(link->attach(&second));
    second.result = 7;
    // The length is given because the message ends in a zero byte, which a C string would lose.
    FData* message = FData::dataWithBytes("\x26\x80\x00", 3);
    EXPECT_EQ(link->forwardToPeer(message), 7);
    EXPECT_TRUE(first.messages.empty());
    EXPECT_EQ(second.messages, std::vector<std::string>{"26 80 00"});
    link->release();
}

// Only the PBX link of the playback arrangement has no peer: what it receives is dropped with a line.
TEST(LinkTest, ForwardWithoutPeerDropsMessageWithOneLine) {
    ChannelCapture capture;
    ChannelSwap swap(errorLog, capture.channel());
    CountingLink* link = new CountingLink();
    link->attach(nullptr);
    // With no peer to give a result, the call returns 0, and the line shows all five bytes in hex.
    EXPECT_EQ(link->forwardToPeer(FData::dataWithBytes("\x26\x80\x02\x41\x42", 5)), 0);
    EXPECT_EQ(capture.text(), "(ASSERTION FAILED) Link::forwardToPeer: no peer, message dropped <26 80 02 41 42 >\n");
    link->release();
}

} // namespace
