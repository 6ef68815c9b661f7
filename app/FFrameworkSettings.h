// The framework's own settings: their defaults, and taking them from the configuration file.
#pragma once

#include <cstdint>
#include <vector>

namespace FFrameworkSettings {
// Registers the framework's tables for the checks of a whole file.
void registerTables();
// Writes the framework defaults into configuration; binDir ends with "/" or is empty.
void writeDefaults(const char* binDir);
// Takes the framework's keys from configFile: serviceName and logDir (and opens Sys.log there),
// the checked numbers, setSignalHandler (only with handlers installed: installedSignals is then the
// list of signals to reset, -1 ending it early) and performance.
void readFromFile(const int32_t* installedSignals, int maxSignals);
// A logDir that names no directory is replaced by binDir, with a line saying so.
void checkLogDirectory();
// A reload: the framework's checked numbers from the new configFile (log sizes and backups,
// debugLevel, moduleTimeout, writeBufferCapacity); the log channels read them at their next write.
void readAgain();
// The framework's keys that only a restart changes: logDir, serviceName, loadModules,
// setSignalHandler, performance.
void addRestartOnlyKeys(std::vector<const char*>* keys);
// One WRN0015 line for each key of the file that no registered table knows, with file and line.
void warnAboutUnknownKeys();
} // namespace FFrameworkSettings
