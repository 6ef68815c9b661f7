// The PBX link's line procedure against a simulated PBX, one loop turn at a time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "config/FConfig.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "pbx/BSCTokenizer.h"
#include "pbx/V24Link.h"
#include "runloop/FEvent.h"
#include "runloop/FSocket.h"
#include "runloop/FTimer.h"
#include "foundation/FString.h"
#include "tests/support/DaemonProcess.h"
#include "tests/support/RelayHost.h"

namespace {

using quorvelsim::Bytes;
using quorvelsim::fromHex;
using quorvelsim::toHex;
using testsupport::countOccurrences;
using testsupport::NotificationCounter;
using testsupport::RecordingPeer;
using testsupport::RelayHost;

FData* data(const char* hex) {
    Bytes bytes = fromHex(hex);
    return FData::dataWithBytes(bytes.data(), (uint32_t)bytes.size());
}

class V24LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.set("serialLogEnabled", "1");
        host.set("tcpLogEnabled", "1");
        host.setUp();
        link = host.pbxLink();
        link->Link::attach(&peer); // keeps the link's codec and timer, only the peer changes
    }

    // Opens the line as for a new client: the setup frame goes out and is acknowledged with ACK0.
    void open() {
        link->clientConnected();
        ASSERT_EQ(host.nextFrame(), "DATA (setup)");
        ASSERT_TRUE(host.runUntil([this] { return link->acknowledged(); }));
        line().clearReceived();
    }

    void fireTimer() {
        FEvent* event = new FEvent();
        event->setType(TIMER_EVENT);
        link->processEvent(event);
        event->release();
    }

    quorvelsim::PbxLine& line() { return host.line(); }
    std::string linkLog() { return host.linkLog(); }

    RelayHost host;
    RecordingPeer peer;
    V24Link* link = nullptr;
};

TEST_F(V24LinkTest, SetupFrameRunsTimerAndAck0MakesLinkIdle) {
    NotificationCounter empty("V24SendBufferEmpty");
    line().setAutoAcknowledge(false);
    link->clientConnected();
    EXPECT_EQ(host.nextFrame(), "DATA (setup)");
    EXPECT_EQ(toHex(line().received()), "10 02 10 03 13");
    EXPECT_TRUE(link->enquiryTimer()->isScheduled());
    EXPECT_FALSE(link->acknowledged());

    ASSERT_TRUE(line().sendAck0());
    ASSERT_TRUE(host.runUntil([&] { return empty.count == 1; }));
    EXPECT_TRUE(link->acknowledged());
    EXPECT_EQ(link->expectedAck(), 1);
    EXPECT_FALSE(link->enquiryTimer()->isScheduled());
}

TEST_F(V24LinkTest, SecondMessageIsQueuedUntilFirstIsAcknowledged) {
    open();
    line().setAutoAcknowledge(false);
    EXPECT_EQ(link->sendMessage(data("26 80 01 31")), 1);
    EXPECT_EQ(link->sendMessage(data("26 80 01 32")), 0);
    EXPECT_EQ(link->pendingCount(), 1);
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    EXPECT_TRUE(line().quietFor(0.1));
    ASSERT_TRUE(line().sendAck1());
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 32");
    EXPECT_EQ(link->pendingCount(), 0);
    const char* pending = "RouterApplication::sendPendingMessage: There are currently 1 pending messages\n";
    EXPECT_EQ(countOccurrences(host.log("TCPTokenizer.log"), pending), 2u);
    EXPECT_EQ(countOccurrences(host.log("SerialTokenizer.log"), pending), 2u);
}

