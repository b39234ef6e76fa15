#include "app/eventhandler.h"

#include <QDebug>
#include <QSettings>

#include "platform/paths.h"
#include "telemetry/monitor.h"
#include "telemetry/senseboard.h"
#include "telemetry/settings.h"

eventHandler::eventHandler(QObject* parent) : QObject(parent)
{
    m_settings = new settings(this);
    m_monitor = new monitor(this, m_settings);
    m_senseBoard = new SenseBoard(this, m_settings);

    m_mcuVersion = QStringLiteral("VX.Y.Z");
    m_videoIPAddress = QStringLiteral("192.167.0.0");
    m_videoPort = QStringLiteral("8001");
    m_mcuLogs = QStringLiteral("0");
    m_sondeFrequency = QStringLiteral("512");

    m_unknownCommands =
        static_cast<uint16_t>(m_settings->settingsGetValue(QStringLiteral("Commands/Unknown"), QStringLiteral("0")).toInt());

    m_config = new QSettings(Paths::resolve(QLatin1String(Paths::kConfigFile)), QSettings::IniFormat);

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
    Q_UNUSED(event);
    Q_UNUSED(source);
    Q_UNUSED(ptr);
}

void eventHandler::eventHandlerProcessQueue()
{
    if (m_queue.isEmpty())
        return;
    const command_t front = m_queue.first();
    eventHandlerProcess(front.event, front.source, front.ptr);
    m_queue.removeFirst();
    qDebug() << "Processed next event";
}

void eventHandler::eventHandlerAddtoQueue(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr, uint8_t priority)
{
    m_queue.append(command_t{event, source, ptr, priority});
}

void eventHandler::stopVideo() {}

void eventHandler::eventHandlerFIFOChanged(QString path)
{
    Q_UNUSED(path);
}

void eventHandler::eventHandlerParseFIFO(QString line)
{
    Q_UNUSED(line);
}

void eventHandler::eventHandlerSetIPAddress(QString address)
{
    m_videoIPAddress = address;
}

void eventHandler::eventHandlerSetPort(QString port)
{
    m_videoPort = port;
}

void eventHandler::eventHandlerSetupFifo() {}
