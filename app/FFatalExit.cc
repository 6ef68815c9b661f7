/*
 * Formats the last message once, hands it to the log and to a service manager if there is one,
 * then ends the process.
 */
#include "app/FFatalExit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/FApplication.h"
#include "app/FServiceNotifier.h"
#include "config/FLog.h"
#include "foundation/FString.h"

void fatalExit(FExitStatus status, FLog* channel, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // Already formatted, so it passes through "%s"; a percent sign in a path would otherwise be
    // taken as a conversion.
    if (channel) logTo(channel, "%s", line);
    else fputs(line, stderr);

    FServiceNotifier* notifier = theApplication ? theApplication->serviceNotifier() : nullptr;
    if (notifier) {
        // One line for the manager's status: the text up to its first line end.
        line[strcspn(line, "\n")] = '\0';
        notifier->status(FString::stringWithCString(line));
    }
    fflush(nullptr);
    exit(status);
}
