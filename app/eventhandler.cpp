#include "app/eventhandler.h"

#include <QDebug>
#include <QSettings>

#include "app/eventhandler_internal.h"
#include "platform/filereplace.h"
#include "platform/lockfiles.h"
#include "platform/paths.h"
#include "platform/startupfiles.h"
#include "platform/statekeys.h"
#include "telemetry/monitor.h"
#include "telemetry/senseboard.h"
#include "telemetry/settings.h"

using namespace EventHandlerTexts;

// Indexed by the event value. Values without a handler (the encoder report, which nothing raises, and the
// spare values) are ignored.
const eventHandler::Handler eventHandler::kHandlers[eventHandler::kEventCount] = {
    &eventHandler::handleBatteryState, // 0  EVENT_BatteryState
    &eventHandler::handleBatteryStateQuery, // 1  EVENT_BatteryStateQuery
    &eventHandler::handleBatteryVoltage, // 2  EVENT_BatteryVoltage
    &eventHandler::handleBatteryLevelQuery, // 3  EVENT_BatteryLevelQuery
    &eventHandler::handleSondeOn, // 4  EVENT_SondeOn
    &eventHandler::handleSondeOff, // 5  EVENT_SondeOff
    &eventHandler::handleSondeFrequency, // 6  EVENT_SondeFrequency
    &eventHandler::handleSondeFrequencyQuery, // 7  EVENT_SondeFrequencyQuery
    &eventHandler::handleSondeStateQuery, // 8  EVENT_SondeStateQuery
    &eventHandler::handleBatteryCurrent, // 9  EVENT_BatteryCurrent
    &eventHandler::handleLampValueQuery, // 10 EVENT_LampValueQuery
    &eventHandler::handleLampValue, // 11 EVENT_LampValue
    &eventHandler::handleLampUp, // 12 EVENT_LampUp
    &eventHandler::handleLampDown, // 13 EVENT_LampDown
    &eventHandler::handleLampOff, // 14 EVENT_LampOff
    &eventHandler::handleShutdown, // 15 EVENT_Shutdown
    &eventHandler::handleCameraType, // 16 EVENT_CameraType
    &eventHandler::handleCoilerValue, // 17 EVENT_CoilerValue
    &eventHandler::handleCoilerValueQuery, // 18 EVENT_CoilerValueQuery
    &eventHandler::handleCoilerSet, // 19 EVENT_CoilerSet
    nullptr, // 20 EVENT_EncoderValue
    &eventHandler::handleMcuVersion, // 21 EVENT_McuVersion
    nullptr, // 22 EVENT_Spare22
    nullptr, // 23 EVENT_Spare23
    &eventHandler::handleStreamStart, // 24 EVENT_StreamStart
    &eventHandler::handleStreamStop, // 25 EVENT_StreamStop
    &eventHandler::handlePALStart, // 26 EVENT_PALStart
    &eventHandler::handlePALStop, // 27 EVENT_PALStop
    &eventHandler::handleIdnQuery, // 28 EVENT_IdnQuery
    &eventHandler::handleThermistor, // 29 EVENT_Thermistor
    &eventHandler::handleComputeTempQuery, // 30 EVENT_ComputeTempQuery
    nullptr, // 31 EVENT_Spare31
    nullptr, // 32 EVENT_Spare32
    &eventHandler::handlePeriboreDetected, // 33 EVENT_PeriboreDetected
    &eventHandler::handlePeriboreDetectQuery, // 34 EVENT_PeriboreDetectQuery
    &eventHandler::handleModel, // 35 EVENT_Model
    &eventHandler::handleModelQuery, // 36 EVENT_ModelQuery
    &eventHandler::handleMcuLogs, // 37 EVENT_McuLogs
    &eventHandler::handleLogsReset, // 38 EVENT_LogsReset
    &eventHandler::handleUnknownCommand, // 39 EVENT_UnknownCommand
};

eventHandler::eventHandler(QObject* parent)
    : QObject(parent)
{
    m_settings = new settings(this);
    m_monitor = new monitor(this, m_settings);
    m_senseBoard = new SenseBoard(this, m_settings);

    m_mcuVersion = QStringLiteral("VX.Y.Z");
    m_videoIPAddress = QStringLiteral("192.167.0.0");
    m_videoPort = QStringLiteral("8001");
    m_mcuLogs = QStringLiteral("0");
    m_sondeFrequency = QStringLiteral("512");

    // The only field that survives a restart; kept in 16 bits like the counter itself.
    m_unknownCommands = static_cast<uint16_t>(
        m_settings->settingsGetValue(QLatin1String(StateKeys::kCommandsUnknown), QStringLiteral("0")).toInt());

    // No parent: the dispatcher deletes it. Like the state file's, a lock a killed controller left on it
    // would hold the opening for half a minute.
    const QString config = Paths::resolve(QLatin1String(Paths::kConfigFile));
    LockFiles::removeIfStale(config + QLatin1String(Paths::kStoreLockSuffix));
    for (const QString& name : FileReplace::removeLeftovers(config))
        qInfo().noquote() << "Removed the temporary file of an unfinished store:" << name;
    // A file over the bound is not read: the defaults hold, and the first model write replaces it.
    if (StartupFiles::readableAtStart(config))
        m_config = new QSettings(config, QSettings::IniFormat);
    eventHandlerReadConfig();

    eventHandlerSetupFifo();
}

eventHandler::~eventHandler()
{
    delete m_config;
}

void eventHandler::eventHandlerSendCommand(SOURCE_TYPE_t source, const QString& text)
{
    switch (source) {
    case SOURCE_MCU:
    case SOURCE_DEBUG:
        emit eventHandlerSendInternalCmd(text, source);
        break;
    case SOURCE_APP:
        emit eventHandlerSendExternalCmd(text);
        break;
    case SOURCE_WEB:
    default:
        break;
    }
}

void eventHandler::eventHandlerProcess(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr)
{
    const auto index = static_cast<uint32_t>(event);
    if (index >= static_cast<uint32_t>(kEventCount))
        return;
    const Handler handler = kHandlers[index];
    if (handler != nullptr)
        (this->*handler)(source, ptr);
}

void eventHandler::eventHandlerProcessQueue()
{
    if (m_queue.isEmpty())
        return;
    // Handled before it is removed: a handler that queues more only appends behind it.
    const command_t front = m_queue.first();
    eventHandlerProcess(front.event, front.source, front.ptr);
    m_queue.removeFirst();
    qDebug() << "Processed next event";
}

void eventHandler::eventHandlerAddtoQueue(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr, uint8_t priority)
{
    m_queue.append(command_t { event, source, ptr, priority });
}

void eventHandler::stopVideo() { }

void eventHandler::eventHandlerSetIPAddress(QString address)
{
    m_videoIPAddress = address;
}

void eventHandler::eventHandlerSetPort(QString port)
{
    m_videoPort = port;
}
