// The same controller with every fixed path of the unit taken under ROOT. Run it only inside a network
// namespace of its own: it reads ROOT/proc/net/route and the ifconfig found on PATH, and connects to the
// gateway it finds there.
#include <cstdio>
#include <cstring>

#include <QFileInfo>

#include "app/commandline.h"
#include "app/controller.h"
#include "platform/paths.h"

namespace {
constexpr char kProgram[] = "hx4471-sandboxed";
constexpr char kUsage[] = "ROOT\n  ROOT: an existing folder that stands for the unit's /";
} // namespace

int main(int argc, char** argv)
{
    // The questions about the program are answered with or without a root before them.
    if (argc == 2 && std::strncmp(argv[1], "--", 2) == 0)
        return CommandLine::answer(argc, argv, 1, kProgram, kUsage).value_or(CommandLine::kUsageExitCode);
    if (argc < 2 || !QFileInfo(QString::fromLocal8Bit(argv[1])).isDir())
        return CommandLine::refuse(kProgram, kUsage);
    if (const auto answered = CommandLine::answer(argc, argv, 2, kProgram, kUsage))
        return *answered;
    Paths::setRoot(QString::fromLocal8Bit(argv[1]));
    return controllerMain(argc, argv);
}
