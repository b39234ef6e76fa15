// Threshold checks: one warning in the command log when a value leaves its normal band, repeated only after
// it has come back. They only log; nothing is switched off and nobody is told.
#include <QDebug>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "platform/statekeys.h"
#include "platform/thresholds.h"
#include "telemetry/settings.h"

using namespace EventHandlerTexts;

namespace {

enum AlarmState : int32_t {
    kAlarmNormal = 0,
    kAlarmUnder = 1,
    kAlarmOver = 2,
};

// A band and its limits. A value above overAbove is over, one below underBelow is under, one strictly
// between them is normal; the two limits themselves leave the alarm state as it is (the hysteresis).
struct Threshold
{
    int underBelow;
    int overAbove;
    const char* overMessage;
    const char* underMessage; // nullptr: no lower limit
};

// Scaled battery voltage in mV.
constexpr Threshold kBatteryVoltage { Thresholds::kBatteryVoltageMv.underBelow, Thresholds::kBatteryVoltageMv.overAbove,
    "Battery Voltage Over Threshold (", "Battery Voltage Under Threshold (" };
// Raw battery current reading in mA; no lower limit, 0 (nothing drawn) leaves the state as it is.
constexpr Threshold kBatteryCurrent { Thresholds::kBatteryCurrentMa.underBelow, Thresholds::kBatteryCurrentMa.overAbove,
    "Battery Current Over Threshold (", nullptr };
// Compute-module temperature in hundredths of a degree Celsius.
constexpr Threshold kComputeTemperature { Thresholds::kComputeTemperatureCentiC.underBelow,
    Thresholds::kComputeTemperatureCentiC.overAbove, "Compute Module Temperature Over Threshold (",
    "Compute Module Temperature Under Threshold (" };

void check(const Threshold& threshold, int value, int32_t& state)
{
    if (value > threshold.underBelow && value < threshold.overAbove) {
        state = kAlarmNormal;
    } else if (value > threshold.overAbove) {
        if (state != kAlarmOver)
            qWarning() << threshold.overMessage << value << ")";
        state = kAlarmOver;
    } else if (value < threshold.underBelow && threshold.underMessage != nullptr) {
        if (state != kAlarmUnder)
            qWarning() << threshold.underMessage << value << ")";
        state = kAlarmUnder;
    }
}

} // namespace

void eventHandler::eventHandlerParseBatteryVoltage()
{
    m_settings->settingsSetValue(
        QLatin1String(StateKeys::kBatteryVoltage), static_cast<unsigned short>(m_batteryVoltage));
    check(kBatteryVoltage, m_batteryVoltage, m_voltageAlarmState);
}

void eventHandler::eventHandlerParseBatteryCurrent()
{
    m_settings->settingsSetValue(
        QLatin1String(StateKeys::kBatteryCurrent), static_cast<unsigned short>(m_batteryCurrent));
    check(kBatteryCurrent, m_batteryCurrent, m_currentAlarmState);
}

void eventHandler::eventHandlerParseComputeTemperature()
{
    check(kComputeTemperature, m_computeTemperature, m_temperatureAlarmState);
}
