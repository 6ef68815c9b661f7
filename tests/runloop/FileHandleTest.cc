// File handles: buffered non-blocking reads and writes, background connect and accept, their
// events, result codes and log lines.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/FApplication.h"
#include "app/FPerformance.h"
#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FTimer.h"
#include "runloop/FdEventLoop.h"
#include "runloop/FileHandle.h"
#include "tests/support/LoopFixture.h"
#include "tests/support/TestSupport.h"

using testsupport::StderrCapture;
using testsupport::TempDir;
using testsupport::drainPool;
using testsupport::readFile;
using testsupport::stripTimeStamps;

namespace {

// One event a file handle posted, as its processor saw it.
struct Seen {
    int type;                // 1400, 1401 or 1402
    FileHandle* handle;      // "fileHandle"
    bool hasData;            // "availableData" present
    std::string data;        // its bytes
    bool hasError;           // "connectError" present
    std::string error;       // its text
    FileHandle* accepted;    // "acceptedFileHandle", retained until clear()
};

// The processor of the handles under test: records their events.
class Recorder : public FObject {
public:
    // Starts from a record with nothing set and fills in what the event's dictionary holds under
    // the expected type. A missing entry casts to null and leaves its flag false, so hasData tells
    // an event without data from end of file, which arrives as data of length 0.
    void processEvent(FEvent* event) override {
        FDictionary* info = dynamic_cast<FDictionary*>(event->userData());
        Seen seen{event->type(), nullptr, false, "", false, "", nullptr};
        if (info) {
            seen.handle = dynamic_cast<FileHandle*>(info->objectForCStringKey("fileHandle"));
            if (FData* data = dynamic_cast<FData*>(info->objectForCStringKey("availableData"))) {
                seen.hasData = true;
                // Copied by length, so the bytes need no terminator and outlive the event.
                seen.data.assign(reinterpret_cast<const char*>(data->bytes()), data->length());
            }
            if (FString* error = dynamic_cast<FString*>(info->objectForCStringKey("connectError"))) {
                seen.hasError = true;
                seen.error = error->cString();
            }
            // The record takes a reference of its own so that the accepted handle outlives the
            // event. The copy made by push_back() adds none, and clear() gives this one back. The
            // plain handle above is not retained; the cases use it just to compare pointers.
            seen.accepted = FRetain(dynamic_cast<FileHandle*>(info->objectForCStringKey("acceptedFileHandle")));
        }
        events.push_back(seen);
    }
    // Lets go of the accepted handles, which hold this recorder as their processor.
    void clear() {
        // Iterates by reference, so the pointer inside the stored record is the one that is
        // released and nulled.
        for (Seen& seen : events) FClear(seen.accepted);
        events.clear();
    }
    std::vector<Seen> events; // in order of dispatch
};

// Target of the guard timer in runUntil(): the timer's event sets a flag that the waiting loop
// checks between turns.
class Alarm : public FObject {
public:
    void processEvent(FEvent*) override { rang = true; }
    bool rang = false; // the safety timer fired
};

// Gives each case a fresh application, FdEventLoop and recorder. Cases make their handles with
// handle(), start background work on them and turn the loop with runUntil(), then check what the
// recorder collected.
class FileHandleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The exit state is reached through a static call and so is not tied to one loop.
        // Resetting it here and again in TearDown() keeps a case from inheriting or leaving one.
        FEventLoop::resetExitState();
        FdEventLoop* loop = new FdEventLoop();
        app = new FApplication(loop, false);
        loop->release(); // the application holds it
        recorder = new Recorder();
    }
    void TearDown() override {
        // The order matters. The loop lets go of its handles while application and loop still
        // exist, the recorder then gives up the accepted handles that hold it as their processor,
        // and the test's own handles follow. Recorder and application go after them, and the pool
        // is drained last to free what the steps before left in it.
        app->eventLoop()->removeAllFileHandles();
        recorder->clear();
        for (FileHandle* handle : handles) handle->release();
        FClear(recorder);
        FClear(app);
        FEventLoop::resetExitState();
        drainPool();
    }

    // A handle of this test, released at the end.
    FileHandle* handle() {
        // The vector keeps the reference that new returned, so a case borrows the pointer and must
        // not release it. The handle has no descriptor until one of the init calls succeeds.
        FileHandle* h = new FileHandle(recorder);
        handles.push_back(h);
        return h;
    }
    // Turns the loop until done() holds; the limit only keeps a broken case from hanging.
    bool runUntil(const std::function<bool()>& done, double limit = 10.0) {
        Alarm* alarm = new Alarm();
        FTimer* guard = new FTimer(alarm, limit);
        guard->start();
        // done() is asked before each turn, so a condition that already holds costs no turn. A
        // turn may bring no event at all, which is why the pointer is checked before it is
        // processed.
        while (!done() && !alarm->rang) {
            FEvent* event = app->eventLoop()->nextEvent();
            if (event) app->eventLoop()->processEvent(event);
            // Frees what the turn left in the pool. Checks made after this can rely on what the
            // recorder copied or retained, not on objects that belonged to the event.
            drainPool();
        }
        // Stopped before the references are dropped, so a limit that has not run out yet cannot
        // ring for an alarm that is gone.
        guard->stop();
        guard->release();
        alarm->release();
        // Asked afresh instead of returning the alarm's flag: a condition met in the very turn in
        // which the timer fired still counts as success.
        return done();
    }
    bool inLoopList(FileHandle* h) {
        return FdEventLoop::fileHandleList()->indexOfObject(h) >= 0;
    }
    void setWriteBufferCapacity(int bytes) {
        // The cases call this before initialising the handle. A fresh handle reports a write
        // buffer capacity of 0; the buffer gets its size during initialisation.
        configuration->setObjectForCStringKey(FNumber::numberWithInt(bytes), "writeBufferCapacity");
    }

    FApplication* app = nullptr;      // owned
    Recorder* recorder = nullptr;     // owned
    std::vector<FileHandle*> handles; // owned
};

