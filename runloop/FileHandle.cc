/*
 * Wraps one descriptor, usually a TCP socket, for non-blocking use with the event loop and reports
 * results as events to its processor. An init method supplies the descriptor, and the methods that
 * ask for reading, accepting, connecting or writing set a wish and put the handle in the loop's
 * list. After its wait the loop calls processSelect, which reads, accepts, finishes a connect or
 * flushes pending output, and posts an event for all but the flush. Wishes are one-shot, so the
 * owner asks again after a read or accept. Closing sets the descriptor to -1, which makes the loop
 * drop the handle.
 */
#include "runloop/FileHandle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/FConfig.h"
#include "config/FLog.h"
#include "foundation/FArray.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "runloop/FEvent.h"
#include "runloop/FEventLoop.h"
#include "runloop/FLoopHost.h"
#include "runloop/FdEventLoop.h"

namespace {
const int32_t kDefaultSocketBuffer = 8192;         // bytes, when the socket option cannot be had
const int32_t kDefaultWriteBufferCapacity = 25000; // bytes, when "writeBufferCapacity" is not set

// "writeBufferCapacity" of the configuration, a number or its decimal text.
uint32_t configuredWriteBufferCapacity() {
    // Zero and negative settings count as not set: both 0 and -5 give 25000.
    int capacity = configurationInt("writeBufferCapacity", 0);
    return (uint32_t)(capacity > 0 ? capacity : kDefaultWriteBufferCapacity);
}

const char* describe(FObject* object) {
    return FString::cString(object ? object->description() : nullptr);
}

FStatistics* newFileHandleStatistics() {
    // Without a loop host there are no statistics, so each use of _performance checks for null
    // first.
    FLoopHost* host = FLoopHost::current();
    return host ? host->newStatistics("FileHandle", 2) : nullptr;
}
}

// A new handle has no descriptor and its buffers have no reserved size yet; initWithFileDescriptor
// and initWithHostAndPort reserve them, initWithTCPPort does not, since a listening socket only
// accepts. The processor is retained for the life of the handle or until setProcessor replaces it.
FileHandle::FileHandle(FObject* processor)
    : _isSelectWrite(false),
      _isSelectRead(false),
      _initialised(false),
      _listening(false),
      _connecting(false),
      _registered(false),
      _readBuffer(new FMutableData()),
      _writeBuffer(new FMutableData()),
      _spareWriteBuffer(new FMutableData()),
      _fd(-1),
      _processor(FRetain(processor)),
      _soRcvbuf(kDefaultSocketBuffer),
      _soSndbuf(kDefaultSocketBuffer),
      _closeOnDealloc(true),
      _localPort(nullptr),
      _remoteHost(nullptr),
      _remotePort(nullptr),
      _errorText(nullptr),
      _errorNumber(nullptr),
      _performance(newFileHandleStatistics()),
      _accessMode(-1),
      _accessModeFd(-1) {}

// The loop's list retains a registered handle, so this cannot run while the handle is still
// listed. An owner that wants a waiting handle gone must close it; letting go of its own reference
// is not enough.
FileHandle::~FileHandle() {
    FileHandle::close();
    FClear(_readBuffer);
    FClear(_writeBuffer);
    FClear(_spareWriteBuffer);
    FClear(_processor);
    FClear(_localPort);
    FClear(_remoteHost);
    FClear(_remotePort);
    FClear(_errorText);
    FClear(_errorNumber);
    if (_performance) _performance->writeReport();
    FClear(_performance);
}

FString* FileHandle::className() {
    return FString::stringWithCString("FileHandle");
}

FString* FileHandle::description() {
    return FString::stringWithFormat(
        "this=0x%lx,processor=0x%lx,fd=%d,isSelectWrite=%d,isSelectRead=%d,readBufferSize=%d,readBufferCapacity=%d,"
        "writeBufferLength=%d,writeBufferCapacity=%d,so_rcvbuf=%d,so_sndbuf=%d,localPort=%s,remoteHost=%s,remotePort=%s",
        (unsigned long)this, (unsigned long)_processor, _fd, _isSelectWrite, _isSelectRead, (int)_readBuffer->length(),
        (int)_readBuffer->capacity(), (int)_writeBuffer->length(), (int)_writeBuffer->capacity(), _soRcvbuf, _soSndbuf,
        describe(_localPort), describe(_remoteHost), describe(_remotePort));
}

