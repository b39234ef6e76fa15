#include "app/commandline.h"

#include <cstdio>
#include <cstring>

#include "platform/version.h"

namespace CommandLine {

namespace {

void printUsage(std::FILE* stream, const char* program, const char* usage)
{
    std::fprintf(stream,
        "usage: %s%s%s\n"
        "       %s --help | --version\n"
        "The HX4471 unit's controller. It runs as the unit's service and takes no options.\n",
        program, *usage != '\0' ? " " : "", usage, program);
}

} // namespace

std::optional<int> answer(int argc, char** argv, int first, const char* program, const char* usage)
{
    if (argc <= first)
        return std::nullopt;
    if (argc == first + 1 && std::strcmp(argv[first], "--help") == 0) {
        printUsage(stdout, program, usage);
        return 0;
    }
    if (argc == first + 1 && std::strcmp(argv[first], "--version") == 0) {
        std::printf("%s %s\n", program, HX4471_VERSION);
        return 0;
    }
    return refuse(program, usage);
}

int refuse(const char* program, const char* usage)
{
    printUsage(stderr, program, usage);
    return kUsageExitCode;
}

} // namespace CommandLine