// A port on the loopback interface that nobody listens on right now.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    // The port stays 0, which asks the system to choose a free one in bind(); getsockname() then
    // reads the choice back.
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(s, reinterpret_cast<struct sockaddr*>(&address), &length);
    // The socket was bound but did not listen or connect, so closing it frees the port at once. A
    // case can then listen on it, or count on a refused connection.
    close(s);
    return ntohs(address.sin_port);
}

// Repeats the 23 letters a to w: index 22 gives w and index 23 gives a again. As 23 shares no
// factor with the usual buffer sizes, a lost or doubled chunk shifts the letters and shows up in a
// comparison. Losing 4096 bytes, for example, shifts them by 2, since 4096 is 178 * 23 + 2.
std::string pattern(size_t size) {
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++) bytes[i] = (char)('a' + i % 23);
    return bytes;
}

FData* dataOf(const std::string& bytes) {
    return testsupport::dataOfText(bytes);
}


std::string bytesOf(FData* data) {
    return testsupport::textOf(data);
}

TEST_F(FileHandleTest, PartialWriteKeepsTheRestAndFinishesWhenWritable) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Room for all 600000 bytes. With the default capacity of 25000 the part the socket leaves
    // over might not fit.
    setWriteBufferCapacity(1000000);
    FMutableDictionary* settings = FDictionary::mutableDictionary();
    settings->setObjectForCStringKey(FNumber::numberWithInt(9), "debugLevel");
    FClear(errorLog);
    errorLog = new FLog(settings); // level-9 lines are written
    FileHandle* writer = handle();
    ASSERT_EQ(writer->initWithFileDescriptor(fds[0]), 0);
    const std::string sent = pattern(600000); // more than the socket takes at once

    // Starts after the set-up, so the captured text holds what writeData() logs and nothing
    // earlier.
    StderrCapture capture;
    EXPECT_EQ(writer->writeData(dataOf(sent)), 0);
    std::string line = stripTimeStamps(capture.text());
    // How much the socket takes is up to the system, so the split is measured, not assumed. If
    // 400000 bytes were left, the first 200000 would have been sent, the buffer would have to
    // equal the last 400000 of the pattern, and the log line would have to name both numbers.
    uint32_t pending = writer->pendingData()->length();
    ASSERT_GT(pending, 0u);
    ASSERT_LT(pending, sent.size());
    EXPECT_EQ(bytesOf(writer->pendingData()), sent.substr(sent.size() - pending));
    EXPECT_TRUE(writer->isSelectWrite());
    EXPECT_TRUE(inLoopList(writer));
    EXPECT_EQ(line, "FileHandle::write() : informative : incomplete write, " + std::to_string(sent.size() - pending) +
                        " Bytes transmitted, " + std::to_string(pending) + " Bytes remain in transmit buffer\n");
    FClear(errorLog);
    errorLog = new FLog(nullptr); // quiet again

    // The peer drains; each writability report moves the rest on.
    std::string received;
    char chunk[65536];
    // Both ends run on this one thread, so neither may block. recv() returns -1 while the socket
    // is empty and nothing is appended; the poll then lets the writer refill it. The turn limit
    // ends the loop if the bytes stop coming.
    for (int turn = 0; turn < 10000 && received.size() < sent.size(); turn++) {
        ssize_t n = recv(fds[1], chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n > 0) received.append(chunk, (size_t)n);
        app->eventLoop()->pollDescriptors(POLL_SHORT);
    }
    EXPECT_EQ(received.size(), sent.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 600000 characters twice.
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(writer->pendingData()->length(), 0u);
    // With an empty buffer the handle must stop watching for writability, since an idle socket is
    // nearly always writable and would wake the loop without need.
    EXPECT_FALSE(writer->isSelectWrite());
    // Closes the peer's end alone; fds[0] belongs to the handle, which closes it when it ends.
    close(fds[1]);
}

