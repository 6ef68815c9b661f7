// Descriptor registrations, the poll() wait and the file-handle list of the loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include "foundation/FArray.h"
#include "runloop/FTimer.h"
#include "runloop/FileHandle.h"
#include "tests/support/LoopFixture.h"

using namespace testsupport;

namespace {

// One readiness report.
struct Report {
    int fd;        // the descriptor reported
    bool writable; // found writable
    bool readable; // found readable
    bool operator==(const Report& other) const {
        return fd == other.fd && writable == other.writable && readable == other.readable;
    }
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << "{fd " << r.fd << (r.writable ? " w" : "") << (r.readable ? " r" : "") << "}";
}

// Receives readiness callbacks; may act on the loop from inside one.
class DescriptorProbe : public FObject {
public:
    std::vector<Report> reports;       // every callback, in order
    std::function<void()> onReport;    // run inside each callback when set
};

void recordReadiness(int fd, FObject* object, bool writable, bool readable) {
    DescriptorProbe* probe = static_cast<DescriptorProbe*>(object);
    probe->reports.push_back({fd, writable, readable});
    if (probe->onReport) probe->onReport();
}

void otherCallback(int fd, FObject* object, bool writable, bool readable) {
    static_cast<DescriptorProbe*>(object)->reports.push_back({-fd, writable, readable});
}

// A pipe closed with the test.
struct Pipe {
    Pipe() {
        int ends[2];
        if (pipe(ends) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
    ~Pipe() {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
    void makeReadable() { ASSERT_EQ(1, write(writeEnd, "x", 1)); }
    int readEnd = -1;  // O_RDONLY
    int writeEnd = -1; // O_WRONLY
};

class FdEventLoopTest : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        probe = new DescriptorProbe();
        other = new DescriptorProbe();
    }
    void TearDown() override {
        probe->release();
        other->release();
        LoopFixture::TearDown();
    }
    DescriptorProbe* probe = nullptr;
    DescriptorProbe* other = nullptr;
};

} // namespace

TEST_F(FdEventLoopTest, RegisteringTwiceKeepsOneRegistrationWithTheSecondValues) {
    Pipe p;
    p.makeReadable();
    loop->addDescriptor(p.readEnd, otherCallback, other, 0, false);
    loop->addDescriptor(p.readEnd, recordReadiness, probe, 0, false);
    EXPECT_EQ(1u, loop->descriptorCount());
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_TRUE(other->reports.empty());
    EXPECT_EQ((std::vector<Report>{{p.readEnd, false, true}}), probe->reports);

    loop->removeDescriptor(p.readEnd + 1000); // unknown: nothing happens
    EXPECT_EQ(1u, loop->descriptorCount());
    loop->removeDescriptor(p.readEnd);
    EXPECT_EQ(0u, loop->descriptorCount());
    EXPECT_FALSE(loop->isDescriptorRegistered(p.readEnd));
}

TEST_F(FdEventLoopTest, OnlyReadyDescriptorsAreReportedInRegistrationOrder) {
    Pipe a, b, c;
    loop->addDescriptor(c.readEnd, recordReadiness, probe, 0, false);
    loop->addDescriptor(a.readEnd, recordReadiness, probe, 0, false);
    loop->addDescriptor(b.readEnd, recordReadiness, probe, 0, false);
    loop->pollDescriptors(POLL_SHORT); // nothing ready: the wait times out, nothing reported
    EXPECT_TRUE(probe->reports.empty());
    a.makeReadable();
    c.makeReadable();
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{c.readEnd, false, true}, {a.readEnd, false, true}}), probe->reports);
}

TEST_F(FdEventLoopTest, ACallbackThatRemovesItselfIsNotCalledAgain) {
    Pipe p;
    p.makeReadable(); // stays readable: nothing reads it
    probe->onReport = [&] { loop->removeDescriptor(p.readEnd); };
    loop->addDescriptor(p.readEnd, recordReadiness, probe, 0, false);
    loop->pollDescriptors(POLL_SHORT);
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ(1u, probe->reports.size());
    EXPECT_EQ(0u, loop->descriptorCount());
}

