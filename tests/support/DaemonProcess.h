// Runs the daemon (or any program) as a child process for end-to-end checks.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/TestSupport.h"

namespace testsupport {

// Polls until the file, with the time stamps of its lines removed, holds the text at least
// `occurrences` times; false when the deadline passes first.
bool waitForFileText(const std::string& path, const std::string& text, double timeoutSeconds = 30,
                     size_t occurrences = 1);
// Number of non-overlapping occurrences of the text.
size_t countOccurrences(const std::string& haystack, const std::string& needle);

// One started program: its own process group, standard output and error captured in files.
// The destructor kills what is still running (the whole group) and removes the captures.
class DaemonProcess {
public:
    DaemonProcess();
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Where to start and how; set before start(). The defaults: this build's daemon, its own
    // path as argument 0, the test's working directory.
    void setProgram(const std::string& program) { _program = program; }
    void setArgument0(const std::string& argument0) { _argument0 = argument0; }
    void setWorkingDirectory(const std::string& directory) { _workingDirectory = directory; }
    // Runs in the child just before exec, to give the program a restriction it inherits; only
    // calls that are safe after fork belong there. Null for none.
    void setBeforeExec(void (*beforeExec)()) { _beforeExec = beforeExec; }

    // Starts the program with these further arguments; false when it could not be started.
    bool start(const std::vector<std::string>& arguments = {});

    pid_t pid() const { return _pid; }
    std::string stdoutText() const;
    std::string stderrText() const;
    const std::string& stdoutPath() const { return _stdoutPath; }
    const std::string& stderrPath() const { return _stderrPath; }

    // Waits for a text on standard error (or output), time stamps removed; false at the deadline.
    bool waitForStderr(const std::string& text, size_t occurrences = 1, double timeoutSeconds = 30);
    bool waitForStdout(const std::string& text, size_t occurrences = 1, double timeoutSeconds = 30);

    bool sendSignal(int signalNumber);      // to the started process
    bool sendGroupSignal(int signalNumber); // to its process group, children included
    bool isRunning();                       // false once it has ended (and it is then reaped)

    // Waits for the end; true when it ended before the deadline. Then exitedNormally() tells
    // whether it called exit (exitStatus()) or was ended by a signal (termSignal()).
    bool waitExit(double timeoutSeconds = 30);
    bool exitedNormally() const;
    int exitStatus() const;
    int termSignal() const;

private:
    void kill();

    TempDir _captures;             // holds the two capture files
    std::string _program;          // executable path
    std::string _argument0;        // argument 0 as the program sees it
    std::string _workingDirectory; // empty: the test's own
    std::string _stdoutPath;       // capture of standard output
    std::string _stderrPath;       // capture of standard error
    pid_t _pid;                    // the child, -1 before start
    bool _ended;                   // the child was reaped
    int _status;                   // waitpid status once ended
    void (*_beforeExec)() = nullptr; // called in the child before exec, or null
};

} // namespace testsupport