TEST_F(FileHandleTest, FullWriteBufferRefusesTheWholeDataAndKeepsWhatItHas) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    setWriteBufferCapacity(1000);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const std::string filler = pattern(4096);
    // send() returns -1 once the socket is full, which ends the loop. From then on nothing handed
    // to writeData() can leave, so the buffer must hold exactly the data that was accepted.
    while (send(fds[0], filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    } // the socket takes no more
    FileHandle* writer = handle();
    ASSERT_EQ(writer->initWithFileDescriptor(fds[0]), 0);

    const std::string first = pattern(600);
    EXPECT_EQ(writer->writeData(dataOf(first)), 0); // waits in the buffer
    EXPECT_EQ(bytesOf(writer->pendingData()), first);
    EXPECT_TRUE(writer->isSelectWrite());
    // 600 bytes wait and the capacity is 1000, so 401 more would make 1001 and are refused as a
    // whole. The 400 bytes tried afterwards make exactly 1000 and are taken: the limit itself is
    // allowed.
    EXPECT_EQ(writer->writeData(dataOf(pattern(401))), FH_BUFFER_FULL);
    EXPECT_EQ(bytesOf(writer->pendingData()), first); // nothing of it was taken
    EXPECT_EQ(writer->writeData(dataOf(std::string(400, 'z'))), 0); // exactly full
    EXPECT_EQ(bytesOf(writer->pendingData()), first + std::string(400, 'z'));
    EXPECT_EQ(writer->writeData(nullptr), FH_NO_DATA);
    // A handle that was not initialised has no descriptor and refuses even one byte.
    EXPECT_EQ(handle()->writeData(dataOf("x")), FH_NO_DESCRIPTOR);
    close(fds[1]);
}

TEST_F(FileHandleTest, WriteErrorClosesTheDescriptorWithoutSignal) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileHandle* writer = handle();
    ASSERT_EQ(writer->initWithFileDescriptor(fds[0]), 0);
    close(fds[1]); // the peer is gone: a plain write would raise SIGPIPE
    StderrCapture capture;
    // The result is 0 although nothing arrives: it says that the data was accepted, not that it
    // was sent. The failure shows in the log line and in the descriptor, which becomes -1.
    EXPECT_EQ(writer->writeData(dataOf("lost")), 0);
    EXPECT_EQ(stripTimeStamps(capture.text()),
              "(ASSERTION FAILED)FileHandle::writeBuffer: Error writing to socket: Broken pipe (32)\n");
    EXPECT_EQ(writer->fileDescriptor(), -1);
}