TEST_F(FdEventLoopTest, RegistrationsChangedDuringDispatchTakeEffectFromTheNextWait) {
    Pipe first, second, added;
    first.makeReadable();
    second.makeReadable();
    added.makeReadable();
    // The first callback removes the second registration and adds a new one: neither is called in
    // this pass.
    probe->onReport = [&] {
        if (probe->reports.size() == 1) {
            loop->removeDescriptor(second.readEnd);
            loop->addDescriptor(added.readEnd, otherCallback, other, 0, false);
        }
    };
    loop->addDescriptor(first.readEnd, recordReadiness, probe, 0, false);
    loop->addDescriptor(second.readEnd, recordReadiness, probe, 0, false);
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{first.readEnd, false, true}}), probe->reports);
    EXPECT_TRUE(other->reports.empty());

    probe->onReport = nullptr; // changed once: a second change would replace the new registration
    probe->reports.clear();
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{first.readEnd, false, true}}), probe->reports);
    EXPECT_EQ((std::vector<Report>{{-added.readEnd, false, true}}), other->reports);
}

namespace {

// A callback object whose calls and end are recorded outside it, so that both can be checked
// after it has gone.
class DoomedProbe : public FObject {
public:
    DoomedProbe(std::vector<Report>* log, bool* destroyed) : log(log), destroyed(destroyed) {}
    ~DoomedProbe() override { *destroyed = true; }
    std::vector<Report>* log; // where its callbacks are recorded; the test's
    bool* destroyed;          // set when it is destroyed; the test's
};

void recordDoomed(int fd, FObject* object, bool writable, bool readable) {
    static_cast<DoomedProbe*>(object)->log->push_back({fd, writable, readable});
}

} // namespace

// A callback ends another registration and lets go of the last ownership of that registration's
// object, and replaces a third: neither the ended nor the replaced registration is called in this
// pass, and the object lives until the pass is over (freed in the middle of it, calling it would
// touch freed memory).
TEST_F(FdEventLoopTest, ARegistrationEndedOrReplacedByAnEarlierCallbackIsNotCalled) {
    Pipe first, ended, replaced, last;
    for (Pipe* p : {&first, &ended, &replaced, &last}) p->makeReadable();
    std::vector<Report> doomedCalls;
    bool destroyed = false;
    bool destroyedDuringPass = false;
    DoomedProbe* doomed = new DoomedProbe(&doomedCalls, &destroyed); // the test's ownership
    probe->onReport = [&] {
        if (probe->reports.size() == 1) {
            loop->removeDescriptor(ended.readEnd);
            doomed->release(); // the last ownership outside the loop's pass
            loop->addDescriptor(replaced.readEnd, otherCallback, other, 0, false);
        } else if (probe->reports.size() == 2) {
            destroyedDuringPass = destroyed;
        }
    };
    loop->addDescriptor(first.readEnd, recordReadiness, probe, 0, false);
    loop->addDescriptor(ended.readEnd, recordDoomed, doomed, 0, false);
    loop->addDescriptor(replaced.readEnd, recordReadiness, probe, 0, false);
    loop->addDescriptor(last.readEnd, recordReadiness, probe, 0, false);
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{first.readEnd, false, true}, {last.readEnd, false, true}}), probe->reports);
    EXPECT_TRUE(doomedCalls.empty());
    EXPECT_TRUE(other->reports.empty());
    EXPECT_FALSE(destroyedDuringPass);
    EXPECT_TRUE(destroyed); // released by the pass once it was over

    probe->onReport = nullptr;
    probe->reports.clear();
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{first.readEnd, false, true}, {last.readEnd, false, true}}), probe->reports);
    EXPECT_EQ((std::vector<Report>{{-replaced.readEnd, false, true}}), other->reports);
    EXPECT_EQ(3u, loop->descriptorCount());
    for (Pipe* p : {&first, &replaced, &last}) loop->removeDescriptor(p->readEnd);
}

