#include "comms/commsexternal.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QFile>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <cmath>

#include "platform/boardscript.h"
#include "platform/boardscripttable.h"
#include "platform/paths.h"

namespace {

// The app listens here on the phone; the controller is the client.
constexpr quint16 kCommandPort = 8082;
constexpr int kConnectAttempts = 2;
constexpr int kConnectWaitMs = 5000;
// The app's identifier arrives well within this; a silent app is dropped.
constexpr int kKeepAliveMs = 10000;
constexpr int kTickMs = 1000;
// Second halves of a stream start and stop: lets the queued PAL stop run before the stream script.
constexpr int kSecondHalfMs = 100;
// Upper bound of each ifconfig pipeline of a tick.
constexpr int kShellWaitMs = 30000;

constexpr char kGreeting[] = "Connected To Velmor\r\n";
constexpr char kErrorReply[] = "ERROR\r";

// Stream port handed to the stream start script: 8001 for Ethernet tethering alone, else 49152.
constexpr char kStreamPortUsb[] = "49152";
constexpr char kStreamPortEthernet[] = "8001";

constexpr int kMobileNone = 0;
constexpr int kMobileUsb = 1;
constexpr int kMobileEthernet = 2;

constexpr char kBroadcastLine[] = "ifconfig | grep broadcast";
constexpr char kUsbLine[] = "ifconfig | grep usb0";
constexpr char kEthernetLine[] = "ifconfig | grep eth0";

// "inet A netmask M broadcast B": one interface with an IPv4 broadcast address.
constexpr int kBroadcastWords = 6;

// Routing table columns (split at tabs) and the default route's Destination and Mask.
constexpr int kRouteDestination = 1;
constexpr int kRouteGateway = 2;
constexpr int kRouteMask = 7;
constexpr int kRouteMinFields = 8;
constexpr char kAnyAddress[] = "00000000";

constexpr char kKillall[] = "killall";
constexpr char kPngviewName[] = "pngview";

constexpr int kNoEvent = -1;

// Request lines end in CR, LF or either pair; pieces left empty by it are skipped.
const QRegularExpression& lineEnd()
{
    static const QRegularExpression expression(QStringLiteral("(\n\r|\r\n|\r|\n)"));
    return expression;
}

// A dotted-quad IPv4 address in its plain decimal form, as ifconfig prints it. Stricter than
// QHostAddress, which also takes "10.1" or hexadecimal parts: this text goes onto a script's command line.
bool isDottedQuad(const QString& text)
{
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(QStringLiteral(
        "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}")));
    return expression.match(text).hasMatch();
}

// Qt's name of a socket error, e.g. "QAbstractSocket::ConnectionRefusedError".
QByteArray socketErrorName(QAbstractSocket::SocketError error)
{
    const QMetaEnum errors = QMetaEnum::fromType<QAbstractSocket::SocketError>();
    return QByteArray(errors.scope()) + "::" + errors.valueToKey(error);
}

} // namespace

// A request of two or more words: word 1 selects the row, word 2 is the value.
struct commsExternal::ValueRequest
{
    const char* word;
    const char* reply; // immediate reply, nullptr for none
    QString commsExternal::*textField; // field that receives the value, nullptr for none
    bool coilerOffset; // the value is read as the coiler offset
    int event; // EVENT_TYPE_t raised with the field as payload, or kNoEvent
    bool keepAlive; // an identifier: restarts the keep-alive timer once more
};

// A one-word request; its event carries a null payload.
struct commsExternal::WordRequest
{
    const char* word;
    const char* reply; // immediate reply, nullptr for none
    int event; // EVENT_TYPE_t, or kNoEvent
    const char* debugLine; // logged before the event, nullptr for none
    bool keepAlive;
};

const commsExternal::ValueRequest commsExternal::kValueRequests[] = {
    { "Port", "Port\r", &commsExternal::m_appPort, false, kNoEvent, false },
    { "IP", "IP\r", &commsExternal::m_appAddress, false, kNoEvent, false },
    { "TovikApp", nullptr, nullptr, false, kNoEvent, true },
    { "SondeFreq", nullptr, &commsExternal::m_sondeFrequency, false, EVENT_SondeFrequency, false },
    { "Model", nullptr, &commsExternal::m_model, false, EVENT_Model, false },
    { "CoilerSet", "CoilerSet\r", nullptr, true, EVENT_CoilerSet, false },
};