TEST_F(FileHandleTest, ReadsDataThenEndOfFileWhichClosesTheDescriptor) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileHandle* reader = handle();
    ASSERT_EQ(reader->initWithFileDescriptor(fds[0]), 0);
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    // Starts the watch and returns at once. The bytes are read when the loop finds the descriptor
    // readable, and they come back in an event.
    EXPECT_EQ(reader->readInBackgroundAndNotify(), 0);
    ASSERT_TRUE(runUntil([&] { return recorder->events.size() == 1; }));
    EXPECT_EQ(recorder->events[0].type, SOCKET_NOTIFY);
    EXPECT_EQ(recorder->events[0].handle, reader);
    EXPECT_EQ(recorder->events[0].data, "abc");
    EXPECT_FALSE(reader->isSelectRead()); // one report per request
    // Unlike end of file, ordinary data leaves the descriptor open for the next request.
    EXPECT_EQ(reader->fileDescriptor(), fds[0]);

    close(fds[1]);
    // Asked for again because the first report ended the read watch; without a new request the
    // closed peer would go unnoticed.
    EXPECT_EQ(reader->readInBackgroundAndNotify(), 0);
    ASSERT_TRUE(runUntil([&] { return recorder->events.size() == 2; }));
    EXPECT_EQ(recorder->events[1].type, SOCKET_NOTIFY);
    // The data entry is present but empty, which is how a processor recognises end of file.
    EXPECT_TRUE(recorder->events[1].hasData);
    EXPECT_EQ(recorder->events[1].data, ""); // end of file
    EXPECT_EQ(reader->fileDescriptor(), -1);
    EXPECT_FALSE(inLoopList(reader)); // the loop dropped it
}

TEST_F(FileHandleTest, ConnectRefusedInTheBackgroundReportsAndCloses) {
    FileHandle* client = handle();
    // Initialising makes no connection attempt that could fail here: it returns 0 although nobody
    // listens on the port.
    ASSERT_EQ(client->initWithHostAndPort(FString::stringWithCString("127.0.0.1"), FNumber::numberWithInt(freePort())),
              0);
    // 0 means that the attempt is under way. The refusal follows as an event, even on the loopback
    // interface.
    EXPECT_EQ(client->connectInBackgroundAndNotify(), 0);
    EXPECT_TRUE(client->isConnecting());
    ASSERT_TRUE(runUntil([&] { return recorder->events.size() == 1; }));
    // The reference stays valid because the loop is not turned again in this case, so the vector
    // does not grow.
    const Seen& seen = recorder->events[0];
    EXPECT_EQ(seen.type, CONNECT_NOTIFY);
    EXPECT_EQ(seen.handle, client);
    // Success and failure share the type CONNECT_NOTIFY; the presence of the error text tells them
    // apart.
    EXPECT_TRUE(seen.hasError);
    EXPECT_EQ(seen.error, "Connection refused");
    EXPECT_EQ(client->fileDescriptor(), -1);
    EXPECT_FALSE(client->isSelectRead());
    EXPECT_FALSE(client->isSelectWrite());
    EXPECT_EQ(client->connectInBackgroundAndNotify(), FH_NO_DESCRIPTOR); // nothing left to connect
}

TEST_F(FileHandleTest, AcceptsAndConnectsInTheBackgroundThenCarriesData) {
    int port = freePort();
    FileHandle* listener = handle();
    ASSERT_EQ(listener->initWithTCPPort(port), 0);
    EXPECT_TRUE(listener->isListening());
    EXPECT_EQ(listener->acceptInBackgroundAndNotify(), 0);
    FileHandle* client = handle();
    // The port is given as a string here and as a number in other cases; both are accepted.
    ASSERT_EQ(client->initWithHostAndPort(FString::stringWithCString("localhost"), FString::stringWithInt(port)), 0);
    EXPECT_STREQ(client->remoteHost()->cString(), "127.0.0.1"); // looked up by name
    EXPECT_EQ(client->connectInBackgroundAndNotify(), 0);
    // The loop has not turned since the connect request, so the handle cannot know of a connection
    // yet and has to keep the bytes in its buffer.
    EXPECT_EQ(client->writeData(dataOf("early")), 0); // handed over before the connection stands
    EXPECT_EQ(bytesOf(client->pendingData()), "early");

    ASSERT_TRUE(runUntil([&] { return recorder->events.size() == 2; }));
    FileHandle* accepted = nullptr;
    // The connect and accept events may come in either order, so they are told apart by type, not
    // by position. With two events in all, a missing accept leaves the pointer null and fails the
    // check below.
    for (const Seen& seen : recorder->events) {
        if (seen.type == CONNECT_NOTIFY) {
            EXPECT_EQ(seen.handle, client);
            EXPECT_FALSE(seen.hasError);
        } else {
            EXPECT_EQ(seen.type, ACCEPT_NOTIFY);
            EXPECT_EQ(seen.handle, listener);
            accepted = seen.accepted;
        }
    }
    ASSERT_NE(accepted, nullptr);
    EXPECT_STREQ(accepted->remoteHost()->cString(), "127.0.0.1");
    // An accepted handle takes over the listener's processor, so its own events reach the same
    // recorder.
    EXPECT_EQ(accepted->processor(), recorder);
    EXPECT_EQ(client->pendingData()->length(), 0u); // sent once connected

    // The accepted handle is not read until it is asked to. The bytes may already be waiting in
    // its socket, and the request picks them up as the third event.
    EXPECT_EQ(accepted->readInBackgroundAndNotify(), 0);
    ASSERT_TRUE(runUntil([&] { return recorder->events.size() == 3; }));
    EXPECT_EQ(recorder->events[2].type, SOCKET_NOTIFY);
    EXPECT_EQ(recorder->events[2].handle, accepted);
    EXPECT_EQ(recorder->events[2].data, "early");
}

