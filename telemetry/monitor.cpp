#include "telemetry/monitor.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QStringList>
#include <QTimer>

#include <iterator>

#include "platform/boardscript.h"
#include "platform/boardscripttable.h"
#include "platform/paths.h"
#include "platform/statekeys.h"
#include "platform/statuslog.h"
#include "platform/textrules.h"
#include "telemetry/settings.h"

namespace {

constexpr int kStatusIntervalMs = 1800000;
constexpr int kUsbIntervalMs = 5000;
constexpr int kTemperatureIntervalMs = 10000;
constexpr int kLogrotateWaitMs = 5000;

constexpr char kLogrotate[] = "logrotate";
constexpr int kUsbFaultLevel = 1;
constexpr char kUsbFaultMessage[] = "USB Fault Detected";
constexpr char kMeasureTemp[] = "measure_temp";

} // namespace

monitor::monitor(QObject* parent, settings* store)
    : QObject(parent)
    , m_statusTimer(new QTimer(this))
    , m_usbTimer(new QTimer(this))
    , m_temperatureTimer(new QTimer(this))
    , m_settings(store)
    , m_usbFault(false)
{
    connect(m_statusTimer, &QTimer::timeout, this, &monitor::monitor_timer_expired);
    m_statusTimer->start(kStatusIntervalMs);
    connect(m_usbTimer, &QTimer::timeout, this, &monitor::monitor_usb_check);
    m_usbTimer->start(kUsbIntervalMs);
    connect(m_temperatureTimer, &QTimer::timeout, this, &monitor::monitor_check_temperature);
    m_temperatureTimer->start(kTemperatureIntervalMs);

    // What is rotated is the system's own configuration; the outcome does not matter to the controller.
    BoardScript::runProgram(this, QLatin1String(kLogrotate),
        { QStringLiteral("-v"), Paths::resolve(QLatin1String(Paths::kLogrotateConf)) }, kLogrotateWaitMs);
}

void monitor::monitor_timer_expired()
{
    QStringList fields;
    for (const StatusLog::RowField& field : StatusLog::kRowFields)
        fields << StatusLog::formatField(
            m_settings->settingsGetValue(QLatin1String(field.key), QLatin1String(field.defaultValue)), field.format);
    // Joined rather than substituted, so that a stored text holding "%1" stays as it is.
    monitor_write_file(fields.join(QLatin1Char(',')));
}

void monitor::monitor_write_file(QString row)
{
    const QString stamp = QDateTime::currentDateTime().toString(QLatin1String(TextRules::kLogTimeFormat));
    QFile file(Paths::resolve(QLatin1String(Paths::kStatusLog)));
    const bool existed = file.exists();
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        m_statusLogSpell.failed(QStringLiteral("Status log not written: %1").arg(file.errorString()));
        return;
    }
    m_statusLogSpell.succeeded(QStringLiteral("Status log written again"));
    if (!existed)
        file.write(QByteArray(StatusLog::kHeader) + '\n');
    file.write((stamp + QLatin1Char(',') + row + QLatin1Char('\n')).toUtf8());
}

void monitor::monitor_usb_check()
{
    if (m_usbFault)
        return;
    // Untrimmed: the conversion itself skips the white space around the level.
    const QByteArray level = Board::run(this, Board::kUsbFault);
    if (level.toInt() != kUsbFaultLevel)
        return;
    m_usbTimer->stop();
    qWarning() << kUsbFaultMessage;
    m_usbFault = true;
}

void monitor::monitor_check_temperature()
{
    QByteArray output = BoardScript::runProgram(this, Paths::resolve(QLatin1String(Paths::kVcgencmd)),
        { QLatin1String(kMeasureTemp) }, BoardScript::kShortWait);
    output = TextRules::upToNul(output);

    // temp=48.3'C leaves 48.3.
    QString text = QString::fromLocal8Bit(output);
    text.remove(0, text.indexOf(QLatin1Char('=')) + 1);
    text.remove(QStringLiteral("'C"));
    m_settings->settingsSetValue(QLatin1String(StateKeys::kTemperatureInternal), text.trimmed());
}