// The sending side's transitions, from a frame in flight (ACK1 due, the setup frame took ACK0). Each
// step is what the PBX does, what it then reads from the link, and the link's state afterwards. The
// PBX answers nothing by itself.
TEST_F(V24LinkTest, SendingSideFollowsItsTable) {
    struct Step {
        const char* input;        // ACK0, ACK1, ENQ, TIMER, SETUP (its empty frame), EVENT (a data frame), "" (none)
        const char* output;       // what the PBX reads next, or "nothing"
        V24Link::SendState state; // afterwards
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const char* frame = "DATA 26 80 01 31";
    const Case cases[] = {
        {"the due acknowledgement", {{"ACK1", "nothing", V24Link::IDLE}}},
        {"a repeated older acknowledgement is ignored",
         {{"ACK0", "nothing", V24Link::AWAIT_ACK}, {"ACK0", "nothing", V24Link::AWAIT_ACK},
          {"ACK1", "nothing", V24Link::IDLE}}},
        {"traffic from the PBX leaves the timer running",
         {{"EVENT", "ACK0", V24Link::AWAIT_ACK}, {"ENQ", "ACK0", V24Link::AWAIT_ACK},
          {"TIMER", "ENQ", V24Link::AWAIT_REPLY}, {"ACK1", "nothing", V24Link::IDLE}}},
        {"the answer to an enquiry that lacks the frame has it resent",
         {{"TIMER", "ENQ", V24Link::AWAIT_REPLY}, {"ACK0", frame, V24Link::AWAIT_ACK},
          {"ACK1", "nothing", V24Link::IDLE}}},
        {"the third expiry for one frame restarts, resends included",
         {{"TIMER", "ENQ", V24Link::AWAIT_REPLY}, {"ACK0", frame, V24Link::AWAIT_ACK},
          {"TIMER", "ENQ", V24Link::AWAIT_REPLY}, {"ACK0", frame, V24Link::AWAIT_ACK},
          {"TIMER", "nothing", V24Link::CLOSED}}},
        {"an empty frame from the PBX has the frame resent",
         {{"SETUP", "ACK0", V24Link::AWAIT_ACK}, {"", frame, V24Link::AWAIT_ACK}, {"ACK1", "nothing", V24Link::IDLE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        line().setAutoAcknowledge(true);
        open();
        line().setAutoAcknowledge(false);
        line().setAutoResend(false);
        line().setAutoAnswerEnquiry(false);
        link->sendMessage(data("26 80 01 31"));
        ASSERT_EQ(host.nextFrame(), frame);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.input);
            std::string input = step.input;
            bool sent = true;
            if (input == "ACK0") sent = line().sendAck0();
            if (input == "ACK1") sent = line().sendAck1();
            if (input == "ENQ") sent = line().sendEnq();
            if (input == "SETUP") sent = line().sendSetupFrame();
            if (input == "EVENT") sent = line().sendData(fromHex("26 80 01 32"));
            if (input == "TIMER") fireTimer();
            ASSERT_TRUE(sent);
            if (std::string(step.output) == "nothing") {
                host.runFor(0.05);
                EXPECT_EQ(line().queuedFrames(), 0u);
            } else {
                EXPECT_EQ(host.nextFrame(), step.output);
            }
            EXPECT_TRUE(host.runUntil([&] { return link->state() == step.state; }))
                << V24Link::stateName(link->state());
            bool awaiting = step.state == V24Link::AWAIT_ACK || step.state == V24Link::AWAIT_REPLY;
            EXPECT_EQ(link->enquiryTimer()->isScheduled(), awaiting);
        }
        if (link->state() == V24Link::CLOSED) {
            EXPECT_NE(host.sysLog().find("(ERR0027)Quorvel: PBX line restarted: enquiry limit: frame not acknowledged "
                                         "after 2 enquiries; messages dropped: 1 for the PBX (1 in flight), 0 for the "
                                         "client\n"),
                      std::string::npos)
                << host.sysLog();
        }
        link->reinit();
    }
}

// A NAK has the frame resent, up to the limit; the NAK after that gives the line up.
TEST_F(V24LinkTest, NakResendsFrameInFlightUpToTheLimit) {
    open();
    line().setAutoAcknowledge(false);
    line().setAutoResend(false);
    link->sendMessage(data("26 80 01 31"));
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    for (uint32_t i = 0; i < V24Link::kNakLimit; i++) {
        ASSERT_TRUE(line().sendNak());
        EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    }
    EXPECT_EQ(link->nakCount(), V24Link::kNakLimit);
    ASSERT_TRUE(line().sendNak());
    ASSERT_TRUE(host.runUntil([this] { return link->v24Socket() == nullptr; }));
    EXPECT_NE(host.sysLog().find("(ERR0027)Quorvel: PBX line restarted: NAK limit: frame refused 11 times; messages "
                                 "dropped: 1 for the PBX (1 in flight), 0 for the client\n"),
              std::string::npos)
        << host.sysLog();
}

// A line that takes no output (flow control holding it, the PBX not reading) keeps what was not
// written and writes it when the line takes it again; the enquiry timer waits for the whole frame.
TEST_F(V24LinkTest, FrameHeldBackByTheLineGoesOutWholeAndOnlyThenRunsTheTimer) {
    open();
    line().setAutoAcknowledge(false);
    // The daemon's side of the line is full: what the PBX has not read fills the kernel's buffer.
    int filler = line().slaveFd();
    fcntl(filler, F_SETFL, fcntl(filler, F_GETFL) | O_NONBLOCK);
    // The terminal moves what was written on to the other side in the background: full is when
    // a pause frees no more room.
    Bytes junk(4096, '\xff');
    size_t filled = 0;
    for (size_t round = 1; round > 0;) {
        round = 0;
        for (ssize_t n; (n = ::write(filler, junk.data(), junk.size())) > 0;) round += (size_t)n;
        filled += round;
        usleep(50000);
    }
    ASSERT_GT(filled, 0u);
    Bytes payload = fromHex("26 80 f7") + Bytes(247, '\x10'); // every byte escaped: a long frame
    EXPECT_EQ(link->sendMessage(FData::dataWithBytes(payload.data(), (uint32_t)payload.size())), 1);
    EXPECT_EQ(link->state(), V24Link::SENDING);
    EXPECT_TRUE(link->enquiryTimer()->isScheduled()); // only as the limit for a line that takes nothing
    EXPECT_EQ(link->enquiryTimer()->interval(), link->enquiryInterval() * V24Link::kStallIntervals);

    // The PBX reads again: the junk, then the frame, whole.
    EXPECT_EQ(host.nextFrame(), "DATA " + toHex(payload));
    ASSERT_TRUE(host.runUntil([this] { return link->state() == V24Link::AWAIT_ACK; }));
    EXPECT_EQ(link->enquiryTimer()->interval(), link->enquiryInterval());
    ASSERT_TRUE(line().sendAck1());
    ASSERT_TRUE(host.runUntil([this] { return link->state() == V24Link::IDLE; }));
}

// A NAK with nothing in flight is line noise: one line, and the session goes on. While the setup
// frame is unanswered, a NAK has it sent again.
TEST_F(V24LinkTest, NakWithNothingInFlightIsIgnoredAndNakOfSetupFrameResendsIt) {
    open();
    ASSERT_TRUE(line().sendNak());
    ASSERT_TRUE(line().sendEnq()); // answered only after the NAK was taken
    EXPECT_EQ(host.nextFrame(), "ACK1");
    EXPECT_NE(link->v24Socket(), nullptr);
    EXPECT_NE(linkLog().find("(ASSERTION FAILED) RouterApplication::processV24message: _lastV24Message is empty, but "
                             "got NAK, ignoring\n"),
              std::string::npos);
    EXPECT_EQ(linkLog().find("Got a problem while processEvent"), std::string::npos);

    link->reinit();
    line().setAutoAcknowledge(false);
    link->clientConnected();
    EXPECT_EQ(host.nextFrame(), "DATA (setup)");
    ASSERT_TRUE(line().sendNak());
    EXPECT_EQ(host.nextFrame(), "DATA (setup)");
    ASSERT_TRUE(line().sendAck0());
    ASSERT_TRUE(host.runUntil([this] { return link->acknowledged(); }));
}

// Every correct frame from the PBX is acknowledged, ACK0 and ACK1 in turn, and handed on; an
// enquiry repeats the last acknowledgement; a restarted link begins again with ACK0.
TEST_F(V24LinkTest, ReceivedFramesAreAcknowledgedInTurnAndEnquiryRepeatsLast) {
    open();
    ASSERT_TRUE(line().sendEnq());
    EXPECT_EQ(host.nextFrame(), "ACK1"); // none sent yet
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 31")));
    EXPECT_EQ(host.nextFrame(), "ACK0");
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 31"))); // a repeated frame is delivered again
    EXPECT_EQ(host.nextFrame(), "ACK1");
    ASSERT_TRUE(line().sendEnq());
    EXPECT_EQ(host.nextFrame(), "ACK1");
    EXPECT_EQ(peer.messages, (std::vector<std::string>{"26 80 01 31", "26 80 01 31"}));

    link->reinit();
    EXPECT_EQ(link->v24Socket(), nullptr);
    open();
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 32")));
    EXPECT_EQ(host.nextFrame(), "ACK0");
}

// Every token of a read is answered in order, also behind a bad frame, an enquiry or line noise:
// nothing waits for a later read. A lone DLE costs no frame.
TEST_F(V24LinkTest, EveryTokenOfAReadIsAnsweredInOrder) {
    open();
    Bytes bad = line().dataFrame(fromHex("26 80 01 31"));
    bad.back() = (char)(bad.back() ^ 1);
    Bytes read = bad + line().dataFrame(fromHex("26 80 01 32")) + fromHex("10 05 15 10") +
                 line().dataFrame(fromHex("26 80 01 33")) + fromHex("41 42 10 30") +
                 line().dataFrame(fromHex("26 80 01 34"));
    ASSERT_TRUE(line().sendBytes(read));
    for (const char* answer : {"NAK", "ACK0", "ACK0", "ACK1", "ACK0"}) EXPECT_EQ(host.nextFrame(), answer);
    EXPECT_TRUE(line().quietFor(0.1));
    EXPECT_EQ(toHex(line().received()), "15 10 30 10 30 10 31 10 30");
    EXPECT_EQ(peer.messages, (std::vector<std::string>{"26 80 01 32", "26 80 01 33", "26 80 01 34"}));
    EXPECT_NE(link->v24Socket(), nullptr);
}

TEST_F(V24LinkTest, EmptyFrameFromPbxIsAcknowledgedAndFrameInFlightResent) {
    open();
    line().setAutoAcknowledge(false);
    link->sendMessage(data("26 80 01 31"));
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    ASSERT_TRUE(line().sendSetupFrame());
    EXPECT_EQ(host.nextFrame(), "ACK0");
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    EXPECT_TRUE(peer.messages.empty());
    EXPECT_NE(linkLog().find("RouterApplication : Got empty message from V24 (setup ?) => ignoring\n"),
              std::string::npos);
}

TEST_F(V24LinkTest, TimerSendsTwoEnquiriesThenRestarts) {
    open();
    line().setAutoAcknowledge(false);
    line().setAutoAnswerEnquiry(false);
    link->sendMessage(data("26 80 01 31"));
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    for (int i = 0; i < 2; i++) {
        fireTimer();
        EXPECT_EQ(host.nextFrame(), "ENQ");
        EXPECT_TRUE(link->enquiryTimer()->isScheduled());
    }
    fireTimer();
    EXPECT_EQ(link->v24Socket(), nullptr);
    EXPECT_NE(linkLog().find("(ASSERTION FAILED) RouterApplication::processEvent: _lastV24Message "
                             "(<10 02 26 80 01 31 10 03 eb >) NOT acknowledged after 2 enquiries\n"
                             "Closing V24-connection...\n"),
              std::string::npos);
}

TEST_F(V24LinkTest, TimerWithNothingInFlightOnlyWritesALine) {
    open();
    fireTimer();
    EXPECT_NE(link->v24Socket(), nullptr);
    EXPECT_TRUE(line().quietFor(0.1));
    EXPECT_NE(linkLog().find("(ASSERTION FAILED) RouterApplication::processEvent: got a TIMER_EVENT but have no "
                             "un-acknowledged messages, ignoring\n"),
              std::string::npos);
}

// A readiness report with nothing to read (EAGAIN) is no failure of the line.
TEST_F(V24LinkTest, ReadWithoutDataKeepsTheLine) {
    open();
    FEvent* event = new FEvent();
    event->setType(SOCKET_NOTIFY);
    event->setUserData(link->v24Socket());
    link->processEvent(event);
    event->release();
    EXPECT_NE(link->v24Socket(), nullptr);
    EXPECT_EQ(link->state(), V24Link::IDLE);
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 31")));
    EXPECT_EQ(host.nextFrame(), "ACK0");
    EXPECT_EQ(peer.messages, (std::vector<std::string>{"26 80 01 31"}));
}

// A read report for a descriptor that is not the line's is read there and dropped with one line;
// the line goes on as before.
TEST_F(V24LinkTest, ReadReportForAnotherDescriptorIsDroppedWithOneLine) {
    open();
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    Bytes frame = line().dataFrame(fromHex("26 80 01 31"));
    ASSERT_EQ(write(ends[1], frame.data(), frame.size()), (ssize_t)frame.size());
    FSocket* other = new FSocket(ends[0], link);
    FEvent* event = new FEvent();
    event->setType(SOCKET_NOTIFY);
    event->setUserData(other);
    link->processEvent(event);
    event->release();
    const std::string dropped = std::string("(ASSERTION FAILED) RouterApplication::processEvent:Got SOCKET_NOTIFY for "
                                            "unknown fd ") + other->description()->cString() + "\n";
    EXPECT_EQ(countOccurrences(linkLog(), dropped), 1u);
    EXPECT_TRUE(line().quietFor(0.1));
    EXPECT_TRUE(peer.messages.empty());
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 32")));
    EXPECT_EQ(host.nextFrame(), "ACK0");
    EXPECT_EQ(peer.messages, (std::vector<std::string>{"26 80 01 32"}));
    other->release();
    close(ends[1]);
}

// Every token taken from a read is traced, up to the TT_PENDING that ends it; a closed line keeps
// what it is handed and takes no token from it.
TEST_F(V24LinkTest, TokensTakenAreTracedAndAClosedLineTakesNone) {
    const std::string traced = "RouterApplication::processV24message got\ttoken:";
    Bytes frame = line().dataFrame(fromHex("26 80 01 31"));
    EXPECT_TRUE(link->processV24message(FData::dataWithBytes((const uint8_t*)frame.data(), (uint32_t)frame.size())));
    EXPECT_EQ(link->tokenizer()->bufferedLength(), frame.size());
    EXPECT_EQ(countOccurrences(host.log("SerialTokenizer.log"), traced), 0u);
    EXPECT_TRUE(peer.messages.empty());
    link->reinit(); // the bytes kept go, as at every restart

    open();
    ASSERT_TRUE(line().sendBytes(line().dataFrame(fromHex("26 80 01 32")) + fromHex("10 05")));
    EXPECT_EQ(host.nextFrame(), "ACK0");
    EXPECT_EQ(host.nextFrame(), "ACK0");
    // The reads may be cut anywhere: the tokens other than TT_PENDING come in order all the same.
    std::string taken;
    std::string last;
    std::string trace = host.log("SerialTokenizer.log");
    for (size_t at = trace.find(traced); at != std::string::npos; at = trace.find(traced, at + 1)) {
        last = trace.substr(at + traced.size(), trace.find('\n', at) - at - traced.size());
        if (last != "TT_PENDING") taken += last + " ";
    }
    EXPECT_EQ(taken, "TT_ACK0 TT_MESSAGE TT_ENQ ");
    EXPECT_EQ(last, "TT_PENDING");
    EXPECT_EQ(peer.messages, (std::vector<std::string>{"26 80 01 32"}));
}

// Traffic from the PBX while a frame of the link is in flight leaves the enquiry timer running: a
// lost acknowledgement is asked for, whatever else the PBX sends.
TEST_F(V24LinkTest, FrameFromPbxWhileOwnFrameInFlightLeavesTimerRunning) {
    open();
    line().setAutoAcknowledge(false);
    link->sendMessage(data("26 80 01 31"));
    EXPECT_EQ(host.nextFrame(), "DATA 26 80 01 31");
    EXPECT_TRUE(link->enquiryTimer()->isScheduled());
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 32")));
    EXPECT_EQ(host.nextFrame(), "ACK0");
    EXPECT_TRUE(link->enquiryTimer()->isScheduled());
    EXPECT_EQ(link->state(), V24Link::AWAIT_ACK);
}

TEST_F(V24LinkTest, WithoutLineNothingIsWrittenAndTimerStaysOff) {
    EXPECT_EQ(link->send_V24Message(data("10 05")), 0);
    EXPECT_FALSE(link->enquiryTimer()->isScheduled());
    EXPECT_NE(linkLog().find("(ASSERTION FAILED) RouterApplication::send_V24Message: no v24Socket\n"),
              std::string::npos);
}

TEST_F(V24LinkTest, StoppedLinkClosesLineAndIgnoresEvents) {
    open();
    link->stop();
    EXPECT_EQ(link->v24Socket(), nullptr);
    EXPECT_TRUE(link->isStopped());
    std::string before = linkLog();
    fireTimer();
    ASSERT_TRUE(line().sendData(fromHex("26 80 01 31")));
    EXPECT_TRUE(line().quietFor(0.1));
    host.runFor(0.05);
    EXPECT_EQ(linkLog(), before);
    EXPECT_TRUE(peer.messages.empty());
}

// The line's settings; an unsupported speed falls back to 9600 and stays stored for later readers.
TEST_F(V24LinkTest, UnsupportedSpeedIsStoredAs9600) {
    configuration->setObjectForCStringKey(FNumber::numberWithInt(100), "baudRate");
    open();
    FObject* stored = configuration->objectForCStringKey("baudRate");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->description()->isEqualToCString("9600"), true);
    EXPECT_NE(linkLog().find("configured to 9600 baud, 8 databits, none parity, 1 stopbits"), std::string::npos);
    EXPECT_NE(host.sysLog().find("(WRN0008)Quorvel: Baudrate 100 for serial device not supported ! Setting to "
                                 "default (9600)\n"),
              std::string::npos);
}

// The line is the daemon's alone while it is open: locked and in exclusive mode; both end with it.
TEST_F(V24LinkTest, OpenLineIsLockedAndExclusiveUntilClosed) {
    auto exclusive = [this] {
        int on = -1;
        return ioctl(line().slaveFd(), TIOCGEXCL, &on) == 0 && on == 1;
    };
    auto lockable = [this] {
        int fd = ::open(line().devicePath().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        bool taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        return taken;
    };
    EXPECT_FALSE(exclusive());
    open();
    EXPECT_TRUE(exclusive());
    EXPECT_FALSE(lockable());
    link->reinit();
    EXPECT_FALSE(exclusive());
    EXPECT_TRUE(lockable());
}

// A line that cannot be had is waited out: the attempt fails with the outage's two lines, the
// status says why, a second attempt says nothing new, and the line that comes back says so once.
TEST_F(V24LinkTest, UnusableDeviceIsWaitedOutNotFatal) {
    struct Case {
        std::string device;    // "serialDevice"
        bool locked;           // another program holds the device's lock
        std::string sysLine;   // the coded line
        std::string linkLine;  // the assertion line
        std::string state;     // lineState() afterwards
    };
    const std::string pty = line().devicePath();
    const Case cases[] = {
        {"/nonexistent/tty", false,
         "(ERR0021)Quorvel: Could not open serial device /nonexistent/tty: 2 = No such file or directory \n",
         "(ASSERTION FAILED) RouterApplication::init_serial_device: open /nonexistent/tty: 2 = No such file or "
         "directory \n",
         "unavailable: No such file or directory"},
        {"/dev/null", false,
         "(ERR0022)Quorvel: Could not get attributes for serial device /dev/null: 25 = Inappropriate ioctl for device \n",
         "(ASSERTION FAILED) RouterApplication::init_serial_device: tcgetattr /dev/null: 25 = Inappropriate ioctl for "
         "device \n",
         "unavailable: Inappropriate ioctl for device"},
        {pty, true, "(ERR0021)Quorvel: Could not open serial device " + pty + ": 11 = device is in use \n",
         "(ASSERTION FAILED) RouterApplication::init_serial_device: open " + pty + ": 11 = device is in use \n",
         "unavailable: device is in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        configuration->setObjectForCStringKey(FString::stringWithCString(c.device.c_str()), "serialDevice");
        int holder = -1;
        if (c.locked) {
            holder = ::open(c.device.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
        }
        size_t sysBefore = host.sysLog().size();
        EXPECT_FALSE(link->init_serial_device());
        EXPECT_EQ(link->v24Socket(), nullptr);
        EXPECT_EQ(std::string(link->lineState()), c.state);
        EXPECT_EQ(host.sysLog().substr(sysBefore), c.sysLine);
        EXPECT_NE(linkLog().find(c.linkLine), std::string::npos) << linkLog();
        if (holder >= 0) ::close(holder);
        // The next attempt of the same outage (a minute has not passed) adds no line.
        sysBefore = host.sysLog().size();
        if (!c.locked) {
            EXPECT_FALSE(link->init_serial_device());
        }
        EXPECT_EQ(host.sysLog().substr(sysBefore), "");
        // Back: one line says so, and the line is served as ever; the outage is over.
        configuration->setObjectForCStringKey(FString::stringWithCString(pty.c_str()), "serialDevice");
        sysBefore = host.sysLog().size();
        ASSERT_TRUE(link->init_serial_device());
        EXPECT_EQ(host.sysLog().substr(sysBefore),
                  "Quorvel: Serial device " + pty + " is available again\nQuorvel Serial Device initialized.\n");
        EXPECT_EQ(std::string(link->lineState()), "up");
        link->reinit();
    }
}

} // namespace
