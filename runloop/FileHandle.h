// A non-blocking descriptor that the loop watches through the process-wide file-handle list.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FData;
class FMutableData;
class FNumber;
class FStatistics;

// Results of the file handle operations.
enum FileHandleResult {
    FH_OK = 0,
    FH_NO_DATA = -1,          // no data given, or no descriptor for a write
    FH_BUFFER_FULL = -2,      // the write buffer has no room for the whole data
    FH_NO_DESCRIPTOR = -3,    // no valid descriptor, not initialised for a connect, or not made non-blocking
    FH_ALREADY_INITIALISED = -4,
    FH_SYSTEM_ERROR = -5,     // a system call failed: errorText and errorNumber tell which
    FH_NO_HOST = -6,          // missing host or port, or empty host
};

// A general non-blocking descriptor: a plain descriptor, a listening TCP socket or an outgoing TCP
// connection, with a read buffer, a bounded write buffer, background connect and accept, and
// completion events (1400, 1401, 1402) for its processor. Readiness is reported once per request.
class FileHandle : public FObject {
public:
    explicit FileHandle(FObject* processor);
    ~FileHandle() override;

    FString* className() override;   // "FileHandle"
    FString* description() override;
    bool isEqual(FObject* other) override;

    virtual int get_so_rcvbuf();     // SO_RCVBUF, or 0 with an assertion line
    virtual int get_so_sndbuf();     // SO_SNDBUF, or 0 with an assertion line
    virtual int setNonBlocking();    // 0; -1 without descriptor; -5 when fcntl fails
    virtual int read();              // bytes read into the read buffer; 0 at end of file or error (closes)
    virtual int write(FData* data);  // bytes written, or -1
    virtual int peek();              // result of a non-consuming receive
    virtual FileHandle* acceptConnection(); // autoreleased handle of the accepted connection, or null
    virtual void setErrorFromErrno();
    virtual void postEvent(int32_t type, FObject* userData); // to the application's loop, for the processor
    virtual void notifyReadCompletion();                          // event 1400
    virtual void notifyAcceptedConnection(FileHandle* accepted);  // event 1401
    virtual void notifyConnectResult(FString* error);             // event 1402; null error: connected
    virtual void setUpBuffers();
    virtual int waitForWritable();   // watch for writability
    virtual int registerWithLoop();  // 0, or -3 without a descriptor (both flags are then cleared)
    virtual void handleReadable();
    virtual void handleWritable();
    virtual void writeBuffer();      // flushes as much of the write buffer as the descriptor takes
    virtual bool isEqualToFileHandle(FileHandle* other); // same descriptor and same processor
    virtual int initWithFileDescriptor(int fd);          // 0, -3, -4
    virtual int initWithTCPPort(int port);               // 0 when listening, -4, -5
    virtual int initWithHostAndPort(FString* host, FObject* port); // 0, -4, -5, -6
    virtual int fileDescriptor() const { return _fd; }
    virtual void setCloseOnDealloc(bool closeOnDealloc) { _closeOnDealloc = closeOnDealloc; }
    virtual void forgetFileDescriptor() { _fd = -1; }
    virtual void close();            // closes (if closeOnDealloc) and forgets the descriptor
    virtual int writeData(FData* data); // 0 when taken into the write buffer; -1, -2, -3
    virtual int readInBackgroundAndNotify();
    virtual int acceptInBackgroundAndNotify();
    virtual int connectInBackgroundAndNotify(); // 0 when under way (result as event 1402); -3, -5
    virtual void processSelect(int fd, bool writable, bool readable); // the loop's readiness report
    virtual void setProcessor(FObject* processor); // retains
    virtual bool isSelectRead() const { return _isSelectRead; }
    virtual bool isSelectWrite() const { return _isSelectWrite; }
    virtual FString* errorText() const { return _errorText; }     // borrowed, or null
    virtual FNumber* errorNumber() const { return _errorNumber; } // borrowed, or null

    void setRemoteHostAndPort(FString* host, FObject* port); // retains both
    FObject* processor() const { return _processor; }       // borrowed
    FMutableData* availableData() const { return _readBuffer; }  // borrowed: the bytes of the last read
    FMutableData* pendingData() const { return _writeBuffer; }   // borrowed: bytes waiting to be written
    FNumber* localPort() const { return _localPort; }       // borrowed, or null
    FString* remoteHost() const { return _remoteHost; }     // borrowed, or null
    FObject* remotePort() const { return _remotePort; }     // borrowed, or null
    bool closeOnDealloc() const { return _closeOnDealloc; }
    bool isListening() const { return _listening; }
    bool isConnecting() const { return _connecting; }
    FStatistics* performance() const { return _performance; } // borrowed, or null when the host keeps none
    // Access mode of the descriptor (O_RDONLY, O_WRONLY, O_RDWR; -1 when not open), read once per
    // descriptor and registration, so that the loop's wait asks nothing of the descriptor.
    int accessMode();
    void leftLoop(); // the loop dropped the handle from its list: a later registration puts it back

protected:
    bool _isSelectWrite;              // the loop is to watch the descriptor for writability
    bool _isSelectRead;               // the loop is to watch the descriptor for readability
    bool _initialised;                // set by initWithFileDescriptor and initWithHostAndPort
    bool _listening;                  // set by initWithTCPPort: readability means a connection waits
    bool _connecting;                 // a background connect is under way
    bool _registered;                 // put into the loop's file-handle list (never cleared)
    FMutableData* _readBuffer;        // the bytes of the last read; capacity so_rcvbuf; owned
    FMutableData* _writeBuffer;       // bytes waiting to be written; capacity writeBufferCapacity; owned
    FMutableData* _spareWriteBuffer;  // swapped with _writeBuffer after a partial write; owned
    int32_t _fd;                      // the descriptor; -1 when there is none
    FObject* _processor;              // receives the events; retained
    int32_t _soRcvbuf;                // receive buffer size in bytes, 8192 when unknown; also the read size
    int32_t _soSndbuf;                // send buffer size in bytes, 8192 when unknown (description only)
    bool _closeOnDealloc;             // close() closes the descriptor (false: only forgets it)
    FNumber* _localPort;              // the port given to initWithTCPPort; owned, or null
    FString* _remoteHost;             // the peer's dotted-quad address; owned, or null
    FObject* _remotePort;             // the peer's port (any object with an integer value); retained, or null
    FString* _errorText;              // text of the last error; owned, or null
    FNumber* _errorNumber;            // errno of the last error, -1 for a failed name look-up; owned, or null
    FStatistics* _performance;        // "FileHandle" statistics: 0 writeData, 1 flush; owned, or null
    int _accessMode;                  // access mode of the descriptor _accessModeFd; -1 when not open
    int _accessModeFd;                // the descriptor whose access mode is known; -1 none

private:
    void setError(FString* text, int number);
    const char* errorNumberText(); // description of _errorNumber, "<null>" when missing
    const char* errorTextText();   // description of _errorText, "<null>" when missing
};
