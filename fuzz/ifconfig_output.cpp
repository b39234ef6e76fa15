// ifconfig's output: the app link's tethering watch reads it every tick and starts or stops the stream.
#include <cstdint>

#include "comms/commsexternal.h"
#include "fuzz/fuzzsupport.h"

namespace {
commsExternal* g_link = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::requireOwnNetwork();
    Fuzz::init();
    Fuzz::writeCatTool(QStringLiteral("/tools/ifconfig"), QStringLiteral("/ifconfig.out"));
    g_link = new commsExternal();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::writeFile(
        QStringLiteral("/ifconfig.out"), QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    g_link->commsExternalMonitorTethering();
    Fuzz::pump();
    return 0;
}