TEST_F(FileHandleTest, InitialisationIsRefusedTwice) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileHandle* plain = handle();
    ASSERT_EQ(plain->initWithFileDescriptor(fds[0]), 0);
    // A refused call takes no ownership: fds[1] stays with the test, which closes it at the end.
    EXPECT_EQ(plain->initWithFileDescriptor(fds[1]), FH_ALREADY_INITIALISED);
    EXPECT_EQ(plain->fileDescriptor(), fds[0]);
    EXPECT_EQ(plain->initWithHostAndPort(FString::stringWithCString("127.0.0.1"), FNumber::numberWithInt(1)),
              FH_ALREADY_INITIALISED);
    EXPECT_EQ(plain->initWithTCPPort(freePort()), FH_ALREADY_INITIALISED);

    FileHandle* listener = handle();
    ASSERT_EQ(listener->initWithTCPPort(freePort()), 0);
    // Remembered so that the checks below can show that the refused calls neither replaced nor
    // closed the listening socket.
    int listening = listener->fileDescriptor();
    EXPECT_EQ(listener->initWithTCPPort(freePort()), FH_ALREADY_INITIALISED); // the first socket is kept
    EXPECT_EQ(listener->initWithFileDescriptor(fds[1]), FH_ALREADY_INITIALISED);
    EXPECT_EQ(listener->fileDescriptor(), listening);
    close(fds[1]);
}

TEST_F(FileHandleTest, HostAndPortErrors) {
    const std::string longName = std::string(70, 'a') + ".invalid"; // no label that long: refused without a query
    struct Case {
        const char* label;    // what is wrong
        FString* host;        // given host
        FObject* port;        // given port
        int result;           // expected code
        std::string error;    // errorText afterwards, empty for none
    } cases[] = {
        {"no host", nullptr, FNumber::numberWithInt(80), FH_NO_HOST, ""},
        {"empty host", FString::stringWithCString(""), FNumber::numberWithInt(80), FH_NO_HOST, ""},
        {"no port", FString::stringWithCString("127.0.0.1"), nullptr, FH_NO_HOST, ""},
        {"unknown name", FString::stringWithCString(longName.c_str()), FNumber::numberWithInt(80), FH_SYSTEM_ERROR,
         "Hostname " + longName + " could not be resolved to IP-Address, check your DNS"},
        {"no address", FString::stringWithCString("300.1.2.3"), FNumber::numberWithInt(80), FH_SYSTEM_ERROR,
         "Hostname 300.1.2.3 could not be resolved to IP-Address, check your DNS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FileHandle* client = handle();
        StderrCapture capture;
        EXPECT_EQ(client->initWithHostAndPort(c.host, c.port), c.result);
        EXPECT_EQ(capture.text(), ""); // no log line
        EXPECT_EQ(client->fileDescriptor(), -1);
        if (c.error.empty()) {
            EXPECT_EQ(client->errorText(), nullptr);
        } else {
            EXPECT_EQ(std::string(FString::cString(client->errorText())), c.error);
            ASSERT_NE(client->errorNumber(), nullptr);
            // A failed lookup sets no system error code, so the number is -1 here, unlike the bind
            // failure in another case, which keeps the code from the system.
            EXPECT_EQ(client->errorNumber()->intValue(), -1);
        }
        EXPECT_EQ(client->connectInBackgroundAndNotify(), FH_NO_DESCRIPTOR); // nothing to connect
    }
}

TEST_F(FileHandleTest, WithoutDescriptorNothingIsWatched) {
    FileHandle* none = handle();
    EXPECT_EQ(none->registerWithLoop(), FH_NO_DESCRIPTOR);
    struct Case {
        const char* label;          // the request
        std::function<int()> call;  // made on a handle without descriptor
    } cases[] = {
        {"read", [&] { return none->readInBackgroundAndNotify(); }},
        {"accept", [&] { return none->acceptInBackgroundAndNotify(); }},
        {"writable", [&] { return none->waitForWritable(); }},
    };
    // The rows share one handle, so a watch flag left on by a refused request would also show in
    // the rows after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.call(), FH_NO_DESCRIPTOR);
        EXPECT_FALSE(none->isSelectRead());
        EXPECT_FALSE(none->isSelectWrite());
    }
    EXPECT_FALSE(inLoopList(none));
}