bool FileHandle::isEqual(FObject* other) {
    if (other == this) return true;
    // The class name is compared with a fixed text, so an object whose className differs is
    // unequal, and the cast below is reached only when the names match.
    if (!other || !other->className()->isEqualToCString("FileHandle")) return false;
    return isEqualToFileHandle(static_cast<FileHandle*>(other));
}

// Closed handles all have descriptor -1, so two of them with the same processor are equal. To find
// one particular handle, compare pointers.
bool FileHandle::isEqualToFileHandle(FileHandle* other) {
    return other && other->_fd == _fd && other->_processor == _processor;
}

const char* FileHandle::errorNumberText() {
    return describe(_errorNumber);
}

const char* FileHandle::errorTextText() {
    return describe(_errorText);
}

// Records the last failure. A later success does not reset the two fields, so look at a method's
// result before reading them.
void FileHandle::setError(FString* text, int number) {
    FAssign(_errorText, text);
    FClear(_errorNumber);
    // The new number is already owned by this handle and needs no retain, unlike the text, which
    // FAssign retains.
    _errorNumber = new FNumber(number);
}

void FileHandle::setErrorFromErrno() {
    // Copied first, because the calls that build the text may change errno.
    int number = errno;
    setError(FString::stringWithCString(strerror(number)), number);
}

// Gives 0 on failure, which setUpBuffers replaces by the default. A pipe or a plain file takes
// this path too, as it has no socket options, and the error stays recorded although the set-up
// goes on.
int FileHandle::get_so_rcvbuf() {
    int value = 0;
    socklen_t length = sizeof(value);
    errno = 0;
    if (getsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &value, &length) != 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::get_so_rcvbuf: getsockopt failed with error %s:%s\n",
              errorNumberText(), errorTextText());
        return 0;
    }
    return value;
}

// Follows the same rule as get_so_rcvbuf: 0 means the option could not be read. The write buffers
// are sized from the configuration, not from this value.
int FileHandle::get_so_sndbuf() {
    int value = 0;
    socklen_t length = sizeof(value);
    errno = 0;
    if (getsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &value, &length) != 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::get_so_sndbuf: getsockopt failed with error %s:%s\n",
              errorNumberText(), errorTextText());
        return 0;
    }
    return value;
}

int FileHandle::setNonBlocking() {
    if (_fd < 0) {
        logTo(errorLog, "(ASSERTION FAILED) FileHandle::setNonBlocking attempted on invalid fd %d\n", _fd);
        return -1;
    }
    // The present flags are read first and O_NONBLOCK is added to them, since F_SETFL replaces the
    // whole set and would otherwise clear flags such as O_APPEND.
    int flags = fcntl(_fd, F_GETFL);
    if (flags < 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED) FileHandle::setNonBlocking: fcntl(_fd, F_GETFL) failed, %s:%s\n",
              errorNumberText(), errorTextText());
        return FH_SYSTEM_ERROR;
    }
    if (fcntl(_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED) FileHandle::setNonBlocking: fcntl(_fd, F_SETFL, flags) failed, %s:%s\n",
              errorNumberText(), errorTextText());
        return FH_SYSTEM_ERROR;
    }
    return FH_OK;
}

void FileHandle::setUpBuffers() {
    _soRcvbuf = get_so_rcvbuf();
    if (_soRcvbuf <= 0) _soRcvbuf = kDefaultSocketBuffer;
    // This capacity is also the most that a single read asks for.
    _readBuffer->setCapacity((uint32_t)_soRcvbuf);
    _soSndbuf = get_so_sndbuf();
    if (_soSndbuf <= 0) _soSndbuf = kDefaultSocketBuffer;
    // Both write buffers are reserved once; a partial write swaps them instead of moving bytes.
    uint32_t capacity = configuredWriteBufferCapacity();
    // Both buffers need the same capacity: writeBuffer swaps them, and writeData measures its
    // limit on whichever is current.
    _writeBuffer->setCapacity(capacity);
    _spareWriteBuffer->setCapacity(capacity);
}

