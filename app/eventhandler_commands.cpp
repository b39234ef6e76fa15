// Commands and queries from the app and the web page, and the app link's stream notifications. Replies go
// to the event's source; MCU commands always go to the MCU link.
#include <QDebug>
#include <QSettings>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "comms/mcutexts.h"
#include "platform/boardscripttable.h"
#include "platform/configkeys.h"
#include "platform/logtexts.h"
#include "platform/statekeys.h"
#include "platform/version.h"
#include "telemetry/settings.h"

using namespace EventHandlerTexts;

namespace {

// Replies, each with the line end the app expects for it.
constexpr char kBatteryStateReply[] = "BatteryState %1\r";
constexpr char kBatteryLevelReply[] = "BatteryLevel %1\r";
constexpr char kSondeStateReply[] = "SondeState %1\r\n";
constexpr char kCoilerValueReply[] = "CoilerValue %1\r";
constexpr char kIdnReply[] = "HX4471 v" HX4471_VERSION "\r\n";
constexpr char kComputeTempReply[] = "Temp:Compute %1\r";
constexpr char kPeriboreReply[] = "PBR %1\r";
constexpr char kModelReply[] = "Model %1\r\n";
constexpr char kSondeFrequencyReply[] = "SondeFreq %1"; // the app reads it without a line end

// Coiler distances: up to 6 significant digits, the shorter of fixed and exponent form (12.375, 1.23457e+06).
constexpr char kDistanceFormat = 'g';
constexpr int kDistancePrecision = 6;

} // namespace

void eventHandler::handleBatteryStateQuery(SOURCE_TYPE_t source, void*)
{
    eventHandlerSendCommand(source, QString::fromLatin1(kBatteryStateReply).arg(m_batteryState));
}

void eventHandler::handleBatteryLevelQuery(SOURCE_TYPE_t source, void*)
{
    eventHandlerSendCommand(source, QString::fromLatin1(kBatteryLevelReply).arg(m_batteryVoltage));
}

void eventHandler::handleSondeStateQuery(SOURCE_TYPE_t source, void*)
{
    eventHandlerSendCommand(source, QString::fromLatin1(kSondeStateReply).arg(static_cast<int>(m_sondeEnabled)));
}

void eventHandler::handleLampValueQuery(SOURCE_TYPE_t source, void*)
{
    eventHandlerSendCommand(source, QString::fromLatin1(kLampValueReply).arg(static_cast<int>(m_lampLevel)));
}

void eventHandler::handleCoilerValueQuery(SOURCE_TYPE_t source, void*)
{
    // The offset is set by CoilerSet and kept in the state file, so it is read back at every query.
    m_coilerOffset
        = m_settings->settingsGetValue(QLatin1String(StateKeys::kCameraCoilerOffset), QStringLiteral("0")).toDouble();
    m_coilerDistance = m_coilerOffset + m_coilerCount * m_encoderScale;
    eventHandlerSendCommand(source,
        QString::fromLatin1(kCoilerValueReply)
            .arg(QString::number(m_coilerDistance, kDistanceFormat, kDistancePrecision)));
}

void eventHandler::handleIdnQuery(SOURCE_TYPE_t source, void*)
{
    eventHandlerSendCommand(source, QLatin1String(kIdnReply));
}

void eventHandler::handleComputeTempQuery(SOURCE_TYPE_t source, void*)
{
    eventHandlerSendCommand(source, QString::fromLatin1(kComputeTempReply).arg(m_computeTemperature));
}

void eventHandler::handlePeriboreDetectQuery(SOURCE_TYPE_t source, void*)
{
    eventHandlerSendCommand(source, QString::fromLatin1(kPeriboreReply).arg(static_cast<int>(m_periboreDetected)));
}

void eventHandler::handleModelQuery(SOURCE_TYPE_t source, void*)
{
    const QString model
        = m_config->value(QLatin1String(ConfigKeys::kModel), QLatin1String(ConfigKeys::kDefaultModel)).toString();
    eventHandlerSendCommand(source, QString::fromLatin1(kModelReply).arg(model));
}

void eventHandler::handleSondeFrequencyQuery(SOURCE_TYPE_t source, void*)
{
    // Answered from the state file, where the frequency survives restarts, not from the field.
    const QString frequency = m_settings
                                  ->settingsGetValue(QLatin1String(StateKeys::kSondeFrequency),
                                      QLatin1String(StateValues::kDefaultSondeFrequency))
                                  .toString();
    eventHandlerSendCommand(source, QString::fromLatin1(kSondeFrequencyReply).arg(frequency));
}

