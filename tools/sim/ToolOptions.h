// The command-line conventions the tools share: -h/--help prints the usage on standard output and
// ends with 0; a misuse prints one line saying what is wrong, then the usage, on standard error and
// ends with 2; a failure at run time ends with 1 after one line that names its cause.
#pragma once

#include <cstdio>
#include <string>

namespace quorvelsim {

const int kExitFailure = 1; // a failure at run time
const int kExitMisuse = 2;  // the command line is wrong

// Prints the usage of the program to `out`.
typedef void (*UsagePrinter)(FILE* out, const char* program);

// "<program>: <what>" and the usage on standard error; returns kExitMisuse.
int misuse(const char* program, const std::string& what, UsagePrinter usage);
// "<program>: <what>" on standard error; returns kExitFailure.
int failure(const char* program, const std::string& what);
// ": <the errno text>", or nothing for 0, so that a reason never reads "Success".
std::string causeOf(int error);
// What is wrong when getopt_long (short options starting with ":") answered '?' or ':'.
std::string optionProblem(int answer, char** argv);

} // namespace quorvelsim
