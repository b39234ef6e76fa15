// The web command file: its first line, read as the dispatcher reads it, carried out with the source web.
#include <QFile>
#include <QTextStream>

#include <cstdint>

#include "app/eventhandler.h"
#include "fuzz/fuzzsupport.h"
#include "platform/paths.h"

namespace {
eventHandler* g_dispatcher = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::init();
    g_dispatcher = new eventHandler(); // lives as long as the fuzzer, as on the unit
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::writeFile(
        QLatin1String(Paths::kWebCommandFile), QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    QFile file(Fuzz::root() + QLatin1String(Paths::kWebCommandFile));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    QTextStream stream(&file);
    g_dispatcher->eventHandlerParseFIFO(stream.readLine());
    Fuzz::pump();
    return 0;
}
