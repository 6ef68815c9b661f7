// Helpers of the install checks: shell commands, the directories CMake gives an install prefix,
// one install of this build, and the sections of an ELF file.
#pragma once

#include <set>
#include <string>

namespace distsupport {

// A shell command's standard output and error together, and its exit status.
struct CommandResult {
    std::string output; // stdout and stderr
    int status;         // exit status, -1 when it did not exit normally
};
CommandResult run(const std::string& command);
bool haveTool(const char* name);

// The absolute directories GNUInstallDirs gives a prefix (as CMake computes them, asked through
// `cmake -P`); empty texts when CMake could not be asked.
struct InstallDirs {
    std::string sbin;    // CMAKE_INSTALL_FULL_SBINDIR
    std::string sysconf; // CMAKE_INSTALL_FULL_SYSCONFDIR
    std::string man;     // CMAKE_INSTALL_FULL_MANDIR
};
InstallDirs installDirs(const std::string& prefix);

// `cmake --install` of this build with that prefix, stripped, staged under destdir (none when empty).
CommandResult installBuild(const std::string& prefix, const std::string& destdir);

// The names of an ELF file's sections; none when it cannot be read as one.
std::set<std::string> elfSectionNames(const std::string& path);

} // namespace distsupport