// What a registration asks for and the access mode decide what the wait watches: a write-only
// descriptor is never watched for reading, only descriptors open for writing are watched for
// writing, and a registration that does not ask for reading is never told of it.
TEST_F(FdEventLoopTest, InterestsAndAccessModeDecideTheWatch) {
    Pipe p;
    int readWrite = open("/dev/null", O_RDWR);
    ASSERT_GE(readWrite, 0);
    struct Case {
        const char* what;  // the registration
        int fd;            // descriptor registered
        bool wantRead;     // registration asks for readability
        bool wantWrite;    // registration asks for writability
        bool called;       // a report is expected
        bool writable;     // reported writable
        bool readable;     // reported readable
    };
    p.makeReadable();
    const Case cases[] = {
        {"write-only, reading only", p.writeEnd, true, false, false, false, false},
        {"write-only, also writing", p.writeEnd, true, true, true, true, false},
        {"write-only, writing only", p.writeEnd, false, true, true, true, false},
        {"read-only, also writing", p.readEnd, true, true, true, false, true},
        {"read-only, writing only", p.readEnd, false, true, false, false, false}, // readable, not asked
        {"read-write, also writing", readWrite, true, true, true, true, true},
        {"read-write, reading only", readWrite, true, false, true, false, true},
        {"read-write, writing only", readWrite, false, true, true, true, false},
        {"read-write, neither", readWrite, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        probe->reports.clear();
        loop->addDescriptor(c.fd, recordReadiness, probe, 0, c.wantWrite, c.wantRead);
        ASSERT_NE(loop->registrationOf(c.fd), nullptr); // kept even when it asks for nothing
        EXPECT_EQ(c.wantRead, loop->registrationOf(c.fd)->wantRead());
        loop->pollDescriptors(POLL_SHORT);
        loop->removeDescriptor(c.fd);
        if (c.called) {
            EXPECT_EQ((std::vector<Report>{{c.fd, c.writable, c.readable}}), probe->reports);
        } else {
            EXPECT_TRUE(probe->reports.empty());
        }
    }
    close(readWrite);
}

// A registration whose descriptor is not open is dropped with one line, without stopping the wait
// for the others; a descriptor numbered beyond what select() could watch is served like any other.
TEST_F(FdEventLoopTest, AClosedDescriptorIsDroppedAndAHighOneIsServed) {
    Pipe ready;
    ready.makeReadable();
    int closed;
    {
        Pipe gone;
        closed = gone.readEnd;
    }
    loop->addDescriptor(closed, otherCallback, other, 0, false);

    // An open descriptor numbered beyond FD_SETSIZE, when the limits allow one.
    int high = -1;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max > (rlim_t)FD_SETSIZE + 8) {
        struct rlimit raised = limit;
        raised.rlim_cur = FD_SETSIZE + 8;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) high = dup2(ready.readEnd, FD_SETSIZE + 4);
    }
    if (high >= 0) loop->addDescriptor(high, recordReadiness, probe, 0, false);

    loop->addDescriptor(ready.readEnd, recordReadiness, probe, 0, false);
    StderrCapture capture;
    loop->pollDescriptors(POLL_SHORT);
    loop->pollDescriptors(POLL_SHORT); // the dropped registration is not reported again
    EXPECT_EQ("(ASSERTION FAILED)FdEventLoop::pollDescriptors: descriptor " + std::to_string(closed) +
                  " is not open, its registration is dropped\n",
              stripTimeStamps(capture.text()));
    EXPECT_FALSE(loop->isDescriptorRegistered(closed));
    EXPECT_TRUE(other->reports.empty());
    std::vector<Report> expected;
    for (int i = 0; i < 2; i++) {
        if (high >= 0) expected.push_back({high, false, true});
        expected.push_back({ready.readEnd, false, true});
    }
    EXPECT_EQ(expected, probe->reports);
    if (high >= 0) {
        loop->removeDescriptor(high);
        close(high);
        setrlimit(RLIMIT_NOFILE, &limit);
    } else {
        GTEST_SKIP() << "no descriptor beyond FD_SETSIZE allowed here";
    }
}

// The access mode is read when a descriptor is registered, not before each wait. A registration
// removed from outside its own callback may be followed by a close, so a number used again is
// looked at afresh: here the second file is write-only and must not be watched for reading.
TEST_F(FdEventLoopTest, ADescriptorNumberUsedAgainIsLookedAtAfresh) {
    int fd = open("/dev/null", O_RDWR); // /dev/null is always ready for what it is open for
    ASSERT_GE(fd, 0);
    // The callback asks for one report at a time, as a socket does.
    probe->onReport = [&] { loop->addDescriptor(fd, recordReadiness, probe, 0, false); };
    loop->addDescriptor(fd, recordReadiness, probe, 0, false);
    loop->pollDescriptors(POLL_SHORT);
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{fd, false, true}, {fd, false, true}}), probe->reports);

    loop->removeDescriptor(fd);
    int writeOnly = open("/dev/null", O_WRONLY);
    ASSERT_EQ(dup2(writeOnly, fd), fd); // the same number, now a write-only file
    close(writeOnly);
    probe->onReport = nullptr;
    probe->reports.clear();
    loop->addDescriptor(fd, recordReadiness, probe, 0, false);
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_TRUE(probe->reports.empty());
    loop->addDescriptor(fd, recordReadiness, probe, 0, true);
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{fd, true, false}}), probe->reports);
    loop->removeDescriptor(fd);
    close(fd);
}