TEST_F(FileHandleTest, DescriptorsThatAreNoSocketsOrNotOpen) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe is accepted with result 0 although its socket buffer sizes cannot be read; the two
    // failures are just logged. With -1 the same queries fail first, and the step that sets
    // non-blocking mode then refuses the descriptor.
    struct Case {
        const char* label;     // the descriptor
        int fd;                // given to initWithFileDescriptor
        int result;            // expected code
        std::string lines;     // expected errorLog lines
    } cases[] = {
        {"pipe", fds[0], 0,
         "(ASSERTION FAILED)FileHandle::get_so_rcvbuf: getsockopt failed with error 88:Socket operation on non-socket\n"
         "(ASSERTION FAILED)FileHandle::get_so_sndbuf: getsockopt failed with error 88:Socket operation on non-socket\n"},
        {"negative", -1, FH_NO_DESCRIPTOR,
         "(ASSERTION FAILED)FileHandle::get_so_rcvbuf: getsockopt failed with error 9:Bad file descriptor\n"
         "(ASSERTION FAILED)FileHandle::get_so_sndbuf: getsockopt failed with error 9:Bad file descriptor\n"
         "(ASSERTION FAILED) FileHandle::setNonBlocking attempted on invalid fd -1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FileHandle* h = handle();
        StderrCapture capture;
        EXPECT_EQ(h->initWithFileDescriptor(c.fd), c.result);
        EXPECT_EQ(stripTimeStamps(capture.text()), c.lines);
        // Both rows end with the default capacities, as the socket gave no sizes to go by. The
        // buffers exist even after the refused descriptor.
        EXPECT_EQ(h->availableData()->capacity(), 8192u); // the default sizes
        EXPECT_EQ(h->pendingData()->capacity(), 25000u);
    }
    // Initialising switched the pipe to non-blocking mode. The descriptor is still open because
    // its handle lives until TearDown().
    EXPECT_NE(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    close(fds[1]);
}

TEST_F(FileHandleTest, ListeningOnAPortInUseFails) {
    FileHandle* first = handle();
    int port = freePort();
    // The first handle keeps listening until TearDown(), so the port is in use when the second one
    // tries to bind.
    ASSERT_EQ(first->initWithTCPPort(port), 0);
    FileHandle* second = handle();
    StderrCapture capture;
    EXPECT_EQ(second->initWithTCPPort(port), FH_SYSTEM_ERROR);
    EXPECT_EQ(stripTimeStamps(capture.text()),
              "(ASSERTION FAILED)FileHandle::initWithTCPPort: bind failed 98:Address already in use\n");
    EXPECT_EQ(second->fileDescriptor(), -1);
    // The descriptor is given up, but the error number and the requested port stay readable, so a
    // caller can still tell what failed and where.
    EXPECT_EQ(second->errorNumber()->intValue(), EADDRINUSE);
    EXPECT_EQ(second->localPort()->intValue(), port);
}

TEST_F(FileHandleTest, DescriptionAndEquality) {
    FileHandle* fresh = handle();
    char expected[512];
    // Built at run time because the text contains the addresses of the handle and its processor.
    // Before initialisation the buffers have capacity 0, while the socket sizes already show their
    // default of 8192.
    snprintf(expected, sizeof(expected),
             "this=0x%lx,processor=0x%lx,fd=-1,isSelectWrite=0,isSelectRead=0,readBufferSize=0,readBufferCapacity=0,"
             "writeBufferLength=0,writeBufferCapacity=0,so_rcvbuf=8192,so_sndbuf=8192,localPort=<null>,"
             "remoteHost=<null>,remotePort=<null>",
             (unsigned long)fresh, (unsigned long)recorder);
    EXPECT_STREQ(fresh->description()->cString(), expected);
    EXPECT_STREQ(fresh->className()->cString(), "FileHandle");

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileHandle* one = handle();
    FileHandle* same = handle();
    // Without this, both handles would close fds[0], and the second close could hit an unrelated
    // descriptor that had been given the same number meanwhile.
    same->setCloseOnDealloc(false); // both wrap fds[0]; one closes it
    ASSERT_EQ(one->initWithFileDescriptor(fds[0]), 0);
    ASSERT_EQ(same->initWithFileDescriptor(fds[0]), 0);
    EXPECT_TRUE(one->isEqual(same));
    // Equality covers the processor too: the same descriptor with another processor is not equal.
    same->setProcessor(nullptr);
    EXPECT_FALSE(one->isEqual(same));
    EXPECT_FALSE(one->isEqual(fresh));
    same->close();
    // F_GETFD fails with -1 on a closed descriptor, so a result of 0 or more shows that it is
    // still open.
    EXPECT_GE(fcntl(fds[0], F_GETFD), 0); // only forgotten
    close(fds[1]);
}

TEST_F(FileHandleTest, WritesAreCountedInItsStatistics) {
    TempDir dir;
    int savedInterval = performanceInterval;
    performanceInterval = 60;
    configuration->setObjectForCStringKey(FString::stringWithCString(dir.path().c_str()), "logDir");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Made with new and kept out of the fixture's list, because the case itself must end the
    // handle to get its report; a listed handle would be released twice.
    FileHandle* writer = new FileHandle(recorder);
    ASSERT_EQ(writer->initWithFileDescriptor(fds[0]), 0);
    EXPECT_EQ(writer->writeData(dataOf("one")), 0);
    EXPECT_EQ(writer->writeData(dataOf("two")), 0);
    // The application frame, as the loop's host, measures file handles with its statistics.
    FPerformance* statistics = dynamic_cast<FPerformance*>(writer->performance());
    ASSERT_NE(statistics, nullptr);
    EXPECT_EQ(statistics->count(), 2);
    EXPECT_EQ(statistics->section(0)->passes, 2); // writeData
    // Small writes to an empty socket go out at once, so two calls to writeData() make two
    // flushes.
    EXPECT_EQ(statistics->section(1)->passes, 2); // the flushes
    writer->release(); // reports as it ends
    std::string report = readFile(dir.file("Performance.log"));
    // rfind() with position 0 can match at the start alone, so a result of 0 means that the report
    // begins with this text.
    EXPECT_EQ(report.rfind("FileHandle msgs per 60 sec(s): total 0 loops 0 avrg 0.00 min 300000 max 0\n"
                           "FileHandle - 0: loops 2 avrg ",
                           0),
              0u);
    EXPECT_NE(report.find("\nFileHandle - 1: loops 2 avrg "), std::string::npos);
    // The interval is a global, so it is put back for the cases that follow.
    performanceInterval = savedInterval;
    close(fds[1]);
}

// Statistics are the host's business: with a host that keeps none, a handle writes all the same.
TEST(FileHandleHostTest, WritesWorkWhenTheHostKeepsNoStatistics) {
    FEventLoop::resetExitState();
    FdEventLoop* loop = new FdEventLoop();
    testsupport::RecordingHost* host = new testsupport::RecordingHost(loop, nullptr);
    loop->release();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FileHandle* writer = new FileHandle(nullptr);
    ASSERT_EQ(writer->initWithFileDescriptor(fds[0]), 0);
    EXPECT_EQ(writer->performance(), nullptr);
    EXPECT_EQ(writer->writeData(dataOf("one")), 0);
    EXPECT_EQ(writer->writeData(dataOf("two")), 0);
    // Six bytes for the two words and one that stays zero, so the result is a terminated string.
    char bytes[7] = {0};
    // Both writes have already reached the socket, so read() gets them joined in a single call
    // without the loop turning.
    EXPECT_EQ(read(fds[1], bytes, 6), 6);
    EXPECT_STREQ(bytes, "onetwo");
    // The handle ends while its host still exists.
    writer->release();
    close(fds[1]);
    host->release();
    drainPool();
}

} // namespace
