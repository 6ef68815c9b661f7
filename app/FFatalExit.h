// The one way the process ends after a failure that waiting cannot cure.
#pragma once

class FLog;

// Exit statuses of a failed process, so that a service manager can tell a fault from a
// configuration that needs an administrator (it does not restart on the latter).
enum FExitStatus {
    EXIT_STATUS_FAILURE = 1, // a fault at run time
    EXIT_STATUS_CONFIG = 78, // the configuration is missing or unusable (sysexits' EX_CONFIG)
};

// Writes the formatted line to the channel (standard error when it is null), tells a service
// manager that asked why the process ends (STATUS= with the line, and the exit status), flushes,
// and exits with status. Exit handlers run, so the log files are complete.
[[noreturn]] void fatalExit(FExitStatus status, FLog* channel, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