TEST_F(FdEventLoopTest, WaitEndsWithTheFirstTimerAndFiresIt) {
    Trace seen;
    Probe* target = new Probe("t", &seen);
    FTimer* timer = new FTimer(target, 0.02);
    timer->start();
    // Nothing else to wait for: nextEvent blocks in the wait, which ends when the timer is due;
    // the turn after lets it fire and the next takes its event.
    int turns = 0;
    while (turn() != TIMER_EVENT) ASSERT_LT(++turns, 1000);
    EXPECT_EQ((Trace{"t:event:0"}), seen);
    EXPECT_EQ(timer, target->lastUserData);
    timer->release();
    target->release();
}

TEST_F(FdEventLoopTest, AReadyDescriptorEndsABlockingWait) {
    Pipe p;
    p.makeReadable();
    loop->addDescriptor(p.readEnd, recordReadiness, probe, 0, false);
    loop->waitForEvents(); // no timer: would wait forever without the ready descriptor
    EXPECT_EQ((std::vector<Report>{{p.readEnd, false, true}}), probe->reports);
}

namespace {

// A file handle driven by the test: its own descriptor and wishes, its reports recorded.
class ProbeHandle : public FileHandle {
public:
    ProbeHandle(int fd, bool wantRead, bool wantWrite)
        : FileHandle(nullptr), fd(fd), wantRead(wantRead), wantWrite(wantWrite) {}
    int fileDescriptor() const override { return fd; }
    bool isSelectRead() const override { return wantRead; }
    bool isSelectWrite() const override { return wantWrite; }
    ~ProbeHandle() override {
        if (destroyed) *destroyed = true;
    }
    void processSelect(int descriptor, bool writable, bool readable) override {
        log->push_back({descriptor, writable, readable});
        if (closeOnReport) fd = -1;
        if (onReport) onReport();
    }
    int fd;                      // reported descriptor; -1 drops the handle
    bool wantRead;               // watched for reading
    bool wantWrite;              // watched for writing
    bool closeOnReport = false;  // gives up its descriptor when reported
    std::vector<Report> reports; // processSelect calls, unless they go elsewhere
    std::vector<Report>* log = &reports; // where processSelect calls are recorded
    bool* destroyed = nullptr;   // set when the handle is destroyed, when given
    std::function<void()> onReport; // run inside each processSelect when set
};

} // namespace

TEST_F(FdEventLoopTest, FileHandlesAreScannedEveryWaitAndDroppedWithoutADescriptor) {
    Pipe readable, idle;
    readable.makeReadable();
    ProbeHandle* reader = new ProbeHandle(readable.readEnd, true, false);
    ProbeHandle* quiet = new ProbeHandle(idle.readEnd, true, false);  // nothing to read
    ProbeHandle* writer = new ProbeHandle(idle.writeEnd, false, true); // a pipe with room
    ProbeHandle* gone = new ProbeHandle(-1, true, false);             // dropped before the wait
    ProbeHandle* closing = new ProbeHandle(readable.readEnd, true, false);
    closing->closeOnReport = true;                                    // dropped after its report
    FMutableArray* list = FdEventLoop::fileHandleList();
    list->removeAllObjects();
    for (ProbeHandle* h : {reader, gone, quiet, closing, writer}) list->addObject(h);

    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{readable.readEnd, false, true}}), reader->reports);
    EXPECT_EQ((std::vector<Report>{{idle.readEnd, false, false}}), quiet->reports); // called though not ready
    EXPECT_EQ((std::vector<Report>{{idle.writeEnd, true, false}}), writer->reports);
    EXPECT_TRUE(gone->reports.empty());
    EXPECT_EQ(1u, closing->reports.size());
    ASSERT_EQ(3u, list->count());
    EXPECT_EQ(reader, list->objectAtIndex(0));
    EXPECT_EQ(quiet, list->objectAtIndex(1));
    EXPECT_EQ(writer, list->objectAtIndex(2));

    loop->removeAllFileHandles(); // what the application does when it terminates
    EXPECT_EQ(0u, list->count());
    for (ProbeHandle* h : {reader, quiet, writer, gone, closing}) {
        h->fd = -1; // the pipes are closed by the test, not by the handles
        h->release();
    }
}

