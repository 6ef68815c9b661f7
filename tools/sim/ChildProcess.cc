/*
 * Runs a program with fork and execv and follows it by polling. Its output collects in _pending,
 * from which readLine() cuts lines. The child's end is noticed only in running(), which reaps it
 * and sets _ended and _status; signal() and howEnded() go by those, so they learn of an end only
 * after running() or waitExit() has seen it.
 */
#include "tools/sim/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace quorvelsim {

ChildProcess::~ChildProcess() {
    if (_pid > 0 && running()) {
        // The negative pid addresses the whole process group, so programs the child started in it
        // end too.
        kill(-_pid, SIGKILL);
        waitExit(5);
    }
    if (_pipe >= 0) close(_pipe);
}

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& directory,
                         const std::string& stdoutFile, const std::string& stderrFile, std::string& error) {
    int fds[2] = {-1, -1};
    if (stdoutFile.empty() && pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + strerror(errno);
        return false;
    }
    int out = stdoutFile.empty() ? fds[1] : open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
        error = "cannot open " + (err < 0 ? stderrFile : stdoutFile) + ": " + strerror(errno);
        return false;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    _pid = fork();
    if (_pid == 0) {
        setpgid(0, 0);
        // The copies made by dup2() lose the close-on-exec flag, so 1 and 2 outlive execv() while
        // the originals close.
        dup2(out, 1);
        dup2(err, 2);
        // The output files are already open, so their relative paths count from the parent's
        // directory. A failure here or in execv() shows only as exit status 127, with start()
        // still returning true.
        if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out);
    close(err);
    if (_pid < 0) {
        error = std::string("cannot start ") + argv[0] + ": " + strerror(errno);
        if (fds[0] >= 0) close(fds[0]);
        return false;
    }
    _pipe = fds[0];
    // Without this, fill() would block in read() once the pipe was empty.
    if (_pipe >= 0) fcntl(_pipe, F_SETFL, fcntl(_pipe, F_GETFL) | O_NONBLOCK);
    return true;
}

void ChildProcess::fill() {
    char buffer[65536];
    for (;;) {
        ssize_t n = _pipe >= 0 ? read(_pipe, buffer, sizeof(buffer)) : -1;
        if (n <= 0) return;
        _pending.append(buffer, (size_t)n);
    }
}

bool ChildProcess::readLine(std::string& line) {
    // From "ab\ncd" the caller gets "ab"; "cd" stays until its line end arrives.
    size_t end = _pending.find('\n');
    if (end == std::string::npos) {
        fill();
        end = _pending.find('\n');
        if (end == std::string::npos) return false;
    }
    line = _pending.substr(0, end);
    _pending.erase(0, end + 1);
    return true;
}

bool ChildProcess::running() {
    if (_pid <= 0 || _ended) return false;
    if (waitpid(_pid, &_status, WNOHANG) == _pid) _ended = true;
    return !_ended;
}

bool ChildProcess::signal(int number) {
    return _pid > 0 && !_ended && kill(_pid, number) == 0;
}

bool ChildProcess::waitExit(double seconds) {
    struct timespec step = {0, 10 * 1000 * 1000};
    // Counts its sleeps of 10 ms rather than a clock, so the real wait can run longer.
    for (double waited = 0; waited <= seconds; waited += 0.01) {
        if (!running()) return true;
        nanosleep(&step, nullptr);
    }
    return !running();
}

std::string ChildProcess::howEnded() const {
    if (!_ended) return "running";
    if (WIFEXITED(_status)) return "exit status " + std::to_string(WEXITSTATUS(_status));
    if (WIFSIGNALED(_status)) return "killed by signal " + std::to_string(WTERMSIG(_status));
    return "ended";
}

} // namespace quorvelsim
