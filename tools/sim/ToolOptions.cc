#include "tools/sim/ToolOptions.h"

#include <cstring>
#include <getopt.h>

namespace quorvelsim {

int misuse(const char* program, const std::string& what, UsagePrinter usage) {
    fprintf(stderr, "%s: %s\n", program, what.c_str());
    usage(stderr, program);
    return kExitMisuse;
}

int failure(const char* program, const std::string& what) {
    fprintf(stderr, "%s: %s\n", program, what.c_str());
    return kExitFailure;
}

std::string causeOf(int error) {
    return error ? std::string(": ") + strerror(error) : std::string();
}

std::string optionProblem(int answer, char** argv) {
    // A long option is the argument getopt has just passed; a short one (perhaps inside a group
    // such as -xv) is named by optopt.
    const char* passed = argv[optind - 1];
    std::string option = passed[0] == '-' && passed[1] == '-' ? std::string(passed) : std::string("-") + (char)optopt;
    return (answer == ':' ? "missing value for " : "unknown option ") + option;
}

} // namespace quorvelsim
