#pragma once
// The app link against a local server playing the app, on a sandbox root whose routing table names
// 127.0.0.1 as the default gateway and whose stub ifconfig prints what a test sets. Link tests run in a
// network namespace of their own, so the server may take the unit's command port.

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comms/commsexternal.h"
#include "platform/paths.h"
#include "platform/version.h"
#include "support/sandboxfixture.h"
#include "support/wait.h"

namespace linktest {

constexpr quint16 kCommandPort = 8082;
constexpr char kGreeting[] = "Connected To Velmor\r\n";

// A default route through 127.0.0.1, written as the kernel writes it (host byte order, padded lines).
inline QByteArray routeTable(const QList<QByteArray>& routes)
{
    QByteArray table = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    for (const QByteArray& route : routes)
        table += route + "                \n";
    return table;
}
inline QByteArray defaultRoute(const QByteArray& gateway, const QByteArray& iface = "usb0")
{
    return iface + "\t00000000\t" + gateway + "\t0003\t0\t0\t0\t00000000\t0\t0\t0";
}

// One interface as net-tools' ifconfig prints it; an empty address leaves out the IPv4 line.
struct Interface
{
    QByteArray name;
    QByteArray address;
    QByteArray broadcast;
};
inline QByteArray ifconfigOutput(const QList<Interface>& interfaces)
{
    QByteArray out = "lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"
                     "        inet 127.0.0.1  netmask 255.0.0.0\n"
                     "        loop  txqueuelen 1000  (Local Loopback)\n\n";
    for (const Interface& interface : interfaces) {
        out += interface.name + ": flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n";
        if (!interface.address.isEmpty()) {
            out += "        inet " + interface.address + "  netmask 255.255.255.0";
            if (!interface.broadcast.isEmpty())
                out += "  broadcast " + interface.broadcast;
            out += "\n";
        }
        out += "        ether 02:00:00:00:00:01  txqueuelen 1000  (Ethernet)\n\n";
    }
    return out;
}
inline QByteArray usbTethered(const QByteArray& broadcast = "192.168.42.255")
{
    return ifconfigOutput({ { "usb0", "192.168.42.129", broadcast } });
}
inline QByteArray untethered()
{
    return ifconfigOutput({});
}

// Every log line of the test, with its level.
struct LogLine
{
    QtMsgType type;
    QString text;
};
inline std::vector<LogLine>& capturedLog()
{
    static std::vector<LogLine> lines;
    return lines;
}
inline void captureMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    capturedLog().push_back({ type, message });
}
inline int countLog(QtMsgType type, const QString& text)
{
    int count = 0;
    for (const LogLine& line : capturedLog())
        count += line.type == type && line.text == text;
    return count;
}

// What the link raised: the event, its source and a copy of its payload.
struct Raised
{
    EVENT_TYPE_t event = EVENT_UnknownCommand;
    SOURCE_TYPE_t source = SOURCE_MCU;
    void* ptr = nullptr;
    QString text; // for the text payloads
    double number = 0; // for the coiler offset
    int callsBefore = 0; // runs of stubs recorded when the event was raised
};

class AppLink : public SandboxFixture
{
protected:
    AppLink()
        : SandboxFixture(Stubs::With, captureMessage)
    { }

    void SetUp() override
    {
        capturedLog().clear();
        SandboxFixture::SetUp();
        // An image viewer that returns at once: the stub one stays up for the whole splash wait.
        sandbox.writeScript(
            QLatin1String(Paths::kPngview), QStringLiteral("echo \"pngview $*\" >>'%1/calls.log'").arg(sandbox.root()));
        sandbox.writeFile(QLatin1String(Paths::kRouteTable), routeTable({ defaultRoute("0100007F") }));
        sandbox.setState(QStringLiteral("ifconfig"), untethered());

        QObject::connect(&link, &commsExternal::commsExternalEvent, &link,
            [this](EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr) { onEvent(event, source, ptr); });
    }

    void TearDown() override
    {
        delete peer;
        SandboxFixture::TearDown();
    }

