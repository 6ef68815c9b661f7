// Reading the configuration file again (SIGHUP): what can change in place changes at once, what
// only a restart can change keeps its value, and a file with errors changes nothing.
#pragma once

class FApplication;

namespace FConfigurationReload {
// Reads the file the application started with again. True when it was taken; the Sys.log lines
// say what changed, what needs a restart, or why nothing changed.
bool run(FApplication* application);
} // namespace FConfigurationReload
