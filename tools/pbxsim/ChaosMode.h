// The simulator's chaos mode: a PBX with numbered messages and seeded faults, for quorvel-chaos.
#pragma once

#include <csignal>

#include "tools/sim/ChaosPbx.h"

namespace quorvelsim {

// Runs the chaos PBX until the flag is set; its figures go to standard output as the last line.
// Answers the exit status: 0 when stopped, 1 when the line could not be opened or was lost.
int runChaosMode(const char* program, const ChaosPbxOptions& options, const volatile sig_atomic_t& stopRequested);

} // namespace quorvelsim
