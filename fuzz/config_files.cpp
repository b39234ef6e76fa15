// The configuration and state files as start-up finds them: the dispatcher reads its calibration and
// limits and restores what survives a restart, then answers the requests that read both files back. The
// input is the configuration file up to its first zero byte, the state file after it.
#include <QMetaObject>

#include <cstdint>
#include <cstdlib>

#include "app/eventhandler.h"
#include "fuzz/fuzzsupport.h"
#include "platform/paths.h"
#include "telemetry/monitor.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int split = input.indexOf('\0');
    Fuzz::writeFile(QLatin1String(Paths::kConfigFile), split < 0 ? input : input.left(split));
    Fuzz::writeFile(QLatin1String(Paths::kStateFile), split < 0 ? QByteArray() : input.mid(split + 1));

    eventHandler dispatcher;
    int16_t coiler = 40;
    uint8_t lamp = 30;
    dispatcher.eventHandlerProcess(EVENT_CoilerValue, SOURCE_MCU, &coiler);
    dispatcher.eventHandlerProcess(EVENT_LampValue, SOURCE_MCU, &lamp);
    const EVENT_TYPE_t queries[] = { EVENT_ModelQuery, EVENT_CoilerValueQuery, EVENT_SondeFrequencyQuery,
        EVENT_BatteryLevelQuery, EVENT_BatteryStateQuery, EVENT_SondeStateQuery, EVENT_PeriboreDetectQuery,
        EVENT_ComputeTempQuery, EVENT_LampValueQuery };
    for (EVENT_TYPE_t query : queries)
        dispatcher.eventHandlerProcess(query, SOURCE_APP, nullptr);
    // The half-hourly status row reads every key of the state file.
    auto* health = dispatcher.findChild<monitor*>();
    if (health == nullptr || !QMetaObject::invokeMethod(health, "monitor_timer_expired", Qt::DirectConnection))
        std::abort();
    Fuzz::pump();
    return 0;
}