TEST_F(FdEventLoopTest, AFileHandleWhoseDescriptorIsNotOpenIsDroppedWithOneLine) {
    Pipe readable;
    readable.makeReadable();
    int closed;
    {
        Pipe gone;
        closed = gone.readEnd;
    }
    ProbeHandle* stale = new ProbeHandle(closed, true, false);
    ProbeHandle* reader = new ProbeHandle(readable.readEnd, true, false);
    FMutableArray* list = FdEventLoop::fileHandleList();
    list->removeAllObjects();
    list->addObject(stale);
    list->addObject(reader);

    StderrCapture capture;
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ("(ASSERTION FAILED)FdEventLoop::pollDescriptors: descriptor " + std::to_string(closed) +
                  " is not open, its registration is dropped\n",
              stripTimeStamps(capture.text()));
    EXPECT_TRUE(stale->reports.empty());
    EXPECT_EQ((std::vector<Report>{{readable.readEnd, false, true}}), reader->reports);
    ASSERT_EQ(1u, list->count());
    EXPECT_EQ(reader, list->objectAtIndex(0));

    list->removeAllObjects();
    for (ProbeHandle* h : {stale, reader}) {
        h->fd = -1;
        h->release();
    }
}

// The file-handle list follows the same rule: a handle's callback drops itself and the next handle
// from the list, their last owner, closes a third's descriptor, stops a fourth from asking to read
// and adds a fifth. The dropped ones live until the pass is over and the second is not called; the
// third is not called and leaves the list; the fourth hears that it was not found readable; the
// fifth waits for the next wait.
TEST_F(FdEventLoopTest, AFileHandleDroppedByAnEarlierCallbackIsNotCalled) {
    Pipe p;
    p.makeReadable();
    std::vector<Report> dropperCalls, droppedCalls;
    bool dropperDestroyed = false, droppedDestroyed = false, destroyedDuringPass = false;
    ProbeHandle* dropper = new ProbeHandle(p.readEnd, true, false);
    ProbeHandle* dropped = new ProbeHandle(p.readEnd, true, false);
    ProbeHandle* closed = new ProbeHandle(p.readEnd, true, false);
    ProbeHandle* stopped = new ProbeHandle(p.readEnd, true, false);
    ProbeHandle* added = new ProbeHandle(p.readEnd, true, false);
    dropper->log = &dropperCalls;
    dropper->destroyed = &dropperDestroyed;
    dropped->log = &droppedCalls;
    dropped->destroyed = &droppedDestroyed;
    FMutableArray* list = FdEventLoop::fileHandleList();
    list->removeAllObjects();
    for (ProbeHandle* h : {dropper, dropped, closed, stopped}) list->addObject(h);
    dropper->release(); // the list holds the last ownership of these two
    dropped->release();
    dropper->onReport = [&] {
        list->removeObjectAtIndex(0);
        list->removeObjectAtIndex(0);
        closed->fd = -1;
        stopped->wantRead = false;
        list->addObject(added);
    };
    stopped->onReport = [&] { destroyedDuringPass = dropperDestroyed || droppedDestroyed; };

    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{p.readEnd, false, true}}), dropperCalls);
    EXPECT_TRUE(droppedCalls.empty());
    EXPECT_TRUE(closed->reports.empty());
    EXPECT_EQ((std::vector<Report>{{p.readEnd, false, false}}), stopped->reports);
    EXPECT_TRUE(added->reports.empty());
    ASSERT_EQ(2u, list->count());
    EXPECT_EQ(stopped, list->objectAtIndex(0));
    EXPECT_EQ(added, list->objectAtIndex(1));
    EXPECT_FALSE(destroyedDuringPass);
    EXPECT_TRUE(dropperDestroyed && droppedDestroyed); // released by the pass once it was over

    stopped->wantRead = true;
    loop->pollDescriptors(POLL_SHORT);
    EXPECT_EQ((std::vector<Report>{{p.readEnd, false, true}}), added->reports);

    list->removeAllObjects();
    for (ProbeHandle* h : {closed, stopped, added}) {
        h->fd = -1;
        h->release();
    }
}
