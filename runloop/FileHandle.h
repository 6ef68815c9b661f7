// A non-blocking descriptor that the loop watches through the process-wide file-handle list.
#pragma once

#include "foundation/FObject.h"

// A descriptor watched by the loop; readiness is reported once per request.
class FileHandle : public FObject {
public:
    explicit FileHandle(FObject* processor);
    ~FileHandle() override;

    FString* className() override;

    virtual int registerWithLoop();   // 0, or -3 without a descriptor
    virtual int fileDescriptor() const { return _fd; }
    virtual void forgetFileDescriptor() { _fd = -1; }
    virtual void close();
    virtual void processSelect(int fd, bool writable, bool readable);
    virtual bool isSelectRead() const { return _isSelectRead; }
    virtual bool isSelectWrite() const { return _isSelectWrite; }

protected:
    bool _isSelectWrite;   // the loop watches the descriptor for writability
    bool _isSelectRead;    // the loop watches the descriptor for readability
    bool _registered;      // put into the file-handle list once (never cleared)
    int _fd;               // the descriptor; -1 when there is none
    FObject* _processor;   // receives the events; retained
    bool _closeOnDealloc;  // close() closes the descriptor (false: only forgets it)
};