const commsExternal::WordRequest commsExternal::kWordRequests[] = {
    { "LampUp", "LampUp\r", EVENT_LampUp, nullptr, false },
    { "LampDown", "LampDown\r", EVENT_LampDown, nullptr, false },
    { "LampValue?", nullptr, EVENT_LampValueQuery, nullptr, false },
    { "LampOff", nullptr, EVENT_LampOff, nullptr, false },
    { "CoilerSet", "CoilerSet\r", EVENT_CoilerSet, nullptr, false },
    { "CoilerValue?", nullptr, EVENT_CoilerValueQuery, nullptr, false },
    { "StartStream", "StartStream\r", kNoEvent, nullptr, false },
    { "StopStream", "StopStream\r", kNoEvent, nullptr, false },
    { "SondeOn", "SondeOn\r", EVENT_SondeOn, nullptr, false },
    { "SondeOff", "SondeOff\r", EVENT_SondeOff, nullptr, false },
    { "SondeFreq?", nullptr, EVENT_SondeFrequencyQuery, nullptr, false },
    { "SondeState?", nullptr, EVENT_SondeStateQuery, nullptr, false },
    { "BatteryLevel?", nullptr, EVENT_BatteryLevelQuery, nullptr, false },
    { "BatteryState?", nullptr, EVENT_BatteryStateQuery, "Battery state request", false },
    { "PeriboreDetect?", nullptr, EVENT_PeriboreDetectQuery, "Peribore detect request", false },
    { "*IDN?", nullptr, EVENT_IdnQuery, nullptr, false },
    { "TovikApp", nullptr, kNoEvent, nullptr, true },
    { "VelmorApp", nullptr, kNoEvent, nullptr, true },
    { "Model?", nullptr, EVENT_ModelQuery, nullptr, false },
};

commsExternal::commsExternal(QObject* parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
{ }

commsExternal::~commsExternal() = default;

void commsExternal::commsExternalInit()
{
    qDebug() << "External Comms Thread ID: " << QThread::currentThreadId();
    m_lastSocketState = QAbstractSocket::UnconnectedState;

    auto* attemptTimer = new QTimer(this);
    connect(attemptTimer, &QTimer::timeout, this, &commsExternal::commsExternalAttemptConnect);
    attemptTimer->start(kTickMs);

    m_keepAliveTimer = new QTimer(this);
    connect(m_keepAliveTimer, &QTimer::timeout, this, &commsExternal::commsExternalKeepAliveTimeout);
}

void commsExternal::commsExternalAttemptConnect()
{
    commsExternalMonitorTethering();
    if (m_lastSocketState != QAbstractSocket::ConnectedState) {
        commsExternalTCPConnect();
    } else if (m_socket->state() != QAbstractSocket::ConnectedState) {
        qInfo() << "Closing TCP Socket";
        m_socket->close();
        if (m_keepAliveTimer)
            m_keepAliveTimer->stop();
    }
    m_lastSocketState = m_socket->state();
}

void commsExternal::commsExternalMonitorTethering()
{
    const QString address = getBroadcastAddress();
    m_mobileType = getMobileType();

    const bool tethered = !address.isEmpty();
    if (tethered)
        m_broadcastAddress = address;
    if (tethered == m_tethered)
        return;

    qInfo() << "Mobile Tethering state changed to " << tethered;
    m_tethered = tethered;
    if (tethered) {
        m_streamAddress = m_broadcastAddress;
        m_streamPort = QLatin1String(m_mobileType == kMobileEthernet ? kStreamPortEthernet : kStreamPortUsb);
        commsExternalStartStream();
    } else {
        qInfo() << "Stopping video stream";
        m_streamActive = false;
        commsExternalStopStream();
    }
}

QByteArray commsExternal::shellOutput(const QString& commandLine)
{
    QByteArray output = BoardScript::runShellLine(this, commandLine, kShellWaitMs);
    const int zero = output.indexOf('\0');
    if (zero >= 0)
        output.truncate(zero);
    return output;
}

QString commsExternal::getBroadcastAddress()
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList words
        = QString::fromUtf8(shellOutput(QLatin1String(kBroadcastLine))).trimmed().split(blanks, Qt::SkipEmptyParts);
    if (words.size() != kBroadcastWords)
        return {};
    const QString candidate = words.last();
    if (!isDottedQuad(candidate)) {
        qWarning() << "Invalid Broadcast Address Found";
        return {};
    }
    return candidate;
}