    // Plays the dispatcher: keeps what a payload says and answers queries through the link, as the real
    // one does, inside the emission.
    void onEvent(EVENT_TYPE_t event, SOURCE_TYPE_t source, void* ptr)
    {
        Raised raised;
        raised.event = event;
        raised.source = source;
        raised.ptr = ptr;
        raised.callsBefore = scriptCalls().size();
        if (ptr && (event == EVENT_SondeFrequency || event == EVENT_Model))
            raised.text = *static_cast<QString*>(ptr);
        if (ptr && event == EVENT_CoilerSet)
            raised.number = *static_cast<double*>(ptr);
        raisedEvents.push_back(raised);

        switch (event) {
        case EVENT_SondeFrequency:
            sondeFrequency = raised.text;
            break;
        case EVENT_Model:
            model = raised.text;
            break;
        case EVENT_BatteryStateQuery:
            link.commsExternalSendCmd(QStringLiteral("BatteryState 3\r"));
            break;
        case EVENT_BatteryLevelQuery:
            link.commsExternalSendCmd(QStringLiteral("BatteryLevel 6260\r"));
            break;
        case EVENT_SondeStateQuery:
            link.commsExternalSendCmd(QStringLiteral("SondeState 1\r\n"));
            break;
        case EVENT_LampValueQuery:
            link.commsExternalSendCmd(QStringLiteral("LampValue 45\r\n"));
            break;
        case EVENT_CoilerValueQuery:
            link.commsExternalSendCmd(QStringLiteral("CoilerValue -2.5\r"));
            break;
        case EVENT_PeriboreDetectQuery:
            link.commsExternalSendCmd(QStringLiteral("PBR 0\r"));
            break;
        case EVENT_ModelQuery:
            link.commsExternalSendCmd(QStringLiteral("Model ") + model + QStringLiteral("\r\n"));
            break;
        case EVENT_IdnQuery:
            link.commsExternalSendCmd(QStringLiteral("HX4471 v" HX4471_VERSION "\r\n"));
            break;
        case EVENT_SondeFrequencyQuery:
            link.commsExternalSendCmd(QStringLiteral("SondeFreq ") + sondeFrequency);
            break;
        default:
            break;
        }
    }

    QTcpSocket* linkSocket() const { return link.findChild<QTcpSocket*>(); }

    // Starts the link with its clock held: the timers it has made so far (the tick; the keep-alive does not
    // run before a connection) are stopped, and the test runs each tick itself. The timing itself is judged
    // as the peers see it, with the link's own clock running (AppLink.InitStartsTheOneSecondTick...,
    // AppLink.EveryLineRestartsTheKeepAlive...).
    void initWithManualTicks()
    {
        link.commsExternalInit();
        const QList<QTimer*> timers = link.findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_FALSE(timers.isEmpty());
        for (QTimer* timer : timers)
            timer->stop();
    }

    bool listen(QTcpServer& on, const QHostAddress& address = QHostAddress::LocalHost)
    {
        return on.listen(address, kCommandPort);
    }

    // The runs of stubs other than ifconfig, which every tick runs.
    QStringList scriptCalls() const
    {
        QStringList calls;
        for (const QString& call : sandbox.calls())
            if (!call.startsWith(QLatin1String("ifconfig ")))
                calls << call;
        return calls;
    }

    int callsMatching(const QString& prefix) const
    {
        int count = 0;
        for (const QString& call : scriptCalls())
            count += call.startsWith(prefix);
        return count;
    }

    // Tethers the unit and runs ticks until the stream start script has run.
    void tether(const QByteArray& ifconfig = usbTethered())
    {
        sandbox.setState(QStringLiteral("ifconfig"), ifconfig);
        const int starts = callsMatching(QStringLiteral("HX4471_stream_start.sh"));
        link.commsExternalAttemptConnect();
        ASSERT_TRUE(waitUntil([&] { return callsMatching(QStringLiteral("HX4471_stream_start.sh")) > starts; }))
            << scriptCalls().join(QLatin1Char('\n')).toStdString();
    }

    // Waits for the link's next connection on the server and its greeting.
    QTcpSocket* acceptApp(QTcpServer& on, int timeoutMs = 3000)
    {
        if (!waitUntil([&] { return on.hasPendingConnections(); }, timeoutMs))
            return nullptr;
        QTcpSocket* socket = on.nextPendingConnection();
        socket->setParent(nullptr);
        QByteArray greeting;
        waitUntil([&] {
            greeting += socket->readAll();
            return greeting.size() >= int(sizeof(kGreeting) - 1);
        });
        EXPECT_EQ(greeting, QByteArray(kGreeting));
        return socket;
    }

    // Init, tether, connect: the app is connected on `peer`.
    void connectApp()
    {
        ASSERT_TRUE(listen(server));
        initWithManualTicks();
        tether();
        link.commsExternalAttemptConnect();
        peer = acceptApp(server);
        ASSERT_NE(peer, nullptr);
        raisedEvents.clear();
    }

    // Sends the bytes in one write and waits until the link has read them.
    void sendAsOneRead(const QByteArray& bytes)
    {
        QSignalSpy read(linkSocket(), &QTcpSocket::readyRead);
        peer->write(bytes);
        peer->flush();
        ASSERT_TRUE(read.wait(3000)) << bytes.toStdString();
    }

    // Everything the app has received since the last call, once it holds at least `size` bytes and ends
    // with `tail`.
    QByteArray receiveUntil(const QByteArray& tail, int size = 0, int timeoutMs = 3000)
    {
        waitUntil(
            [&] {
                m_received += peer->readAll();
                return m_received.size() >= size && m_received.endsWith(tail);
            },
            timeoutMs);
        QByteArray received;
        received.swap(m_received);
        return received;
    }

    commsExternal link;
    QTcpServer server;
    QTcpSocket* peer = nullptr;
    std::vector<Raised> raisedEvents;
    QString sondeFrequency = QStringLiteral("512");
    QString model = QStringLiteral("x40");

private:
    QByteArray m_received;
};

} // namespace linktest
