// The same controller with every fixed path of the unit taken under ROOT. Run it only inside a network
// namespace of its own: it reads ROOT/proc/net/route and the ifconfig found on PATH, and connects to the
// gateway it finds there.
#include <cstdio>

#include <QDir>
#include <QFileInfo>

#include "app/controller.h"
#include "platform/paths.h"

int main(int argc, char** argv)
{
    if (argc < 2 || !QFileInfo(QString::fromLocal8Bit(argv[1])).isDir()) {
        std::fprintf(stderr, "usage: %s ROOT\n  ROOT: an existing folder that stands for the unit's /\n", argv[0]);
        return 2;
    }
    Paths::setRoot(QString::fromLocal8Bit(argv[1]));
    return controllerMain(argc, argv);
}