int FileHandle::initWithFileDescriptor(int fd) {
    // A listening handle counts as initialised too: taking a second descriptor would lose the first.
    if (_initialised || _listening) return FH_ALREADY_INITIALISED;
    // The handle takes the descriptor before any step can fail. Even when FH_NO_DESCRIPTOR is
    // returned it belongs to the handle, and the caller must not close it as well.
    _fd = fd;
    setUpBuffers();
    if (setNonBlocking() != 0) return FH_NO_DESCRIPTOR;
    _initialised = true;
    return FH_OK;
}

// Opens a listening IPv4 socket on every local interface. The steps run in the order socket,
// option, bind, listen; the first failure is recorded and ends the chain. Connections are taken
// only after acceptInBackgroundAndNotify.
int FileHandle::initWithTCPPort(int port) {
    if (_initialised || _listening) return FH_ALREADY_INITIALISED;
    FClear(_localPort);
    _localPort = new FNumber(port);
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    if (_fd < 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::initWithTCPPort : creation of socket for tcp_port %d failed %s:%s\n",
              port, errorNumberText(), errorTextText());
        _fd = -1;
        return FH_SYSTEM_ERROR;
    }
    int one = 1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons((uint16_t)port);
    bool failed = false;
    // Must come before bind to have an effect: it lets a restarted process bind the port while old
    // connections on it are still in TIME_WAIT.
    if (setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::initWithTCPPort: setsockopt for port %d failed %s:%s\n", port,
              errorNumberText(), errorTextText());
        failed = true;
    } else if (bind(_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::initWithTCPPort: bind failed %s:%s\n", errorNumberText(),
              errorTextText());
        failed = true;
    } else if (listen(_fd, 1) != 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::initWithTCPPort: listen failed %s:%s\n", errorNumberText(),
              errorTextText());
        failed = true;
    }
    if (failed) {
        // The half-made socket is ours alone; keeping it would leak it on the next attempt.
        ::close(_fd);
        // Forgotten along with the close, so that a later close of this handle cannot hit another
        // file that has been given the same number.
        _fd = -1;
        return FH_SYSTEM_ERROR;
    }
    _listening = true; // neither initialised nor non-blocking: accept runs only when readable
    return FH_OK;
}

// Resolves the host and creates the socket but does not connect; that is left to
// connectInBackgroundAndNotify. The socket is still in blocking mode afterwards.
int FileHandle::initWithHostAndPort(FString* host, FObject* port) {
    if (_initialised || _listening) return FH_ALREADY_INITIALISED;
    if (!host || !port || host->length() == 0) return FH_NO_HOST;
    FClear(_remoteHost);
    FClear(_remotePort);
    const char* name = host->cString();
    const char* address = resolveHostName(name);
    struct in_addr check;
    // A text that is neither a known name nor a dotted address would otherwise be sent to
    // 255.255.255.255; it is as unresolvable as an unknown name.
    if (!address || inet_aton(address, &check) == 0) {
        // The number -1 is no errno value, so the checks for EAGAIN elsewhere cannot mistake it
        // for one.
        setError(FString::stringWithFormat("Hostname %s could not be resolved to IP-Address, check your DNS", name), -1);
        return FH_SYSTEM_ERROR;
    }
    // Keeps the resolved address, not the name. It has just passed inet_aton, which is why the
    // connect step can parse it again without checking.
    _remoteHost = new FString(address);
    _remotePort = FRetain(port);
    _fd = socket(AF_INET, SOCK_STREAM, 0);
    if (_fd < 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::initWithHostAndPort : creation of socket failed : %s (%s)\n",
              errorTextText(), errorNumberText());
        _fd = -1;
        return FH_SYSTEM_ERROR;
    }
    setUpBuffers();
    _initialised = true;
    return FH_OK;
}