void eventHandler::eventHandlerSwitchSonde(bool on)
{
    Board::run(this, Board::kSondeEnable, { QLatin1String(on ? Board::kHigh : Board::kLow) });
    qInfo() << (on ? "Sonde Turned On" : "Sonde Turned Off");
    m_sondeEnabled = on ? 1 : 0;
    m_settings->settingsSetValue(QLatin1String(StateKeys::kSondeEnabled), static_cast<int>(m_sondeEnabled));
    eventHandlerSendCommand(SOURCE_MCU, QLatin1String(on ? McuTexts::kSondeOn : McuTexts::kSondeOff));
}

void eventHandler::handleSondeOn(SOURCE_TYPE_t, void*)
{
    // Also when the MCU itself reports the sonde on: the line is driven and the MCU told again.
    eventHandlerSwitchSonde(true);
}

void eventHandler::handleSondeOff(SOURCE_TYPE_t, void*)
{
    eventHandlerSwitchSonde(false);
}

void eventHandler::handleSondeFrequency(SOURCE_TYPE_t, void* ptr)
{
    if (!readPayload(ptr, m_sondeFrequency, "EVENT_SondeFrequency"))
        return;
    m_settings->settingsSetValue(QLatin1String(StateKeys::kSondeFrequency), m_sondeFrequency);
}

void eventHandler::handleLampUp(SOURCE_TYPE_t, void*)
{
    if (eventHandlerPeriborePresent())
        return;
    eventHandlerSetLampPower(true);
    eventHandlerUpdateLamp(true);
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraLamp), static_cast<int>(m_lampLevel));
}

void eventHandler::handleLampDown(SOURCE_TYPE_t, void*)
{
    if (eventHandlerPeriborePresent())
        return;
    if (m_lampLevel > 0)
        eventHandlerSetLampPower(true);
    eventHandlerUpdateLamp(false);
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraLamp), static_cast<int>(m_lampLevel));
}

void eventHandler::handleLampOff(SOURCE_TYPE_t, void*)
{
    // The lamp level is kept, so that the next step up starts from it.
    eventHandlerSetLampPower(false);
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraLamp), StateValues::kLampSwitchedOff);
    eventHandlerSendCommand(SOURCE_MCU, QLatin1String(McuTexts::kLampOff));
}

void eventHandler::handleCoilerSet(SOURCE_TYPE_t, void* ptr)
{
    eventHandlerSendCommand(SOURCE_MCU, QLatin1String(McuTexts::kCoilerZero));
    // The MCU zeroes its count; the text "0" stands for it until the next report.
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraCoiler), QStringLiteral("0"));
    m_coilerOffset = ptr != nullptr ? *static_cast<const double*>(ptr) : 0.0;
    qInfo() << "Coiler offset set to " << m_coilerOffset << "m";
    m_settings->settingsSetValue(QLatin1String(StateKeys::kCameraCoilerOffset), m_coilerOffset);
}

void eventHandler::handleModel(SOURCE_TYPE_t, void* ptr)
{
    if (!readPayload(ptr, m_model, "EVENT_Model"))
        return;
    // Into the configuration file at once: the unit may be switched off right after.
    eventHandlerWriteModel(true);
}

void eventHandler::handleLogsReset(SOURCE_TYPE_t, void*)
{
    eventHandlerSendCommand(SOURCE_MCU, QLatin1String(McuTexts::kLogsReset));
    emit eventHandlerUpdateLogs();
}

void eventHandler::handleUnknownCommand(SOURCE_TYPE_t, void*)
{
    ++m_unknownCommands; // 16 bits: 65535 wraps to 0
    m_settings->settingsSetValue(
        QLatin1String(StateKeys::kCommandsUnknown), static_cast<unsigned short>(m_unknownCommands));
}

void eventHandler::handleStreamStart(SOURCE_TYPE_t, void*)
{
    qInfo() << "EVENT_StreamStart";
    if (!m_videoIPAddress.isEmpty() && !m_videoPort.isEmpty())
        qInfo() << "Stream Started at " << m_videoIPAddress << ":" << m_videoPort;
    else
        emit eventHandlerNullParams();
}

void eventHandler::handleStreamStop(SOURCE_TYPE_t, void*)
{
    if (!m_streaming)
        return;
    emit eventHandlerStopStreaming();
    m_streaming = false;
    qInfo() << "Stream Stopped";
}

void eventHandler::handlePALStart(SOURCE_TYPE_t, void*)
{
    // Queued to the video facade: the output starts after this handler has returned.
    emit eventHandlerStartPAL();
    qInfo() << LogTexts::kLocalOutputStarted;
}

void eventHandler::handlePALStop(SOURCE_TYPE_t, void*)
{
    emit eventHandlerStopPAL();
    qInfo() << LogTexts::kLocalOutputStopped;
}
