// The connection to the app: the 1000 ms tick, the connection attempts and the keep-alive.
#include "comms/commsexternal.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QMetaEnum>
#include <QTcpSocket>
#include <QTimer>

#include "comms/commsexternal_internal.h"

using CommsExternalRules::isDottedQuad;
using CommsExternalRules::kKeepAliveMs;

namespace {

// The app listens here on the phone; the controller is the client.
constexpr quint16 kCommandPort = 8082;
constexpr int kConnectAttempts = 2;
constexpr int kConnectWaitMs = 5000;

constexpr char kGreeting[] = "Connected To Velmor\r\n";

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

void commsExternal::restartKeepAlive()
{
    if (!m_keepAliveTimer)
        return;
    m_keepAliveTimer->stop();
    m_keepAliveTimer->start(kKeepAliveMs);
}