// Needs a successful initWithHostAndPort first. FH_OK means only that the attempt is under way;
// the outcome arrives later as a CONNECT_NOTIFY event. A connect that fails at once is told by the
// return value alone, with no event.
int FileHandle::connectInBackgroundAndNotify() {
    if (!_initialised || !_remoteHost || !_remotePort || _fd < 0) return FH_NO_DESCRIPTOR;
    if (setNonBlocking() != 0) return FH_SYSTEM_ERROR;
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)intValueOf(_remotePort, 0));
    inet_aton(_remoteHost->cString(), &address.sin_addr);
    // On a non-blocking socket EINPROGRESS is the normal answer, not a failure.
    if (connect(_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 && errno != EINPROGRESS) {
        setErrorFromErrno();
        logLevelTo(errorLog, 1, "FileHandle::connectInBackgroundAndNotify : Connection to %s:%s failed %s:%s\n",
                   _remoteHost->cString(), describe(_remotePort), errorNumberText(), errorTextText());
        return FH_SYSTEM_ERROR;
    }
    // Connected at once or under way: writability tells the outcome.
    _isSelectWrite = true;
    // While this is set, writeBuffer sends nothing, so writeData may already be called and its
    // data is kept until the connection stands.
    _connecting = true;
    return registerWithLoop();
}

int FileHandle::registerWithLoop() {
    if (_fd < 0) {
        // Without a descriptor the wishes are dropped, so none is left over from a request that
        // could not be met.
        _isSelectRead = _isSelectWrite = false;
        return FH_NO_DESCRIPTOR;
    }
    // Keeps the handle in the list once, however many wishes it has: asking to read and then to
    // write adds it only the first time.
    if (!_registered) {
        _registered = true;
        FdEventLoop::fileHandleList()->addObject(this); // the list retains it
    }
    _accessModeFd = -1; // read again for the next wait: the descriptor may have been opened anew
    return FH_OK;
}

// Asks the system once per descriptor and registration, then answers from memory, as the loop
// calls this before every wait. A failed query is remembered as -1; the loop then watches for both
// directions and learns from poll() that the descriptor is not open.
int FileHandle::accessMode() {
    int fd = fileDescriptor();
    if (fd != _accessModeFd) {
        int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
        // Only the access bits are kept: O_RDWR | O_NONBLOCK gives O_RDWR.
        _accessMode = flags < 0 ? -1 : (flags & O_ACCMODE);
        _accessModeFd = fd;
    }
    return _accessMode;
}

// Called by the loop as it removes a handle whose descriptor is not open. It must go together with
// that removal: cleared while the handle is still listed, the flag would let registerWithLoop add
// it a second time.
void FileHandle::leftLoop() {
    _registered = false;
}

int FileHandle::readInBackgroundAndNotify() {
    _isSelectRead = true;
    return registerWithLoop();
}

// Sets the same wish as a read request; _listening decides in handleReadable whether a connection
// is accepted or data is read.
int FileHandle::acceptInBackgroundAndNotify() {
    _isSelectRead = true;
    return registerWithLoop();
}

// Brings no event to the owner. When the descriptor becomes writable, handleWritable continues the
// flush or finishes the connect.
int FileHandle::waitForWritable() {
    _isSelectWrite = true;
    return registerWithLoop();
}

// The loop calls this for listed handles that are not ready too; with both flags false nothing
// happens.
void FileHandle::processSelect(int, bool writable, bool readable) {
    if (readable) handleReadable();
    // A read at end of file has closed the descriptor: nothing is left to write to.
    if (writable && _fd >= 0) handleWritable();
}

void FileHandle::handleReadable() {
    // Cleared before the event is posted, so the loop does not read into _readBuffer again until
    // the owner asks for more.
    _isSelectRead = false;
    if (_listening) {
        // A failed accept is notified as well, with an event that has no "acceptedFileHandle".
        notifyAcceptedConnection(acceptConnection());
        return;
    }
    // Zero means that read has closed the descriptor, so a pending wish to write is void.
    if (read() <= 0) _isSelectWrite = false;
    notifyReadCompletion(); // one-shot: the owner asks again for more
}

void FileHandle::handleWritable() {
    // Must be cleared before writeBuffer runs, which sets it again when some data is left over.
    _isSelectWrite = false;
    if (!_connecting) {
        writeBuffer();
        return;
    }
    // Cleared before the flush below, since writeBuffer returns at once while it is set.
    _connecting = false;
    // Writability alone does not tell success from failure. A peek that finds data, or fails with
    // EAGAIN because the peer has sent nothing yet, shows a working connection; another error is
    // the reason why the connect failed.
    if (peek() >= 0 || (_errorNumber && _errorNumber->intValue() == EAGAIN)) {
        notifyConnectResult(nullptr);
        writeBuffer(); // data handed over while connecting has waited for this
        return;
    }
    notifyConnectResult(_errorText ? _errorText : FString::stringWithCString("Connection refused"));
    _isSelectRead = false;
    close();
}