int commsExternal::getMobileType()
{
    if (!shellOutput(QLatin1String(kUsbLine)).isEmpty())
        return kMobileUsb;
    if (!shellOutput(QLatin1String(kEthernetLine)).isEmpty())
        return kMobileEthernet;
    return kMobileNone;
}

QString commsExternal::defaultGateway() const
{
    QFile table(Paths::resolve(QLatin1String(Paths::kRouteTable)));
    if (!table.open(QIODevice::ReadOnly)) {
        qDebug() << "Couldn't read routing information";
        return {};
    }
    // readAll, not line reads: files under /proc report a size of 0.
    const QList<QByteArray> lines = table.readAll().split('\n');
    table.close();

    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < kRouteMinFields)
            continue;
        if (fields.at(kRouteDestination) != kAnyAddress || fields.at(kRouteMask) != kAnyAddress)
            continue;
        // The kernel writes the address as one 32-bit hexadecimal word in host byte order (little-endian
        // on the unit): the last pair is the first byte of the dotted form.
        const QByteArray gateway = fields.at(kRouteGateway);
        QStringList bytes;
        for (int pair = 3; pair >= 0; --pair) {
            bool ok = false;
            const uint value = gateway.mid(pair * 2, 2).toUInt(&ok, 16);
            bytes << QString::number(ok ? value : 0);
        }
        return bytes.join(QLatin1Char('.'));
    }
    return {};
}

void commsExternal::commsExternalTCPConnect()
{
    if (!m_streamActive)
        return;

    connect(m_socket, &QTcpSocket::readyRead, this, &commsExternal::commsExternalReadyRead, Qt::UniqueConnection);

    const QString gateway = defaultGateway();
    if (gateway.isEmpty() || !isDottedQuad(gateway))
        return;

    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        m_appAddress = gateway;
        // A socket still closing from the last connection cannot connect again.
        if (m_socket->state() != QAbstractSocket::UnconnectedState)
            m_socket->abort();
        m_socket->connectToHost(gateway, kCommandPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
        if (m_socket->waitForConnected(kConnectWaitMs)) {
            sendText(kGreeting);
            if (m_keepAliveTimer)
                m_keepAliveTimer->start(kKeepAliveMs);
            return;
        }
        qDebug() << "Error: " << socketErrorName(m_socket->error()).constData();
        m_socket->close();
    }
}

void commsExternal::commsExternalKeepAliveTimeout()
{
    qWarning() << "TCP Connected Timed Out";
    m_socket->disconnectFromHost();
    m_socket->close();
    m_lastSocketState = QAbstractSocket::UnconnectedState;
    if (m_keepAliveTimer)
        m_keepAliveTimer->stop();
}

void commsExternal::commsExternalReadyRead()
{
    QByteArray data = m_socket->readAll();
    const int zero = data.indexOf('\0');
    if (zero >= 0)
        data.truncate(zero);

    // Each read is framed by itself: a line whose end has not arrived yet counts as complete.
    const QStringList pieces = QString::fromUtf8(data).split(lineEnd());
    for (const QString& piece : pieces) {
        const QString line = piece.trimmed();
        if (line.isEmpty())
            continue;
        commsExternalParse(line.split(QLatin1Char(' ')));
    }
}

