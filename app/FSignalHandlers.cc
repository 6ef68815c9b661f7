#include "app/FSignalHandlers.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "app/FApplication.h"
#include "config/FLog.h"
#include "runloop/FEventLoop.h"
#include "runloop/FdEventLoop.h"

namespace FSignalHandlers {
namespace {

int wakeRead = -1;          // read end of the self-pipe the loop watches; -1 before install
int wakeWrite = -1;         // write end; handlers write one byte per signal
bool wakeReported = false;  // the loop's last wait found the read end readable
volatile sig_atomic_t exitRepeated = 0; // a SIGINT or SIGTERM came while the end was requested already

// Names by signal number (Linux numbering); entry 0 is empty.
const char* const kSignalNames[37] = {
    "",          "SIGHUP",     "SIGINT",     "SIGQUIT",    "SIGILL",     "SIGTRAP",   "SIGABRT",   "SIGBUS",
    "SIGFPE",    "SIGKILL",    "SIGUSR1",    "SIGSEGV",    "SIGUSR2",    "SIGPIPE",   "SIGALRM",   "SIGTERM",
    "SIGSTKFLT", "SIGCHLD",    "SIGCONT",    "SIGSTOP",    "SIGTSTP",    "SIGTTIN",   "SIGTTOU",   "SIGURG",
    "SIGXCPU",   "SIGXFSZ",    "SIGVTALRM",  "SIGPROF",    "SIGWINCH",   "SIGIO",     "SIGPWR",    "SIGSYS",
    "SIGRTMIN",  "SIGRTMIN+1", "SIGRTMIN+2", "SIGRTMIN+3", ""};

// What a signal does once the loop takes it up.
struct SignalAction {
    int number;           // the signal
    void (*run)(int);     // its handler body
};

// The twelve handlers, in the order they are installed.
const SignalAction kActions[] = {
    {SIGPIPE, timeout},      {SIGURG, timeout},      {SIGHUP, restart},     {SIGALRM, alarm_handler},
    {SIGINT, exit_server},   {SIGQUIT, just_die},    {SIGTERM, exit_server}, {SIGSEGV, just_die},
    {SIGBUS, just_die},      {SIGABRT, just_die},    {SIGUSR1, just_die},   {SIGUSR2, just_die},
};

void writeJustDieLines(int number) {
    if (number >= 1 && number <= 35) logTo(errorLog, "just_die: ***Signal caught (%s), exiting.\n", signalName(number));
    else logTo(errorLog, "just_die: ***Signal caught (%d), exiting.\n", number);
    logTo(sysLog, "(ERR0018)Signal caught: just_die %d\n", number);
}

// The asynchronous part. Writing log lines here could deadlock on a lock held by the code the
// signal interrupted, so only the two lines of a fatal signal are written here, under a watchdog.
void recordSignal(int number) {
    int savedErrno = errno;
    if (number == SIGSEGV || number == SIGBUS) {
        signal(SIGALRM, SIG_DFL);
        alarm(3); // best effort: should the lines below hang, the alarm ends the process
        writeJustDieLines(number);
        _exit(1);
    }
    if (number == SIGPIPE || number == SIGURG) signal(SIGPIPE, SIG_IGN); // from now on ignored
    if (number == SIGINT || number == SIGTERM) {
        if (FEventLoop::exitRequested()) exitRepeated = 1;
        FEventLoop::requestExit();
    }
    if (wakeWrite >= 0) {
        unsigned char byte = (unsigned char)number;
        ssize_t ignored = write(wakeWrite, &byte, 1);
        (void)ignored; // a full pipe already holds enough wake-ups
    }
    errno = savedErrno;
}

// The wait found signals recorded; the start of the next turn reads them.
void noteWakeUp(int, FObject*, bool, bool) {
    wakeReported = true;
}

bool makePipe() {
    if (wakeRead >= 0) return true;
    int ends[2];
    if (pipe(ends) != 0) return false;
    for (int fd : ends) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    wakeRead = ends[0];
    wakeWrite = ends[1];
    return true;
}

} // namespace

const char* signalName(int number) {
    return (number >= 1 && number <= 35) ? kSignalNames[number] : "";
}

int install(int32_t* installed, int capacity) {
    makePipe();
    int n = 0;
    for (const SignalAction& action : kActions) {
        signal(action.number, recordSignal);
        if (n < capacity) installed[n] = action.number;
        n++;
    }
    return n;
}

void resetToDefault(const int32_t* installed, int capacity) {
    for (int i = 0; i < capacity && installed[i] != -1; i++) signal(installed[i], SIG_DFL);
}

void watchWithLoop() {
    FdEventLoop* loop = theApplication ? dynamic_cast<FdEventLoop*>(theApplication->eventLoop()) : nullptr;
    if (loop && wakeRead >= 0) loop->addDescriptor(wakeRead, noteWakeUp, nullptr, 0, false);
}

void dispatchPending() {
    // Only after the wait reported the pipe: a turn without signals reads nothing. A short read
    // emptied it; a signal recorded after it makes the pipe readable for the next wait again.
    if (wakeRead < 0 || !wakeReported) return;
    wakeReported = false;
    unsigned char numbers[64];
    ssize_t n;
    do {
        n = read(wakeRead, numbers, sizeof(numbers));
        for (ssize_t i = 0; i < n; i++) {
            for (const SignalAction& action : kActions) {
                if (action.number == numbers[i]) action.run(numbers[i]);
            }
        }
    } while (n == (ssize_t)sizeof(numbers));
}

void timeout(int number) {
    signal(SIGPIPE, SIG_IGN);
    if (number == SIGPIPE) logTo(errorLog, "timeout: ***SIGPIPE caught.\n");
    else logTo(errorLog, "timeout: ***Signal caught (%d).\n", number);
    logTo(sysLog, "(ERR0015)Signal caught: timeout %d\n", number);
}

void restart(int number) {
    logTo(errorLog, "restart: ***Sig (%d) caught: reading the configuration again.\n", number);
    if (theApplication) theApplication->reloadConfiguration();
}

void alarm_handler(int number) {
    logTo(errorLog, "alarm_handler: ***SIGALRM (%d) caught.\n", number);
    logTo(sysLog, "(ERR0017)Signal caught: alarm_handler SIGALRM (%d)\n", number);
}

void exit_server(int number) {
    logTo(errorLog, "FApplication exit_server requested (%d, %s)\n", number, signalName(number));
    // A repeated request goes to the application, which then ends at once what it still finishes
    // before the end (the relay: delivering the client's messages to the PBX).
    if (exitRepeated && theApplication) {
        exitRepeated = 0;
        theApplication->requestShutdown();
    }
    FEventLoop::requestExit();
}

void just_die(int number) {
    writeJustDieLines(number);
    if (number == SIGSEGV || number == SIGBUS) _exit(1);
    if (theApplication) {
        theApplication->terminate();
        theApplication->stopAllModules(); // modules are told to stop; the process does not wait
    }
    exit(1);
}

} // namespace FSignalHandlers
