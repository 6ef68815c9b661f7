// Process signal handling: the handlers only record a signal; the loop acts on it in its next turn.
#pragma once

#include <cstdint>

namespace FSignalHandlers {

// Installs the twelve handlers in their fixed order with signal(), recording each number in
// `installed` (capacity entries, the rest left as they are); returns how many were installed.
int install(int32_t* installed, int capacity);
// Puts every recorded signal, up to the first -1, back to its default disposition.
void resetToDefault(const int32_t* installed, int capacity);
// Registers the wake-up descriptor with the application's loop, so a signal ends its wait.
void watchWithLoop();
// Writes the lines and takes the actions of the recorded signals, once the loop's wait has found
// the wake-up descriptor readable; otherwise it costs nothing.
void dispatchPending();
// Conventional name of a signal number 1 to 35 ("SIGTERM" for 15); "" otherwise.
const char* signalName(int number);

// What each signal does, run from the loop (SIGSEGV and SIGBUS act at once in the handler).
void timeout(int number);       // SIGPIPE, SIGURG
void restart(int number);       // SIGHUP
void alarm_handler(int number); // SIGALRM
void exit_server(int number);   // SIGINT, SIGTERM
void just_die(int number);      // SIGQUIT, SIGSEGV, SIGBUS, SIGABRT, SIGUSR1, SIGUSR2

} // namespace FSignalHandlers