void commsExternal::commsExternalParse(QStringList words)
{
    // Every line is activity of the app, an unknown one too.
    restartKeepAlive();

    if (words.size() >= 2) {
        for (const ValueRequest& request : kValueRequests) {
            if (words.first() != QLatin1String(request.word))
                continue;
            const QString& value = words.at(1);
            void* payload = nullptr;
            if (request.textField) {
                this->*request.textField = value;
                payload = &(this->*request.textField);
            }
            if (request.coilerOffset) {
                bool ok = false;
                const double offset = value.toDouble(&ok);
                // "nan" and "inf" parse, but are no offset in metres.
                m_coilerOffset = ok && std::isfinite(offset) ? offset : 0.0;
                payload = &m_coilerOffset;
            }
            if (request.reply)
                sendText(request.reply);
            if (request.event != kNoEvent)
                emit commsExternalEvent(static_cast<EVENT_TYPE_t>(request.event), SOURCE_APP, payload);
            if (request.keepAlive)
                restartKeepAlive();
            return;
        }
    } else if (words.size() == 1) {
        for (const WordRequest& request : kWordRequests) {
            if (words.first() != QLatin1String(request.word))
                continue;
            if (request.reply)
                sendText(request.reply);
            if (request.debugLine)
                qDebug() << request.debugLine;
            if (request.event != kNoEvent)
                emit commsExternalEvent(static_cast<EVENT_TYPE_t>(request.event), SOURCE_APP, nullptr);
            if (request.keepAlive)
                restartKeepAlive();
            return;
        }
    }

    qCritical() << "TCP received unknown command: " << words;
    sendText(kErrorReply);
}

void commsExternal::restartKeepAlive()
{
    if (!m_keepAliveTimer)
        return;
    m_keepAliveTimer->stop();
    m_keepAliveTimer->start(kKeepAliveMs);
}

void commsExternal::sendText(const char* text)
{
    commsExternalSendCmdByteArray(QByteArray(text));
}

void commsExternal::commsExternalSendCmd(QString text)
{
    commsExternalSendCmdByteArray(text.toUtf8());
}

void commsExternal::commsExternalSendCmdByteArray(QByteArray data)
{
    // Nothing is queued for a later connection: a text sent while unconnected is lost.
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        return;
    m_socket->write(data);
    // Out at once, ahead of whatever the dispatcher blocks on next.
    m_socket->flush();
}

void commsExternal::commsExternalStartStream()
{
    qInfo() << "Starting video stream with IP " << m_streamAddress << " and port " << m_streamPort;
    emit commsExternalEvent(EVENT_PALStop, SOURCE_APP, nullptr);
    setStreamSplashScreenState(true);
    QTimer::singleShot(kSecondHalfMs, this, &commsExternal::commsExternaldelayedStart);
}

void commsExternal::commsExternaldelayedStart()
{
    // Tethering lost again before this half ran: the stop has already handed the camera back.
    if (!m_tethered)
        return;
    // The address is a checked dotted quad and reaches the script as a positional parameter, unparsed.
    Board::run(this, Board::kStartStream, { m_streamAddress, m_streamPort });
    m_streamActive = true;
}

void commsExternal::commsExternalStopStream()
{
    Board::run(this, Board::kStopStream);
    QTimer::singleShot(kSecondHalfMs, this, &commsExternal::commsExternaldelayedStop);
}

void commsExternal::commsExternaldelayedStop()
{
    emit commsExternalEvent(EVENT_PALStart, SOURCE_APP, nullptr);
    setStreamSplashScreenState(false);
}

void commsExternal::setStreamSplashScreenState(bool on)
{
    // The viewer stays up until killed, so showing the image normally costs the whole wait.
    if (on) {
        BoardScript::runProgram(this, Paths::resolve(QLatin1String(Paths::kPngview)),
            { QStringLiteral("-d"), QStringLiteral("3"), QStringLiteral("-l"), QStringLiteral("9"),
                QStringLiteral("-b"), QStringLiteral("0x000F"), Paths::resolve(QLatin1String(Paths::kSplashImage)),
                QStringLiteral("-n") },
            BoardScript::kShortWait);
    } else {
        BoardScript::runProgram(
            this, QLatin1String(kKillall), { QLatin1String(kPngviewName) }, BoardScript::kShortWait);
    }
}

void commsExternal::commsExternalBootUSB()
{
    Board::run(this, Board::kGpio25, { QLatin1String(Board::kHigh) });
    Board::run(this, Board::kGpio25, { QLatin1String(Board::kLow) });
}

void commsExternal::commsExternalNullParams()
{
    qInfo() << "Null port / ip address";
}