// Reads once, up to the buffer's capacity, and sets the buffer's length to what came: with room
// for 8192 bytes and 100 waiting, the length becomes 100 and 100 is returned. An error is logged
// and then handled like end of file: the buffer is empty, the descriptor closed and the result 0.
int FileHandle::read() {
    _readBuffer->setLength((uint32_t)_soRcvbuf); // reserves the read size when no buffers were set up
    ssize_t count = ::read(_fd, _readBuffer->bytes(), _readBuffer->capacity());
    if (count < 0) {
        setErrorFromErrno();
        logLevelTo(errorLog, 1, "FileHandle::read() returned error %s:%s\n", errorNumberText(), errorTextText());
        count = 0;
    }
    _readBuffer->setLength((uint32_t)count);
    if (count == 0) close();
    return (int)count;
}

// Looks at waiting input without taking it, so the next read still gets the same bytes. The buffer
// serves only as room for the call and is emptied again.
int FileHandle::peek() {
    if (_readBuffer->capacity() == 0) _readBuffer->setLength((uint32_t)_soRcvbuf);
    ssize_t result = recv(_fd, _readBuffer->bytes(), _readBuffer->capacity(), MSG_PEEK);
    // Saved because the buffer call below may change errno before the error is recorded.
    int number = errno;
    _readBuffer->setLength(0);
    if (result < 0) {
        errno = number;
        setErrorFromErrno();
    }
    return (int)result;
}

// Makes one attempt and returns the number of bytes taken, which may be less than asked, or -1.
// Keeping and resending the rest is up to the caller, as writeBuffer does.
int FileHandle::write(FData* data) {
    if (_fd < 0) return -1;
    uint32_t length = data ? data->length() : 0;
    const uint8_t* bytes = data ? data->bytes() : nullptr;
    // A peer that has gone must give an error, not a SIGPIPE that ends the process.
    ssize_t count = send(_fd, bytes, length, MSG_NOSIGNAL);
    // send works on sockets only; a pipe or another kind of descriptor is written with the plain
    // call.
    if (count < 0 && errno == ENOTSOCK) count = ::write(_fd, bytes, length);
    if (count < 0) setErrorFromErrno();
    if (count != (ssize_t)length) {
        // A failed write counts as nothing sent: for 1000 bytes, a count of 400 logs 400 and 600,
        // a count of -1 logs 0 and 1000.
        uint32_t transmitted = count > 0 ? (uint32_t)count : 0;
        logLevelTo(errorLog, 9,
                   "FileHandle::write() : informative : incomplete write, %d Bytes transmitted, %d Bytes remain in "
                   "transmit buffer\n",
                   (int)transmitted, (int)(length - transmitted));
    }
    return (int)count;
}

// Queues the data and tries to send at once. FH_OK means that the data was accepted into the
// buffer, not that it has been sent. On FH_BUFFER_FULL nothing was taken and the caller may offer
// the same data later, but data larger than the whole capacity never fits. With a capacity of
// 25000 and 24000 bytes waiting, 1000 more are accepted and 1500 are refused. The sum is made in
// 64 bits so that it cannot wrap.
int FileHandle::writeData(FData* data) {
    if (_performance) _performance->countMessage();
    if (_fd < 0) return FH_NO_DESCRIPTOR;
    if (!data) return FH_NO_DATA;
    // All or nothing: a message is never cut because the buffer is nearly full.
    if ((uint64_t)_writeBuffer->length() + data->length() > _writeBuffer->capacity()) return FH_BUFFER_FULL;
    if (_performance) _performance->enterSection(0);
    _writeBuffer->appendData(data);
    writeBuffer();
    if (_performance) _performance->leaveSection(0);
    return FH_OK;
}

