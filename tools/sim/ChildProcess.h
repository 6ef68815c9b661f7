// A program started by the chaos run, with its standard output read line by line.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvelsim {

// Starts a program in its own process group, its standard output on a pipe (read without waiting,
// line by line) or in a file, its standard error in a file. The destructor ends what still runs.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // argv[0] is the program. With an empty stdoutFile, standard output goes to the pipe. False
    // (with the reason) when it cannot be started.
    bool start(const std::vector<std::string>& argv, const std::string& directory, const std::string& stdoutFile,
               const std::string& stderrFile, std::string& error);
    // The next whole line from the pipe, without its end; false when none has come.
    bool readLine(std::string& line);
    bool running();                    // false once it has ended (and it is then reaped)
    bool signal(int number);           // to the process
    bool waitExit(double seconds);     // true when it ended within the time
    // "exit status 0", "killed by signal 6", or "running".
    std::string howEnded() const;
    bool endedWell() const { return _ended && _status == 0; } // exit status 0
    pid_t pid() const { return _pid; }

private:
    void fill(); // takes what the pipe holds

    pid_t _pid = -1;          // the child, -1 before start
    int _pipe = -1;           // read end of its standard output, -1 none
    std::string _pending;     // read from the pipe and not yet a whole line
    bool _ended = false;      // it was reaped
    int _status = 0;          // waitpid status once ended
};

} // namespace quorvelsim
