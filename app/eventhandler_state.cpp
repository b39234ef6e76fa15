// Device state events: what the MCU reports about battery, lamp, camera, coiler, temperature, accessory
// probe, firmware and shutdown.
#include <QDebug>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "comms/mculog.h"
#include "comms/mcutexts.h"
#include "platform/boardscripttable.h"
#include "platform/logtexts.h"
#include "platform/statekeys.h"
#include "telemetry/settings.h"

using namespace EventHandlerTexts;

namespace {
// The MCU reports the battery voltage in units of 3.13 mV.
constexpr double kBatteryVoltageScale = 3.13;
constexpr double kHundredthsPerDegree = 100.0;
} // namespace

void eventHandler::handleBatteryState(SOURCE_TYPE_t, void* ptr)
{
    int32_t state = 0;
    if (!readPayload(ptr, state, "EVENT_BatteryState"))
        return;
    const int32_t previous = m_batteryState;
    m_batteryState = state;
    m_settings->settingsSetValue(QLatin1String(StateKeys::kBatteryState), static_cast<int>(m_batteryState));
    if (m_batteryState != previous)
        qInfo() << "Battery State Changed to: " << m_batteryState;
}

void eventHandler::handleBatteryVoltage(SOURCE_TYPE_t, void* ptr)
{
    uint16_t raw = 0;
    if (!readPayload(ptr, raw, "EVENT_BatteryVoltage"))
        return;
    // Truncated to an integer, then kept in 16 bits like the field.
    m_batteryVoltage = static_cast<uint16_t>(static_cast<uint32_t>(raw * kBatteryVoltageScale));
    eventHandlerParseBatteryVoltage();
}

void eventHandler::handleBatteryCurrent(SOURCE_TYPE_t, void* ptr)
{
    if (!readPayload(ptr, m_batteryCurrent, "EVENT_BatteryCurrent"))
        return;
    eventHandlerParseBatteryCurrent();
}

void eventHandler::handleLampValue(SOURCE_TYPE_t source, void* ptr)
{
    // The accessory probe drives its own light; the camera lamp stays off meanwhile.
    if (eventHandlerPeriborePresent())
        return;
    if (source == SOURCE_MCU) {
        if (!readPayload(ptr, m_lampLevel, "EVENT_LampValue"))
            return;
    } else {
        eventHandlerSendCommand(source, QString::fromLatin1(kLampValueReply).arg(static_cast<int>(m_lampLevel)));
    }
    qInfo() << "Setting Lamp Brightness to " << static_cast<int>(m_lampLevel);
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraLamp), static_cast<int>(m_lampLevel));
}

void eventHandler::handleShutdown(SOURCE_TYPE_t, void*)
{
    qCritical() << LogTexts::kShutdownTriggered;
    // The script powers the unit down; the controller simply carries on until then.
    Board::run(this, Board::kPowerDown);
}

void eventHandler::handleCameraType(SOURCE_TYPE_t, void* ptr)
{
    if (!readPayload(ptr, m_cameraType, "EVENT_CameraType"))
        return;
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraType), static_cast<int>(m_cameraType));
    qInfo() << "Camera Type Updated to " << m_cameraType;
}

void eventHandler::handleCoilerValue(SOURCE_TYPE_t, void* ptr)
{
    // The MCU counts in 16 bits; a count below zero (cable wound back past the start) arrives as 65535 etc.
    if (!readPayload(ptr, m_coilerCount, "EVENT_CoilerValue"))
        return;
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraCoiler), static_cast<int>(m_coilerCount));
}

void eventHandler::handleMcuVersion(SOURCE_TYPE_t, void* ptr)
{
    if (!readPayload(ptr, m_mcuVersion, "EVENT_McuVersion"))
        return;
    m_settings->settingsSetValue(QLatin1String(StateKeys::kMcuVersion), m_mcuVersion);
}

void eventHandler::handleThermistor(SOURCE_TYPE_t, void* ptr)
{
    if (!readPayload(ptr, m_computeTemperature, "EVENT_Thermistor"))
        return;
    eventHandlerParseComputeTemperature();
    m_settings->settingsSetValue(
        QLatin1String(StateKeys::kTemperatureCM3), m_computeTemperature / kHundredthsPerDegree);
}

void eventHandler::handlePeriboreDetected(SOURCE_TYPE_t, void* ptr)
{
    uint8_t detected = 0;
    if (!readPayload(ptr, detected, "EVENT_PeriboreDetected"))
        return;
    if (detected == m_periboreDetected)
        return;
    m_periboreDetected = detected;
    m_settings->settingsSetValue(QLatin1String(StateKeys::kPeriboreDetected), static_cast<unsigned short>(detected));
    if (!eventHandlerPeriborePresent())
        return;
    // The probe head takes over: the camera lamp is switched off (nested, to the end) and set to 0.
    eventHandlerProcess(EVENT_LampOff, SOURCE_MCU, nullptr);
    m_lampLevel = 0;
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraLamp), 0);
    eventHandlerSendCommand(SOURCE_MCU, QString::fromLatin1(McuTexts::kLampSet).arg(0));
}

void eventHandler::handleMcuLogs(SOURCE_TYPE_t, void* ptr)
{
    if (!readPayload(ptr, m_mcuLogs, "EVENT_McuLogs"))
        return;
    McuLog::write(m_mcuLogs);
}