// Sends as much as the descriptor takes now and keeps the rest in order. With 1000 bytes waiting
// and 400 taken, the last 600 move to the spare buffer, the two change places, and the loop is
// asked to report writability. EAGAIN leaves the data where it is and waits in the same way.
void FileHandle::writeBuffer() {
    if (_writeBuffer->length() == 0 || _connecting) return; // the data waits
    if (_performance) _performance->enterSection(1);
    int written = write(_writeBuffer);
    if (_performance) _performance->leaveSection(1);
    if (written > 0) {
        // The rest goes into the spare buffer, which then takes the place of this one.
        _spareWriteBuffer->setLength(0);
        _spareWriteBuffer->appendBytes(_writeBuffer->bytes() + written, _writeBuffer->length() - (uint32_t)written);
        FMutableData* flushed = _writeBuffer;
        _writeBuffer = _spareWriteBuffer;
        _spareWriteBuffer = flushed;
        _spareWriteBuffer->setLength(0);
    } else if (!(_errorNumber && _errorNumber->intValue() == EAGAIN)) {
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::writeBuffer: Error writing to socket: %s (%s)\n", errorTextText(),
              errorNumberText());
        // Any other error ends the connection; a later writeData then returns FH_NO_DESCRIPTOR.
        close();
        return;
    }
    if (_writeBuffer->length() > 0) waitForWritable(); // continued when the loop reports writability
}

// Takes one waiting connection and wraps it in a handle with the same processor, so its events go
// to the same receiver. The new handle is non-blocking but not yet watched: the receiver must ask
// it to read. It is autoreleased, so whoever wants to keep it must retain it.
FileHandle* FileHandle::acceptConnection() {
    struct sockaddr_in address;
    socklen_t length = sizeof(address);
    int fd = accept(_fd, reinterpret_cast<struct sockaddr*>(&address), &length);
    if (fd < 0) {
        setErrorFromErrno();
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::acceptConnection: accept failed %s:%s\n", errorNumberText(),
              errorTextText());
        return nullptr;
    }
    FileHandle* accepted = new FileHandle(_processor);
    accepted->autorelease();
    if (accepted->initWithFileDescriptor(fd) != 0) {
        logTo(errorLog, "(ASSERTION FAILED)FileHandle::acceptConnection: initWithFileDescriptor failed.\n");
        return nullptr; // the pool releases it, which closes the descriptor
    }
    accepted->setRemoteHostAndPort(FString::stringWithCString(inet_ntoa(address.sin_addr)),
                                   FNumber::numberWithInt(ntohs(address.sin_port)));
    return accepted;
}

void FileHandle::postEvent(int32_t type, FObject* userData) {
    // Without a current loop the notification is dropped. The target is the processor at the time
    // of posting, so setProcessor affects later events only.
    if (FEventLoop* loop = FLoopHost::currentLoop()) loop->postEvent(type, _processor, userData);
}

// Also sent when read has closed the descriptor; "availableData" is then empty, which is how the
// owner learns of the end.
void FileHandle::notifyReadCompletion() {
    FMutableDictionary* info = FDictionary::mutableDictionary();
    info->setObjectForCStringKey(this, "fileHandle");
    info->setObjectForCStringKey(_readBuffer, "availableData");
    postEvent(SOCKET_NOTIFY, info);
}

void FileHandle::notifyAcceptedConnection(FileHandle* accepted) {
    FMutableDictionary* info = FDictionary::mutableDictionary();
    info->setObjectForCStringKey(this, "fileHandle");
    if (accepted) info->setObjectForCStringKey(accepted, "acceptedFileHandle");
    postEvent(ACCEPT_NOTIFY, info);
}

void FileHandle::notifyConnectResult(FString* error) {
    FMutableDictionary* info = FDictionary::mutableDictionary();
    info->setObjectForCStringKey(this, "fileHandle");
    // A missing "connectError" is the sign of success.
    if (error) info->setObjectForCStringKey(error, "connectError");
    postEvent(CONNECT_NOTIFY, info);
}

// May be called repeatedly, as the descriptor is forgotten the first time. With _closeOnDealloc
// off it is forgotten but left open for whoever else uses it. The handle still counts as
// initialised or listening, so it cannot be given a new descriptor by the init methods.
void FileHandle::close() {
    if (_fd >= 0 && _closeOnDealloc) ::close(_fd);
    _fd = -1;
}

void FileHandle::setProcessor(FObject* processor) {
    FAssign(_processor, processor);
}

void FileHandle::setRemoteHostAndPort(FString* host, FObject* port) {
    FAssign(_remoteHost, host);
    FAssign(_remotePort, port);
}
