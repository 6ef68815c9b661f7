// The shared record of the running process: arguments, environment, host, start time.
#pragma once

#include <cstdint>

#include "foundation/FObject.h"

class FMutableArray;
class FMutableDictionary;

// What the process knows about itself; one shared instance built on first use.
class FProcessInfo : public FObject {
public:
    // Registers the process data; called once by the entry point before anything else.
    static void setProcessArguments(int argc, char** argv, char** environment, const char* programName,
                                    const char* serviceName, const char* serviceDisplayName, const char* further);
    static FProcessInfo* processInfo(); // the shared instance, never released

    FString* className() override;

    FMutableArray* arguments() const { return _arguments; }          // borrowed; argument 0 first
    FMutableDictionary* environment() const { return _environment; } // borrowed
    FString* hostName() const { return _hostName; }                  // borrowed

    static int argumentCount();         // as registered
    static char** argumentVector();     // as registered
    static const char* programName();   // internal program name
    static const char* serviceName();
    static const char* serviceDisplayName();
    static const char* furtherText();   // the further text registered by the entry point
    // The running executable's directory with its "/" (autoreleased): "/proc/self/exe", so that it
    // holds however the program was started (through the search path, a relative path).
    static FString* executableDirectory();
    // The directory of the executable that the link names; argument 0 up to its last "/" (the
    // empty text without one) when the link cannot be read.
    static FString* executableDirectory(const char* link, const char* argument0);
    int processId() const { return _processId; }
    int64_t startTime() const { return _startTime; } // whole seconds since 2001-01-01 UTC

private:
    FProcessInfo();

    FMutableDictionary* _environment; // variable name to value
    FMutableArray* _arguments;        // FString per argument
    FString* _hostName;               // the system's host name, or "localhost"
    int _processId;                   // getpid() at construction
    int64_t _startTime;               // whole seconds since 2001-01-01 UTC
};
