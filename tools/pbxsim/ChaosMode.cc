#include "tools/pbxsim/ChaosMode.h"

#include <cstdio>

#include "tools/sim/ToolOptions.h"

namespace quorvelsim {

int runChaosMode(const char* program, const ChaosPbxOptions& options, const volatile sig_atomic_t& stopRequested) {
    ChaosPbx pbx(options, stderr, stdout);
    std::string error;
    if (!pbx.open(error)) return failure(program, error);
    pbx.serve(stopRequested);
    // The figures also when the line was lost: whoever runs the chaos needs them either way.
    printf("%s\n", pbx.figures().line().c_str());
    fflush(stdout);
    if (!pbx.isOpen() && !stopRequested) return failure(program, "a new line could not be opened after a hang-up");
    fprintf(stderr, "stopped\n");
    return 0;
}

} // namespace quorvelsim
