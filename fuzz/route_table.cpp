// The routing table: the app link looks for the phone as the default gateway there and connects to it.
// Inside the fuzzer's own network namespace every address but loopback is unreachable at once.
#include <cstdint>

#include "comms/commsexternal.h"
#include "fuzz/fuzzsupport.h"
#include "platform/paths.h"

namespace {
commsExternal* g_link = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::requireOwnNetwork();
    Fuzz::init();
    Fuzz::writeFile(QStringLiteral("/ifconfig.out"),
        "        inet 192.168.42.100  netmask 255.255.255.0  broadcast 192.168.42.255\n");
    Fuzz::writeCatTool(QStringLiteral("/tools/ifconfig"), QStringLiteral("/ifconfig.out"));
    g_link = new commsExternal();
    // Tethered: the next ticks try to connect.
    g_link->commsExternalAttemptConnect();
    Fuzz::pumpUntil([] { return false; }, 300);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::writeFile(
        QLatin1String(Paths::kRouteTable), QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    g_link->commsExternalTCPConnect();
    Fuzz::pump();
    return 0;
}
