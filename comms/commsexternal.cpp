// The app link's wiring: construction, the start of its timers, and the writes to the app. Finding the
// phone is in commsexternal_tethering.cpp, the connection in commsexternal_connection.cpp, the request
// tables in commsexternal_requests.cpp, the stream hand-over in commsexternal_stream.cpp.
#include "comms/commsexternal.h"

#include <QAbstractSocket>
#include <QDebug>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include "comms/commsexternal_internal.h"

namespace {

constexpr int kTickMs = 1000;

} // namespace

commsExternal::commsExternal(QObject* parent)
    : QObject(parent)
    , m_socket(new QTcpSocket(this))
    , m_unknownRequestWarning(QtCriticalMsg, QString::fromLatin1(CommsExternalRules::kUnknownRequest).trimmed())
{
    m_socket->setReadBufferSize(CommsExternalRules::kMaxReadBytes);
}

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

void commsExternal::commsExternalNullParams()
{
    qInfo() << "Null port / ip address";
}
