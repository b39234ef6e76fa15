// The unit's controller: the unit's own fixed paths, no options.
#include "app/controller.h"
#include "platform/paths.h"

int main(int argc, char** argv)
{
    Paths::setRoot(QStringLiteral("/"));
    return controllerMain(argc, argv);
}
