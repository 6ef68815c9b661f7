// The release of the daemon, as --version prints it (FileVersion) and the status reports it, so
// that monitoring tells releases apart by the same text an operator reads.
#pragma once

constexpr const char* kQuorvelVersion = "3.7.0.12";
