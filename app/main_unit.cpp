// The unit's controller: the unit's own fixed paths, no options.
#include "app/commandline.h"
#include "app/controller.h"
#include "platform/paths.h"

int main(int argc, char** argv)
{
    if (const auto answered = CommandLine::answer(argc, argv, 1, "hx4471", ""))
        return *answered;
    Paths::setRoot(QStringLiteral("/"));
    return controllerMain(argc, argv);
}
