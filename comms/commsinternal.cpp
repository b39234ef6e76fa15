#include "comms/commsinternal.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSerialPort>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

#include <limits>

#include <poll.h>

#include "comms/mculog.h"
#include "comms/mcutexts.h"
#include "platform/paths.h"
#include "platform/textrules.h"

namespace {

using namespace McuTexts;

// Announced one after the other at start-up, each followed by a pause the MCU needs to take it in.
constexpr const char* kStartupMessages[] = { kBootReady, kUpgradeState, kSondeOff, kIdnQuery, kLogsQuery };
constexpr unsigned long kStartupPauseMs = 400;

// One query per tick; the cable counter changes fastest, so it is asked for at every other tick.
constexpr const char* kPollCycle[] = {
    kBatVQuery,
    kCoilerQuery,
    kBatStateQuery,
    kCoilerQuery,
    kCurrentQuery,
    kCoilerQuery,
    kSondeQuery,
    kCoilerQuery,
    kPbrQuery,
    kCoilerQuery,
    kTempQuery,
    kCoilerQuery,
    kIdnQuery,
    kCoilerQuery,
};
constexpr int kPollIntervalMs = 150;
constexpr int kWriteWaitMs = 1000;
constexpr qint32 kBaudRate = 115200;
// A closed port (missing, or closed after an error) is tried again this often: an MCU line that comes up
// late, or comes back, then works without a restart.
constexpr int kReopenIntervalMs = 2000;

// The longest MCU message is under 100 bytes: a line longer than this before its LF is no message, however it
// arrives (in one read or many). It is dropped up to its LF rather than kept growing.
constexpr int kMaxLineBytes = 4096;

// SCPI error numbers the MCU reads back with "ERR?".
constexpr int kErrorSyntax = -102; // a numeric argument is not a decimal integer
constexpr int kErrorParameterNotAllowed = -108; // more words than the message takes
constexpr int kErrorMissingParameter = -109; // fewer words than the message takes
constexpr int kErrorQueueOverflow = -350; // the list is full: stands in place of the newest entry
// Depth of the error list. The MCU reads it with "ERR?" every few polls; far more codes than it ever sees
// between two reads, and an answer (about 6 bytes a code) that still crosses the line in a fraction of a
// second.
constexpr int kErrorQueueDepth = 256;

constexpr char kFreeTextPrefix[] = "##";
constexpr char kFifoSeparator[] = ", ";

struct CommandRow
{
    const char* name;
    uint8_t argCount;
    commsInternalHandler_t handler;
};

// Every message the MCU may send, in lookup order.
const CommandRow kCommandTable[] = {
    { "Skarnvale", 2, &commsInternal::commsInternalIDN },
    { "LAMP:VALUE", 1, &commsInternal::commsInternalUpdateLampVal },
    { "BAT:STATE", 1, &commsInternal::commsInternalUpdateBatState },
    { "BAT:V", 1, &commsInternal::commsInternalUpdateBatV },
    { "PWR:I", 1, &commsInternal::commsInternalUpdateCurrent },
    { "COILER:VALUE", 1, &commsInternal::commsInternalUpdateCoiler },
    { "PWR:SD", 0, &commsInternal::commsInternalShutdown },
    { "CAMERA:TYPE", 1, &commsInternal::commsInternalUpdateCameraType },
    { "PWR:OT", 0, &commsInternal::commsInternalPowerOT },
    { "PWR:UT", 0, &commsInternal::commsInternalPowerUT },
    { "*CLS", 0, &commsInternal::commsInternalFifoClear },
    { "ERR?", 0, &commsInternal::commsInternalFifoGet },
    { "SONDE:EN", 1, &commsInternal::commsInternalSondeState },
    { "TEMP", 1, &commsInternal::commsInternalThermistor },
    { "PBR", 1, &commsInternal::commsInternalPeriboreDetected },
    { "LOGS", 1, &commsInternal::commsInternalMCULogs },
};

constexpr uint32_t kLow8 = 0xFFu;
constexpr uint32_t kLow16 = 0xFFFFu;

// A decimal integer with an optional sign, nothing else.
const QRegularExpression& decimalPattern()
{
    static const QRegularExpression pattern(QStringLiteral("^[+-]?[0-9]+$"));
    return pattern;
}

// CR, LF and TAB are dropped anywhere in a received line before it is split.
const QRegularExpression& lineNoisePattern()
{
    static const QRegularExpression pattern(QStringLiteral("[\n\t\r]"));
    return pattern;
}

// Whether the line itself has gone. A hung-up or unplugged device fails its reads and writes with EIO,
// which Qt reports as a resource error, and shows a hang-up or an error when polled. Qt also reports a
// read that found nothing waiting as a read error, with whatever errno was left over: the line is fine then.
bool lineHasGone(const QSerialPort& port, QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::ResourceError)
        return true;
    pollfd line { static_cast<int>(port.handle()), POLLIN | POLLOUT, 0 };
    return ::poll(&line, 1, 0) < 0 || (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

commsInternal::commsInternal(QObject* parent)
    : QObject(parent)
    , m_longLineWarning(QtWarningMsg, QStringLiteral("MCU line longer than %1 bytes dropped").arg(kMaxLineBytes))
{ }

void commsInternal::commsInternalInit()
{
    qDebug() << "External Comms Thread ID: " << QThread::currentThreadId();

    m_serialPort = new QSerialPort(this);
    m_serialPort->setPortName(Paths::resolve(QLatin1String(Paths::kSerialPort)));
    m_serialPort->setBaudRate(kBaudRate, QSerialPort::AllDirections);

    for (const CommandRow& row : kCommandTable)
        commsInternalAddCommand(QLatin1String(row.name), row.handler, row.argCount);
    for (const char* query : kPollCycle)
        m_pollList.append(QLatin1String(query));

    m_receiveBuffer.clear();
    connect(m_serialPort, SIGNAL(readyRead()), this, SLOT(serialPortProcessData()));
    connect(m_serialPort, &QSerialPort::errorOccurred, this, &commsInternal::commsInternalPortError);

    if (!commsInternalOpenPort())
        m_reopenTimer.start(kReopenIntervalMs, this);
}

bool commsInternal::commsInternalOpenPort()
{
    if (!m_serialPort->open(QIODevice::ReadWrite)) {
        // With the reason: a port that is not there, or one that cannot be opened (out of descriptors).
        if (!m_openFailureLogged)
            qCritical() << "MCU Serial Port Failed to Open..." << m_serialPort->errorString().toUtf8().constData();
        m_openFailureLogged = true;
        return false;
    }
    m_openFailureLogged = false;
    m_closing = false;
    m_receiveBuffer.clear();
    m_scanned = 0;
    m_discarding = false;
    commsInternalStartup();
    return true;
}

void commsInternal::commsInternalStartup()
{
    // Blocks the loop on purpose: the MCU takes the announcements one at a time. Replies that arrive
    // meanwhile wait in the port and are handled once the loop runs.
    for (const char* message : kStartupMessages) {
        commsInternalSendCommand(QLatin1String(message), SOURCE_MCU);
        QThread::msleep(kStartupPauseMs);
    }
    // An error during the announcements has closed the port again (or is about to): no cycle then.
    if (m_closing || !m_serialPort->isOpen())
        return;

    if (m_pollTimer == nullptr) {
        m_pollTimer = new QTimer(this);
        // The MCU expects a query every 150 ms; Qt's default coarse timer may fire up to 5 % early or late.
        m_pollTimer->setTimerType(Qt::PreciseTimer);
        connect(m_pollTimer, SIGNAL(timeout()), this, SLOT(commsInternalProcessRequest()));
    }
    m_pollIndex = 0;
    m_pollTimer->start(kPollIntervalMs);
}

void commsInternal::commsInternalPortError(QSerialPort::SerialPortError error)
{
    // A failed open is the opener's to report; a time-out is no fault of the line.
    if (error == QSerialPort::NoError || error == QSerialPort::TimeoutError || m_serialPort == nullptr
        || !m_serialPort->isOpen() || m_closing)
        return;
    if (!lineHasGone(*m_serialPort, error)) {
        // A read that found nothing waiting (the bytes were taken inside a write wait): not the line's fault.
        m_serialPort->clearError();
        return;
    }
    m_closing = true;
    qWarning() << "MCU Serial Port Error, closing the port:" << m_serialPort->errorString();
    if (m_pollTimer != nullptr)
        m_pollTimer->stop();
    // The port is still inside the call that failed; it is closed once that call has returned.
    QMetaObject::invokeMethod(this, &commsInternal::commsInternalClosePort, Qt::QueuedConnection);
}

void commsInternal::commsInternalClosePort()
{
    if (m_serialPort == nullptr || !m_closing)
        return;
    m_serialPort->close();
    m_serialPort->clearError();
    m_receiveBuffer.clear();
    m_scanned = 0;
    m_discarding = false;
    m_reopenTimer.start(kReopenIntervalMs, this);
}

void commsInternal::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_reopenTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    if (m_serialPort == nullptr || m_serialPort->isOpen()) {
        m_reopenTimer.stop();
        return;
    }
    if (commsInternalOpenPort())
        m_reopenTimer.stop();
}

void commsInternal::commsInternalSendCommand(QString command, SOURCE_TYPE_t eSource)
{
    if (eSource != SOURCE_MCU)
        return;
    const QByteArray bytes = command.toUtf8();
    // An empty "ERR?" answer has nothing to put on the wire; it is not a failed write.
    if (bytes.isEmpty())
        return;
    if (m_serialPort == nullptr || !m_serialPort->isOpen() || m_closing) {
        qCritical() << "Failed to write command: " << command;
        return;
    }
    m_serialPort->write(bytes);
    if (!m_serialPort->waitForBytesWritten(kWriteWaitMs))
        qCritical() << "Failed to write command: " << command;
}

void commsInternal::serialPortProcessData()
{
    // A handler may write to the port, and the write wait can report new bytes inside it; the outer call
    // is still draining the port and takes them in order.
    if (m_receiving || m_serialPort == nullptr)
        return;
    m_receiving = true;
    // Bytes come in chunks that may hold several lines, or part of one: every complete line is handled
    // now, oldest first, and a partial line waits in the buffer for its LF. Only bytes not yet looked at
    // are searched for line ends.
    for (;;) {
        QByteArray bytes = m_serialPort->readAll();
        if (bytes.isEmpty())
            break;
        if (m_discarding) {
            // The rest of an overlong line goes up to its LF; what follows it is the next line.
            const int end = bytes.indexOf('\n');
            if (end < 0)
                continue;
            bytes.remove(0, end + 1);
            m_discarding = false;
        }
        m_receiveBuffer += bytes;
        int start = 0;
        int end = -1;
        while ((end = m_receiveBuffer.indexOf('\n', qMax(start, m_scanned))) >= 0) {
            if (end - start > kMaxLineBytes)
                commsInternalLongLine();
            else
                commsInternalProcessLine(m_receiveBuffer.mid(start, end + 1 - start));
            start = end + 1;
        }
        m_receiveBuffer.remove(0, start);
        m_scanned = m_receiveBuffer.size();
        if (m_receiveBuffer.size() > kMaxLineBytes) {
            commsInternalLongLine();
            m_receiveBuffer.clear();
            m_scanned = 0;
            m_discarding = true;
        }
    }
    m_receiving = false;
}

void commsInternal::commsInternalLongLine()
{
    if (m_longLineWarning.admit())
        qWarning().noquote() << m_longLineWarning.label();
}

void commsInternal::commsInternalProcessLine(const QByteArray& line)
{
    QString text = QString::fromUtf8(TextRules::upToNul(line));
    text.remove(lineNoisePattern());
    commsInternalParseCmd(text, SOURCE_MCU);
}

int commsInternal::commsInternalParseCmd(QString line, SOURCE_TYPE_t source)
{
    const QStringList words = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    const QString& name = words.first();
    if (name.startsWith(QLatin1String(kFreeTextPrefix)))
        return 0;

    for (const cmd_element_t& row : qAsConst(m_commandTable)) {
        if (row.name != name)
            continue;
        const int expected = row.argCount + 1;
        if (words.size() > expected) {
            commsInternalAddtoFifo(kErrorParameterNotAllowed);
            return 1;
        }
        if (words.size() < expected) {
            commsInternalAddtoFifo(kErrorMissingParameter);
            return 1;
        }
        (this->*row.handler)(words, source);
        return 0;
    }
    return 1;
}

int commsInternal::commsInternalAddCommand(QString name, commsInternalHandler_t handler, uint8_t argCount)
{
    m_commandTable.append(cmd_element_t { name, argCount, handler });
    return 0;
}

void commsInternal::commsInternalAddtoFifo(int code)
{
    // As SCPI instruments keep their error queue: a full list keeps its oldest codes, and its newest entry
    // says that codes were lost.
    if (m_errorFifo.size() < kErrorQueueDepth)
        m_errorFifo.append(code);
    else
        m_errorFifo.last() = kErrorQueueOverflow;
}

void commsInternal::commsInternalProcessRequest()
{
    if (m_pollList.isEmpty())
        return;
    commsInternalSendCommand(m_pollList.at(m_pollIndex), SOURCE_MCU);
    m_pollIndex = static_cast<uint8_t>(m_pollIndex + 1);
    if (m_pollIndex >= m_pollList.size())
        m_pollIndex = 0;
}

void commsInternal::commsInternalRequestLogs()
{
    // Without an open port there is no poll cycle to resume; the query still goes the usual way and its
    // failed write is logged.
    if (m_pollTimer != nullptr)
        m_pollTimer->stop();
    commsInternalSendCommand(QLatin1String(kLogsQuery), SOURCE_MCU);
    if (m_pollTimer != nullptr && m_serialPort->isOpen() && !m_closing)
        m_pollTimer->start(kPollIntervalMs);
}

bool commsInternal::commsInternalReadNumber(const QStringList& words, int32_t* value)
{
    bool converted = false;
    qlonglong number = 0;
    if (words.size() > 1 && decimalPattern().match(words.at(1)).hasMatch())
        number = words.at(1).toLongLong(&converted, 10);
    if (!converted || number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
        commsInternalAddtoFifo(kErrorSyntax);
        return false;
    }
    *value = static_cast<int32_t>(number);
    return true;
}

template <typename Field>
int commsInternal::commsInternalUpdateValue(
    const QStringList& words, SOURCE_TYPE_t source, Field* field, EVENT_TYPE_t event, uint32_t mask)
{
    int32_t value = 0;
    if (!commsInternalReadNumber(words, &value))
        return 1;
    // Wider values are cut to the field's width without notice, as the dispatcher reads them (300 -> 44).
    *field = static_cast<Field>(static_cast<uint32_t>(value) & mask);
    emit commsInternalEvent(event, source, field);
    return 0;
}

int commsInternal::commsInternalIDN(QStringList words, SOURCE_TYPE_t source)
{
    m_idnText = words.last();
    emit commsInternalEvent(EVENT_McuVersion, source, &m_idnText);
    return 0;
}

int commsInternal::commsInternalUpdateLampVal(QStringList words, SOURCE_TYPE_t source)
{
    return commsInternalUpdateValue(words, source, &m_lampValue, EVENT_LampValue, kLow8);
}

int commsInternal::commsInternalUpdateBatState(QStringList words, SOURCE_TYPE_t source)
{
    return commsInternalUpdateValue(words, source, &m_batteryState, EVENT_BatteryState, kLow8);
}

int commsInternal::commsInternalUpdateBatV(QStringList words, SOURCE_TYPE_t source)
{
    return commsInternalUpdateValue(words, source, &m_batteryVoltage, EVENT_BatteryVoltage, kLow16);
}

int commsInternal::commsInternalUpdateCurrent(QStringList words, SOURCE_TYPE_t source)
{
    return commsInternalUpdateValue(words, source, &m_batteryCurrent, EVENT_BatteryCurrent, kLow16);
}

int commsInternal::commsInternalUpdateCoiler(QStringList words, SOURCE_TYPE_t source)
{
    return commsInternalUpdateValue(words, source, &m_coilerValue, EVENT_CoilerValue, kLow16);
}

int commsInternal::commsInternalShutdown(QStringList words, SOURCE_TYPE_t source)
{
    Q_UNUSED(words);
    qCritical() << "Running shutdown";
    emit commsInternalEvent(EVENT_Shutdown, source, nullptr);
    return 0;
}

int commsInternal::commsInternalUpdateCameraType(QStringList words, SOURCE_TYPE_t source)
{
    return commsInternalUpdateValue(words, source, &m_cameraType, EVENT_CameraType, kLow8);
}

int commsInternal::commsInternalPowerOT(QStringList words, SOURCE_TYPE_t source)
{
    Q_UNUSED(words);
    Q_UNUSED(source);
    return 0;
}

int commsInternal::commsInternalPowerUT(QStringList words, SOURCE_TYPE_t source)
{
    Q_UNUSED(words);
    Q_UNUSED(source);
    return 0;
}

int commsInternal::commsInternalFifoClear(QStringList words, SOURCE_TYPE_t source)
{
    Q_UNUSED(words);
    Q_UNUSED(source);
    m_errorFifo = QList<int>();
    return 0;
}

int commsInternal::commsInternalFifoGet(QStringList words, SOURCE_TYPE_t source)
{
    Q_UNUSED(words);
    QStringList codes;
    for (int code : qAsConst(m_errorFifo))
        codes.append(QString::number(code));
    // The MCU reads the list as it is: no line end.
    commsInternalSendCommand(codes.join(QLatin1String(kFifoSeparator)), source);
    return 0;
}

int commsInternal::commsInternalSondeState(QStringList words, SOURCE_TYPE_t source)
{
    int32_t value = 0;
    if (!commsInternalReadNumber(words, &value))
        return 1;
    const uint8_t state = static_cast<uint8_t>(static_cast<uint32_t>(value) & kLow8);
    if (state == m_sondeState)
        return 0;
    m_sondeState = state;
    emit commsInternalEvent(m_sondeState == 1 ? EVENT_SondeOn : EVENT_SondeOff, source, &m_sondeState);
    return 0;
}

int commsInternal::commsInternalThermistor(QStringList words, SOURCE_TYPE_t source)
{
    return commsInternalUpdateValue(words, source, &m_thermistorValue, EVENT_Thermistor, kLow16);
}

int commsInternal::commsInternalPeriboreDetected(QStringList words, SOURCE_TYPE_t source)
{
    return commsInternalUpdateValue(words, source, &m_periboreDetected, EVENT_PeriboreDetected, kLow8);
}

int commsInternal::commsInternalMCULogs(QStringList words, SOURCE_TYPE_t source)
{
    Q_UNUSED(source);
    if (words.size() < 2)
        return 1;
    m_mcuLogText = words.at(1);
    McuLog::write(m_mcuLogText);
    return 0;
}
