#pragma once

#include <optional>

// The controller's command line. The controller is a service with fixed paths and takes no options;
// only a question about the program itself is answered, and anything else is refused rather than started
// as a second controller beside the unit's own.
namespace CommandLine {

// The exit code of a command line that is not understood.
inline constexpr int kUsageExitCode = 2;

// Looks at the arguments from index `first` on. None: nullopt, the controller is to run. "--help" or
// "--version" alone: prints its short text on standard output and gives 0. Anything else: prints the usage
// to standard error and gives kUsageExitCode. `program` is the name the texts show; `usage` is its
// synopsis without the options.
std::optional<int> answer(int argc, char** argv, int first, const char* program, const char* usage);

// Prints the usage to standard error; gives kUsageExitCode.
int refuse(const char* program, const char* usage);

} // namespace CommandLine
