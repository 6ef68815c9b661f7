// A descriptor that a loadable module asked the loop to watch.
#pragma once

#include "runloop/FileHandle.h"

class FLoadModule;
class FMutableDictionary;

// Wraps a module's descriptor: readiness becomes one event of type 1400 for the module's
// FLoadModule per request. The descriptor stays the module's: the wrapper never reads, writes,
// changes or closes it.
class FLoadModuleSocket : public FileHandle {
public:
    FLoadModuleSocket(FLoadModule* module, int fd); // fd -1: a wrapper without descriptor
    ~FLoadModuleSocket() override;

    FString* className() override; // "FLoadModuleSocket"
    void handleReadable() override;
    void handleWritable() override;

    virtual int watchForRead();  // 0, or -3 without a descriptor
    virtual int watchForWrite(); // 0, or -3 without a descriptor
    virtual void setUserInfo(FMutableDictionary* userInfo); // retains; replaces the old one
    virtual FMutableDictionary* userInfo() const { return _userInfo; } // borrowed, or null

private:
    FMutableDictionary* _userInfo; // "callback": the descriptor callback, "userdata": the user pointer (FVoid); retained
};
