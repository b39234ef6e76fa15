// The firmware tool's temperature reading ("temp=48.3'C"), as the health monitor stores it.
#include <QMetaObject>

#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzzsupport.h"
#include "platform/paths.h"
#include "telemetry/monitor.h"
#include "telemetry/settings.h"

namespace {
monitor* g_monitor = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::init();
    Fuzz::writeCatTool(QLatin1String(Paths::kVcgencmd), QStringLiteral("/vcgencmd.out"));
    auto* store = new settings(nullptr);
    g_monitor = new monitor(nullptr, store);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::writeFile(
        QStringLiteral("/vcgencmd.out"), QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    // The reading is the monitor's own timer slot; it is called by name as its timer calls it.
    if (!QMetaObject::invokeMethod(g_monitor, "monitor_check_temperature", Qt::DirectConnection))
        std::abort();
    return 0;
}
