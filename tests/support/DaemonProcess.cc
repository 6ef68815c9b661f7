/*
 * Starts a program with fork and exec, captures its output in two files, and watches it by
 * polling. start() records the child's pid, and the signal and wait methods work from that pid.
 * isRunning() reaps the child once it has ended and keeps its status, which exitedNormally(),
 * exitStatus() and termSignal() then decode, so these tell nothing until a wait or poll has seen
 * the end. The text waits reread a whole capture file on each round.
 */
#include "tests/support/DaemonProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {
using Clock = std::chrono::steady_clock;

Clock::time_point deadlineAfter(double seconds) {
    return Clock::now() + std::chrono::microseconds((long long)(seconds * 1e6));
}

void pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}

// An empty needle would match without moving the search on, so it is answered first. The search
// resumes behind each match: "aa" in "aaaa" counts 2, not 3.
size_t countOccurrences(const std::string& haystack, const std::string& needle) {
    if (needle.empty()) return 0;
    size_t count = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size())) {
        count++;
    }
    return count;
}

// The file is read before the clock is checked, so even a timeout of 0 gets one look.
bool waitForFileText(const std::string& path, const std::string& text, double timeoutSeconds, size_t occurrences) {
    Clock::time_point deadline = deadlineAfter(timeoutSeconds);
    for (;;) {
        if (countOccurrences(stripTimeStamps(readFile(path)), text) >= occurrences) return true;
        if (Clock::now() >= deadline) return false;
        pause();
    }
}

DaemonProcess::DaemonProcess()
    : _program(daemonPath()),
      _argument0(daemonPath()),
      _stdoutPath(_captures.file("stdout")),
      _stderrPath(_captures.file("stderr")),
      _pid(-1),
      _ended(false),
      _status(0) {}

DaemonProcess::~DaemonProcess() {
    kill();
}

// _pid is not reset when the child ends, so one object starts one program.
bool DaemonProcess::start(const std::vector<std::string>& arguments) {
    if (_pid > 0) return false;
    // Everything the child needs is prepared before fork: after it only exec-safe calls remain.
    std::vector<std::string> texts;
    texts.push_back(_argument0);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of texts, which must not change or go before execv.
    for (std::string& text : texts) argv.push_back(&text[0]);
    argv.push_back(nullptr);
    const char* directory = _workingDirectory.empty() ? nullptr : _workingDirectory.c_str();

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setpgid(0, 0); // its own group, so that a forked daemon can be reached through it
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int in = open("/dev/null", O_RDONLY);
        int out = open(_stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(_stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Setup failures end the child with 126, a failed execv with 127. start() has returned
        // true by then, so they show only in exitStatus().
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A relative program path is resolved by execv from this new directory.
        if (directory && chdir(directory) != 0) _exit(126);
        if (_beforeExec) _beforeExec();
        execv(_program.c_str(), argv.data());
        _exit(127);
    }
    setpgid(pid, pid); // also here: whichever side runs first
    _pid = pid;
    _ended = false;
    return true;
}

std::string DaemonProcess::stdoutText() const {
    return readFile(_stdoutPath);
}

std::string DaemonProcess::stderrText() const {
    return readFile(_stderrPath);
}

bool DaemonProcess::waitForStderr(const std::string& text, size_t occurrences, double timeoutSeconds) {
    return waitForFileText(_stderrPath, text, timeoutSeconds, occurrences);
}

bool DaemonProcess::waitForStdout(const std::string& text, size_t occurrences, double timeoutSeconds) {
    return waitForFileText(_stdoutPath, text, timeoutSeconds, occurrences);
}

// Once the child is reaped its pid may be given to another process, hence the check of _ended.
bool DaemonProcess::sendSignal(int signalNumber) {
    return _pid > 0 && !_ended && ::kill(_pid, signalNumber) == 0;
}

bool DaemonProcess::sendGroupSignal(int signalNumber) {
    return _pid > 0 && ::kill(-_pid, signalNumber) == 0;
}

// waitpid answers 0 while the child runs. Its status can be collected only once, so it is stored
// here.
bool DaemonProcess::isRunning() {
    if (_pid <= 0 || _ended) return false;
    int status = 0;
    pid_t done = waitpid(_pid, &status, WNOHANG);
    if (done == _pid) {
        _ended = true;
        _status = status;
        return false;
    }
    return done == 0;
}

// Answers _ended, not true, because isRunning() is also false for a child that was never started.
bool DaemonProcess::waitExit(double timeoutSeconds) {
    Clock::time_point deadline = deadlineAfter(timeoutSeconds);
    for (;;) {
        if (!isRunning()) return _ended;
        if (Clock::now() >= deadline) return false;
        pause();
    }
}

bool DaemonProcess::exitedNormally() const {
    return _ended && WIFEXITED(_status);
}

int DaemonProcess::exitStatus() const {
    return exitedNormally() ? WEXITSTATUS(_status) : -1;
}

int DaemonProcess::termSignal() const {
    return _ended && WIFSIGNALED(_status) ? WTERMSIG(_status) : 0;
}

void DaemonProcess::kill() {
    if (_pid <= 0 || !isRunning()) return;
    ::kill(-_pid, SIGKILL); // the group, still ours while its leader runs: a forked daemon goes too
    {
        int status = 0;
        // A signal handler can interrupt the wait, which is then repeated.
        while (waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
        }
        _ended = true;
        _status = status;
    }
}

} // namespace testsupport
