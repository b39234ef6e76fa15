// App reads: bytes from the phone through the app link's receive path, with the dispatcher behind it. The
// phone is a local listener on the command port that the link finds as its default gateway.
#include <QAbstractSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <sys/ioctl.h>

#include <cstdint>
#include <cstdlib>

#include "app/eventhandler.h"
#include "comms/commsexternal.h"
#include "fuzz/fuzzsupport.h"
#include "platform/network.h"
#include "platform/paths.h"

namespace {

QTcpServer* g_phone = nullptr;
QTcpSocket* g_app = nullptr; // the phone's end of the connection
commsExternal* g_link = nullptr;

int pendingAtController()
{
    const auto sockets = g_link->findChildren<QTcpSocket*>();
    int pending = 0;
    for (QTcpSocket* socket : sockets) {
        int queued = 0;
        if (socket->socketDescriptor() >= 0
            && ::ioctl(static_cast<int>(socket->socketDescriptor()), FIONREAD, &queued) == 0)
            pending += queued;
        pending += static_cast<int>(socket->bytesAvailable());
    }
    return pending;
}

// Tethered (the ifconfig stand-in shows usb0 with a broadcast address), the stream's second half done, then
// the link's tick connects to the gateway, 127.0.0.1.
void connectApp()
{
    if (g_app != nullptr && g_app->state() == QAbstractSocket::ConnectedState)
        return;
    delete g_app;
    g_app = nullptr;
    for (int tick = 0; tick < 5 && g_app == nullptr; ++tick) {
        g_link->commsExternalAttemptConnect();
        Fuzz::pumpUntil([] { return g_phone->hasPendingConnections(); }, 300);
        if (g_phone->hasPendingConnections())
            g_app = g_phone->nextPendingConnection();
    }
    if (g_app == nullptr)
        std::abort();
    g_app->setParent(nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::requireOwnNetwork();
    Fuzz::init();
    Fuzz::writeFile(QStringLiteral("/ifconfig.out"),
        "usb0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
        "        inet 192.168.42.100  netmask 255.255.255.0  broadcast 192.168.42.255\n");
    Fuzz::writeCatTool(QStringLiteral("/tools/ifconfig"), QStringLiteral("/ifconfig.out"));
    Fuzz::writeFile(QLatin1String(Paths::kRouteTable),
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "lo\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    g_phone = new QTcpServer();
    if (!g_phone->listen(QHostAddress::LocalHost, Network::kAppPort))
        std::abort();
    auto* dispatcher = new eventHandler();
    g_link = new commsExternal();
    Fuzz::wire(dispatcher, nullptr, g_link);
    connectApp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    connectApp();
    g_app->write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    g_app->flush();
    Fuzz::pumpUntil([] {
        g_app->readAll();
        return g_app->bytesToWrite() == 0 && pendingAtController() == 0;
    });
    g_app->readAll();
    return 0;
}
