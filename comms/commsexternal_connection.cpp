// The connection to the app: the 1000 ms tick, the connection attempts and the keep-alive. An attempt runs
// alongside the event loop (a phone that never completes a connection cannot stall the poll cycle, the MCU
// reports or the app's requests): at most two per tick, each given 5000 ms, one after the other.
#include "comms/commsexternal.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QMetaEnum>
#include <QTcpSocket>
#include <QTimer>

#include "comms/commsexternal_internal.h"
#include "platform/network.h"
#include "platform/textrules.h"

using CommsExternalRules::kKeepAliveMs;
using TextRules::isDottedQuad;

namespace {

constexpr int kConnectAttempts = 2;
constexpr int kConnectWaitMs = 5000;

constexpr char kGreeting[] = "Connected To Velmor\r\n";
// The gateway of a default route that has none.
constexpr char kNoGateway[] = "0.0.0.0";

// Qt's name of a socket error, e.g. "QAbstractSocket::ConnectionRefusedError".
QByteArray socketErrorName(QAbstractSocket::SocketError error)
{
    const QMetaEnum errors = QMetaEnum::fromType<QAbstractSocket::SocketError>();
    return QByteArray(errors.scope()) + "::" + errors.valueToKey(error);
}

} // namespace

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

void commsExternal::commsExternalTCPConnect()
{
    if (!m_streamActive) {
        // Untethered while an attempt was under way: no connection is made any more.
        if (m_connecting)
            cancelAttempt();
        return;
    }
    // One pair of attempts at a time; the ticks that fall due meanwhile leave it running.
    if (m_connecting || m_socket->state() == QAbstractSocket::ConnectedState)
        return;

    connect(m_socket, &QTcpSocket::readyRead, this, &commsExternal::commsExternalReadyRead, Qt::UniqueConnection);

    const QString gateway = defaultGateway();
    if (gateway.isEmpty() || !isDottedQuad(gateway))
        return;
    // A default route without a gateway (the phone's network reached directly): 0.0.0.0 would be the unit
    // itself, so there is no phone to connect to.
    if (gateway == QLatin1String(kNoGateway)) {
        if (!m_noGatewayLogged)
            qDebug() << "No default gateway: no connection to the app";
        m_noGatewayLogged = true;
        return;
    }
    m_noGatewayLogged = false;

    m_connecting = true;
    m_attempt = 0;
    startAttempt(gateway);
}

void commsExternal::startAttempt(const QString& gateway)
{
    if (m_connectTimer == nullptr) {
        m_connectTimer = new QTimer(this);
        m_connectTimer->setSingleShot(true);
        connect(m_connectTimer, &QTimer::timeout, this,
            [this] { attemptFailed(m_attemptSerial, QAbstractSocket::SocketTimeoutError); });
        connect(m_socket, &QTcpSocket::connected, this, &commsExternal::attemptConnected);
        connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (!m_connecting)
                return;
            // The socket is inside its own call here; the next attempt starts from the event loop.
            const int serial = m_attemptSerial;
            QTimer::singleShot(0, this, [this, serial, error] { attemptFailed(serial, error); });
        });
    }
    ++m_attemptSerial;
    m_gateway = gateway;
    m_appAddress = gateway;
    // A socket still closing from the last connection cannot connect again.
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->abort();
    m_connectTimer->start(kConnectWaitMs);
    m_socket->connectToHost(gateway, Network::kAppPort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void commsExternal::attemptConnected()
{
    if (!m_connecting)
        return;
    m_connecting = false;
    m_connectTimer->stop();
    sendText(kGreeting);
    if (m_keepAliveTimer)
        m_keepAliveTimer->start(kKeepAliveMs);
    // The next tick watches this connection, as it does one made within the tick.
    m_lastSocketState = QAbstractSocket::ConnectedState;
}

void commsExternal::attemptFailed(int serial, QAbstractSocket::SocketError error)
{
    if (!m_connecting || serial != m_attemptSerial)
        return;
    m_connectTimer->stop();
    qDebug() << "Error: " << socketErrorName(error).constData();
    m_socket->abort();
    if (++m_attempt < kConnectAttempts) {
        startAttempt(m_gateway);
        return;
    }
    // Both attempts failed; a later tick tries again.
    m_connecting = false;
}

void commsExternal::cancelAttempt()
{
    m_connecting = false;
    ++m_attemptSerial;
    if (m_connectTimer)
        m_connectTimer->stop();
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        m_socket->abort();
}

void commsExternal::commsExternalKeepAliveTimeout()
{
    qWarning() << "TCP Connected Timed Out";
    if (m_connecting)
        cancelAttempt();
    m_socket->disconnectFromHost();
    m_socket->close();
    m_lastSocketState = QAbstractSocket::UnconnectedState;
    if (m_keepAliveTimer)
        m_keepAliveTimer->stop();
}

void commsExternal::restartKeepAlive()
{
    if (!m_keepAliveTimer)
        return;
    m_keepAliveTimer->stop();
    m_keepAliveTimer->start(kKeepAliveMs);
}
