#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "events/eventtypes.h"
#include "platform/faultspell.h"
#include "platform/repeatedwarning.h"

class QTcpSocket;
class QTimer;

// The TCP link to the app on the tethered phone, and the hand-over of the camera to the network stream.
// Lives on the main thread. The phone is the unit's default gateway and listens on the command port; the
// controller is the client, connects while a stream runs, and carries the app's request lines to the
// dispatcher as events and the dispatcher's answers back. Every text sent carries its own line end.
class commsExternal : public QObject
{
    Q_OBJECT

public:
    // Creates the socket and initialises the fields; no timer and no connection yet.
    explicit commsExternal(QObject* parent = nullptr);
    // The socket, the timers and the processes go with the object as its children.
    ~commsExternal() override;

    // Carries out one request line of the app, given as its words.
    void commsExternalParse(QStringList words);
    // Stream start: PAL output stop, splash image, stream start script 100 ms later.
    void commsExternalStartStream();
    // Stream stop: stream stop script, PAL output start and splash removal 100 ms later.
    void commsExternalStopStream();
    // Shows (true) or removes (false) the splash image over the video output.
    void setStreamSplashScreenState(bool on);
    // The broadcast address of the one interface that has one, or an empty text.
    QString getBroadcastAddress();
    // 1 when a usb0 interface exists, 2 when only eth0 exists, else 0.
    int getMobileType();

signals:
    // An event for the dispatcher; the payload is a member of this object, valid during the call.
    void commsExternalEvent(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr);
    // The video address; never emitted.
    void commsExternalSetIP(QString address);
    // The video port; never emitted.
    void commsExternalSetPort(QString port);
    // Starts the network stream pipeline towards a peer; never emitted.
    void commsExternalStartStream(QString ip, QString port);

public slots:
    // The 1000 ms tick: tethering watch, then connecting or noticing a lost connection.
    void commsExternalAttemptConnect();
    // Starts watching for a tethered phone: creates the tick and keep-alive timers.
    void commsExternalInit();
    // Writes the bytes to the app as they are; dropped when not connected.
    void commsExternalSendCmdByteArray(QByteArray data);
    // Writes an answer of the dispatcher to the app, encoded as UTF-8.
    void commsExternalSendCmd(QString text);
    // Reads what the app sent, frames it into request lines and carries each out.
    void commsExternalReadyRead();
    // Finds the phone as the default gateway and connects to its command port (two attempts at most).
    void commsExternalTCPConnect();
    // The app was silent for 10 s: drops the connection.
    void commsExternalKeepAliveTimeout();
    // Second half of a stream stop.
    void commsExternaldelayedStop();
    // Second half of a stream start.
    void commsExternaldelayedStart();
    // Pulses GPIO 25 high, then low; nothing in the system invokes it.
    void commsExternalBootUSB();
    // Tethering watch: starts or stops the stream when the tethering state changes.
    void commsExternalMonitorTethering();
    // The dispatcher reports a missing video address or port; logged only.
    void commsExternalNullParams();

private:
    struct ValueRequest;
    struct WordRequest;
    static const ValueRequest kValueRequests[];
    static const WordRequest kWordRequests[];

    // (Re)starts the keep-alive timer with its full period.
    void restartKeepAlive();
    // Writes a fixed protocol text (immediate replies, the greeting).
    void sendText(const char* text);
    // The default gateway from the routing table as a dotted IPv4 text, empty when there is none; the last
    // one read while the table cannot be opened.
    QString defaultGateway();
    // The lines of ifconfig's output that hold the word, up to the first zero byte; empty, with the reason in
    // m_checkFailure, when the check failed.
    QByteArray checkOutput(const char* word);
    // Starts one connection attempt to the phone's command port; its outcome arrives from the event loop.
    void startAttempt(const QString& gateway);
    // An attempt connected: the greeting, and the keep-alive from now.
    void attemptConnected();
    // An attempt (of the given serial) failed or ran out of time: logged, then the second attempt.
    void attemptFailed(int serial, QAbstractSocket::SocketError error);
    // Drops an attempt under way without a log line.
    void cancelAttempt();
    // Carries out one request line, given as its bytes without the line end.
    void takeLine(const QByteArray& bytes);
    // A line past its bound: one unknown request, whatever its size.
    void unknownLongLine(const QByteArray& bytes);

    QTcpSocket* m_socket = nullptr;
    double m_coilerOffset = 0.0; // metres, payload of EVENT_CoilerSet
    QString m_appPort; // last "Port" value; nothing reads it
    QString m_appAddress; // last "IP" value, then the phone's address before each attempt
    QString m_model; // payload of EVENT_Model
    QString m_sondeFrequency; // payload of EVENT_SondeFrequency
    QTimer* m_keepAliveTimer = nullptr;
    bool m_tethered = false;
    bool m_streamActive = false;
    int m_lastSocketState = 0; // a QAbstractSocket::SocketState, as the last tick saw it
    QString m_streamAddress;
    QString m_broadcastAddress;
    QString m_streamPort;
    int m_mobileType = 0;
    QTimer* m_connectTimer = nullptr; // bound of the attempt under way
    bool m_connecting = false; // a pair of attempts is under way
    int m_attempt = 0; // 0 or 1: which attempt of the pair
    int m_attemptSerial = 0; // tells a late outcome of an earlier attempt from the current one's
    QString m_gateway; // the address of the pair under way
    bool m_noGatewayLogged = false; // a default route without a gateway was logged; quiet until it changes
    QByteArray m_partialLine; // the unfinished last line of a read cut by the socket's bound
    bool m_discardingLine = false; // an over-long line was answered; its rest goes up to its line end
    RepeatedWarning m_unknownRequestWarning; // an app can send unknown requests as fast as it likes
    QString m_checkFailure; // why a check of this tick's tethering watch failed; empty when none did
    QString m_lastGateway; // the default gateway last read from the routing table
    FaultSpell m_tetheringSpell; // tethering checks that fail (out of descriptors or processes)
    FaultSpell m_routeSpell; // a routing table that is there but cannot be opened
    FaultSpell m_socketSpell; // no socket for the app (out of descriptors)
};
