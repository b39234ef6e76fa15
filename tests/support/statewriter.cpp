// Stores values into the state file without end, through the controller's own store, for the power-loss
// test: started on a root, it prints "ready" once its store is open (its first store done), then stores the
// round number n under every key in turn, n counting on from the first key's value (so that a round a kill
// cut short is finished first), and prints "stored" after each round.
//   hx4471-statewriter ROOT KEY...
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "platform/paths.h"
#include "telemetry/settings.h"

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: hx4471-statewriter ROOT KEY...\n");
        return 2;
    }
    Paths::setRoot(arguments.first());
    const QStringList keys = arguments.mid(1);

    settings store(nullptr);
    int round = store.settingsGetValue(keys.first(), QStringLiteral("0")).toInt();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;; ++round) {
        for (const QString& key : keys)
            store.settingsSetValue(key, round);
        std::printf("stored\n");
        std::fflush(stdout);
    }
}
