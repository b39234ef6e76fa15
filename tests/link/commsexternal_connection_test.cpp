// Finding the phone and keeping the connection: the tethering watch through the stub ifconfig, the default
// gateway from the routing table, the connection attempts, the keep-alive and reconnection.
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "commsexternal_fixture.h"
#include "support/mcu_expectations.h"

using namespace linktest;

namespace {
const QString kRefused = QStringLiteral("Error:  QAbstractSocket::ConnectionRefusedError");
const QString kTetheredLine = QStringLiteral("Mobile Tethering state changed to  true");
const QString kUntetheredLine = QStringLiteral("Mobile Tethering state changed to  false");

// Lets socket notifications arrive, so that a connection the link made shows up at the server.
void settle()
{
    waitUntil([] { return false; }, 100);
}
} // namespace

TEST_F(AppLink, InitStartsTheOneSecondTickThatFindsThePhone)
{
    ASSERT_TRUE(listen(server));
    sandbox.setState(QStringLiteral("ifconfig"), usbTethered());
    QElapsedTimer clock;
    clock.start();
    link.commsExternalInit();
    ASSERT_EQ(capturedLog().size(), 1u);
    EXPECT_TRUE(capturedLog()[0].text.startsWith(QStringLiteral("External Comms Thread ID: ")));

    // The tick as the unit's tools see it: every tick looks at the interfaces with ifconfig, a few runs back
    // to back. A tick starts with the first run after a quiet spell.
    QList<double> tickStarts;
    int runs = 0;
    qint64 lastRunMs = -1000;
    waitUntil(
        [&] {
            int now = 0;
            for (const QString& call : sandbox.calls())
                now += call.startsWith(QLatin1String("ifconfig"));
            if (now > runs) {
                if (clock.elapsed() - lastRunMs > 400)
                    tickStarts << clock.elapsed();
                lastRunMs = clock.elapsed();
                runs = now;
            }
            return clock.elapsed() > 4600;
        },
        6000);
    // The first tick one period after the start, not at once; then one every 1000 ms. A tick that comes late
    // on a loaded machine moves one gap, not the median.
    ASSERT_GE(tickStarts.size(), 3) << runs;
    EXPECT_GE(tickStarts.first(), 900);
    const double median = McuExpectations::medianGapMs(tickStarts);
    EXPECT_GE(median, 900);
    EXPECT_LE(median, 1150);

    // First tick: stream start; a later one: the connection.
    peer = acceptApp(server, 1000);
    ASSERT_NE(peer, nullptr);
}

TEST_F(AppLink, UntetheredMakesNoAttempt)
{
    ASSERT_TRUE(listen(server));
    initWithManualTicks();
    // A link without IPv4, and a down one ifconfig leaves out: neither prints a broadcast address.
    sandbox.setState(QStringLiteral("ifconfig"), ifconfigOutput({ { "usb0", "", "" } }));
    for (int tick = 0; tick < 3; ++tick)
        link.commsExternalAttemptConnect();
    settle();

    EXPECT_FALSE(server.hasPendingConnections());
    EXPECT_TRUE(raisedEvents.empty());
    EXPECT_EQ(callsMatching(QStringLiteral("HX4471_stream_")), 0);
    EXPECT_EQ(countLog(QtInfoMsg, kTetheredLine), 0);
    EXPECT_EQ(countLog(QtDebugMsg, kRefused), 0);
}

TEST_F(AppLink, TetheringStartsTheStreamAndALaterTickConnects)
{
    ASSERT_TRUE(listen(server));
    initWithManualTicks();
    sandbox.setState(QStringLiteral("ifconfig"), usbTethered());

    link.commsExternalAttemptConnect();
    EXPECT_EQ(countLog(QtInfoMsg, kTetheredLine), 1);
    EXPECT_EQ(
        countLog(QtInfoMsg, QStringLiteral("Starting video stream with IP  \"192.168.42.255\"  and port  \"49152\"")),
        1);
    ASSERT_EQ(raisedEvents.size(), 1u);
    EXPECT_EQ(raisedEvents[0].event, EVENT_PALStop);
    EXPECT_EQ(raisedEvents[0].source, SOURCE_APP);
    EXPECT_EQ(raisedEvents[0].ptr, nullptr);
    EXPECT_EQ(raisedEvents[0].callsBefore, 0); // before the splash image
    const QString root = sandbox.root();
    EXPECT_EQ(scriptCalls(),
        QStringList {
            QStringLiteral("pngview -d 3 -l 9 -b 0x000F %1/home/pi/HX4471/bin/splashStream.png -n").arg(root) });
    // No attempt in the tick that saw the tethering: the stream start script runs 100 ms later.
    settle();
    EXPECT_FALSE(server.hasPendingConnections());
    ASSERT_TRUE(waitUntil([&] { return scriptCalls().size() == 2; }));
    EXPECT_EQ(scriptCalls().at(1), QStringLiteral("HX4471_stream_start.sh 192.168.42.255 49152"));

    link.commsExternalAttemptConnect();
    peer = acceptApp(server);
    ASSERT_NE(peer, nullptr);

    // Connected: ticks leave the connection alone, a new broadcast address changes nothing.
    sandbox.setState(QStringLiteral("ifconfig"), usbTethered("192.168.43.255"));
    link.commsExternalAttemptConnect();
    link.commsExternalAttemptConnect();
    settle();
    EXPECT_FALSE(server.hasPendingConnections());
    EXPECT_EQ(peer->state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(scriptCalls().size(), 2);
    EXPECT_EQ(countLog(QtInfoMsg, kTetheredLine), 1);
}

TEST_F(AppLink, SilenceDropsTheConnectionAndTheNextTickConnectsAgain)
{
    connectApp();
    QSignalSpy dropped(peer, &QTcpSocket::disconnected);
    link.commsExternalKeepAliveTimeout();
    EXPECT_EQ(countLog(QtWarningMsg, QStringLiteral("TCP Connected Timed Out")), 1);
    ASSERT_TRUE(dropped.wait(3000) || dropped.count() == 1);

    link.commsExternalAttemptConnect();
    QTcpSocket* again = acceptApp(server);
    ASSERT_NE(again, nullptr);
    delete again;
}

TEST_F(AppLink, APeerThatClosesIsNoticedByTheNextTickAndTheOneAfterConnects)
{
    connectApp();
    peer->disconnectFromHost();
    ASSERT_TRUE(waitUntil([&] { return linkSocket()->state() != QAbstractSocket::ConnectedState; }));

    link.commsExternalAttemptConnect();
    EXPECT_EQ(countLog(QtInfoMsg, QStringLiteral("Closing TCP Socket")), 1);
    settle();
    EXPECT_FALSE(server.hasPendingConnections());

    link.commsExternalAttemptConnect();
    QTcpSocket* again = acceptApp(server);
    ASSERT_NE(again, nullptr);
    delete again;
}

TEST_F(AppLink, UntetheringStopsTheStreamButLeavesAnOpenConnectionAlone)
{
    connectApp();
    const int callsBefore = scriptCalls().size();
    sandbox.setState(QStringLiteral("ifconfig"), untethered());
    link.commsExternalAttemptConnect();

    EXPECT_EQ(countLog(QtInfoMsg, kUntetheredLine), 1);
    EXPECT_EQ(countLog(QtInfoMsg, QStringLiteral("Stopping video stream")), 1);
    // The stop script at once; 100 ms later the PAL output back, then the splash image removed.
    EXPECT_TRUE(raisedEvents.empty());
    ASSERT_TRUE(waitUntil([&] { return !raisedEvents.empty() && scriptCalls().size() == callsBefore + 2; }));
    EXPECT_EQ(scriptCalls().mid(callsBefore),
        (QStringList { QStringLiteral("HX4471_stream_stop.sh "), QStringLiteral("killall pngview") }));
    EXPECT_EQ(raisedEvents.size(), 1u);
    EXPECT_EQ(raisedEvents[0].event, EVENT_PALStart);
    EXPECT_EQ(raisedEvents[0].source, SOURCE_APP);
    EXPECT_EQ(raisedEvents[0].ptr, nullptr);

    // The open connection still carries requests.
    link.commsExternalAttemptConnect();
    sendAsOneRead("LampUp\r");
    EXPECT_EQ(receiveUntil("LampUp\r"), QByteArray("LampUp\r"));
    EXPECT_EQ(peer->state(), QAbstractSocket::ConnectedState);

    // Once the keep-alive drops it, no tick connects again.
    link.commsExternalKeepAliveTimeout();
    link.commsExternalAttemptConnect();
    link.commsExternalAttemptConnect();
    settle();
    EXPECT_FALSE(server.hasPendingConnections());
}

TEST_F(AppLink, ARefusingPhoneCostsTwoAttemptsPerTickAndTheStreamRuns)
{
    initWithManualTicks();
    tether();
    capturedLog().clear();
    // The attempts run alongside the loop: their outcome is waited for.
    link.commsExternalAttemptConnect();
    EXPECT_TRUE(waitUntil([] { return countLog(QtDebugMsg, kRefused) == 2; }));
    link.commsExternalAttemptConnect();
    EXPECT_TRUE(waitUntil([] { return countLog(QtDebugMsg, kRefused) == 4; }));
    settle();
    EXPECT_EQ(countLog(QtDebugMsg, kRefused), 4) << "two attempts per tick";
    EXPECT_EQ(callsMatching(QStringLiteral("HX4471_stream_stop.sh")), 0);

    // The phone's app comes up: the next tick connects.
    ASSERT_TRUE(listen(server));
    link.commsExternalAttemptConnect();
    peer = acceptApp(server);
    ASSERT_NE(peer, nullptr);
}

TEST_F(AppLink, AFailedTetheringCheckKeepsTheLastStateWithOneWarningPerSpell)
{
    const QString ifconfig = QStringLiteral("/tools/ifconfig");
    struct Case
    {
        const char* name;
        const char* script; // the tool in ifconfig's place
        const char* reason;
    };
    const Case cases[] = {
        { "ifconfig fails", "echo 'usb0: error fetching interface information' >&2\nexit 1",
            "ifconfig ended with status 1" },
        { "ifconfig is killed half way", "echo usb0\nkill -9 $$", "ifconfig ended with status 137" },
    };
    initWithManualTicks();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tether();
        capturedLog().clear();
        sandbox.writeScript(ifconfig, QLatin1String(c.script));
        sandbox.setState(QStringLiteral("ifconfig"), untethered());
        link.commsExternalAttemptConnect();
        link.commsExternalAttemptConnect();
        EXPECT_EQ(countLog(QtWarningMsg,
                      QStringLiteral("Tethering check failed (%1), keeping the last state: tethered").arg(c.reason)),
            1);
        EXPECT_EQ(countLog(QtInfoMsg, kUntetheredLine), 0);
        // A check that works again says so once, and sees the phone gone.
        sandbox.installStub(ifconfig);
        link.commsExternalAttemptConnect();
        EXPECT_EQ(countLog(QtInfoMsg, QStringLiteral("Tethering check works again")), 1);
        EXPECT_EQ(countLog(QtInfoMsg, kUntetheredLine), 1);
    }
}

TEST_F(AppLink, ARoutingTableThatCannotBeOpenedKeepsTheLastGatewayWithOneWarningPerSpell)
{
    ASSERT_TRUE(listen(server));
    initWithManualTicks();
    tether();
    link.commsExternalTCPConnect();
    settle();
    ASSERT_TRUE(server.hasPendingConnections());
    delete server.nextPendingConnection();
    link.commsExternalKeepAliveTimeout();

    // There, but no file to open (as when out of descriptors): the phone is where it was.
    const QString table = sandbox.path(QLatin1String(Paths::kRouteTable));
    ASSERT_TRUE(QFile::remove(table));
    ASSERT_TRUE(QDir().mkpath(table));
    capturedLog().clear();
    for (int i = 0; i < 2; ++i) {
        link.commsExternalTCPConnect();
        settle();
        EXPECT_TRUE(server.hasPendingConnections()) << i;
        delete server.nextPendingConnection();
        link.commsExternalKeepAliveTimeout();
    }
    const QString warning = QStringLiteral("Couldn't read routing information (");
    int warnings = 0;
    for (const LogLine& line : capturedLog())
        warnings += line.type == QtWarningMsg && line.text.startsWith(warning)
            && line.text.endsWith(QLatin1String("), keeping the last gateway 127.0.0.1"));
    EXPECT_EQ(warnings, 1);

    ASSERT_TRUE(QDir(table).removeRecursively());
    sandbox.writeFile(QLatin1String(Paths::kRouteTable), routeTable({ defaultRoute("0100007F") }));
    link.commsExternalTCPConnect();
    settle();
    EXPECT_EQ(countLog(QtInfoMsg, QStringLiteral("Routing information readable again")), 1);
}

TEST_F(AppLink, OutOfDescriptorsTheAppIsSoughtAtTheLastGatewayWithOneWarningPerSpell)
{
    ASSERT_TRUE(listen(server));
    initWithManualTicks();
    tether();
    link.commsExternalTCPConnect();
    settle();
    ASSERT_TRUE(server.hasPendingConnections());
    delete server.nextPendingConnection();
    link.commsExternalKeepAliveTimeout();

    // No descriptor left: the lowest free one is the limit.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    capturedLog().clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int i = 0; i < 2; ++i) {
        link.commsExternalTCPConnect();
        settle();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const QString tooMany = QString::fromLocal8Bit(std::strerror(EMFILE));
    EXPECT_EQ(
        countLog(QtWarningMsg,
            QStringLiteral("Couldn't read routing information (%1), keeping the last gateway 127.0.0.1").arg(tooMany)),
        1);
    EXPECT_EQ(countLog(QtWarningMsg, QStringLiteral("No socket for the app connection: %1").arg(tooMany)), 1);

    // Descriptors again: the app is found where it was, and both say so once.
    link.commsExternalTCPConnect();
    settle();
    EXPECT_TRUE(server.hasPendingConnections());
    EXPECT_EQ(countLog(QtInfoMsg, QStringLiteral("Routing information readable again")), 1);
    EXPECT_EQ(countLog(QtInfoMsg, QStringLiteral("Sockets for the app connection available again")), 1);
}

namespace {
struct RouteCase
{
    const char* name;
    QByteArray table; // empty: no routing table at all
    const char* expectedPhone; // nullptr: no attempt
};
} // namespace

TEST_F(AppLink, ThePhoneIsTheFirstDefaultRouteOfTheRoutingTable)
{
    // 127/8 is loopback as a whole: distinct bytes show the byte order of the kernel's words.
    QTcpServer first;
    QTcpServer second;
    ASSERT_TRUE(listen(server));
    ASSERT_TRUE(listen(first, QHostAddress(QStringLiteral("127.1.2.3"))));
    ASSERT_TRUE(listen(second, QHostAddress(QStringLiteral("127.0.2.3"))));
    std::vector<std::pair<QString, QTcpServer*>> phones = { { QStringLiteral("127.0.0.1"), &server },
        { QStringLiteral("127.1.2.3"), &first }, { QStringLiteral("127.0.2.3"), &second } };

    const QByteArray local = "usb0\tC0A82A00\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
    const QByteArray hostRoute = "usb0\t00000000\t0100007F\t0003\t0\t0\t0\tFFFFFFFF\t0\t0\t0";
    const QByteArray netRoute = "usb0\tC0A82A00\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0";
    const std::vector<RouteCase> cases = {
        { "one default route", routeTable({ local, defaultRoute("0302017F") }), "127.1.2.3" },
        { "two default routes: the first", routeTable({ defaultRoute("0302017F"), defaultRoute("0100007F") }),
            "127.1.2.3" },
        { "destination or mask not zero", routeTable({ hostRoute, netRoute, defaultRoute("0100007F", "eth0") }),
            "127.0.0.1" },
        { "a pair that is not hexadecimal reads as 0", routeTable({ defaultRoute("0302ZZ7F") }), "127.0.2.3" },
        { "a line of too few fields", routeTable({ "usb0\t00000000\t0302017F", defaultRoute("0100007F") }),
            "127.0.0.1" },
        { "no default route", routeTable({ local, hostRoute }), nullptr },
        { "header only", routeTable({}), nullptr },
        { "no routing table", QByteArray(), nullptr },
    };

    initWithManualTicks();
    tether();
    for (const RouteCase& route : cases) {
        SCOPED_TRACE(route.name);
        capturedLog().clear();
        if (route.table.isEmpty())
            QFile::remove(sandbox.path(QLatin1String(Paths::kRouteTable)));
        else
            sandbox.writeFile(QLatin1String(Paths::kRouteTable), route.table);

        link.commsExternalTCPConnect();
        settle();
        for (auto& [address, phone] : phones) {
            const bool expected = route.expectedPhone && address == QLatin1String(route.expectedPhone);
            EXPECT_EQ(phone->hasPendingConnections(), expected) << address.toStdString();
            delete phone->nextPendingConnection();
        }
        EXPECT_EQ(
            countLog(QtDebugMsg, QStringLiteral("Couldn't read routing information")), route.table.isEmpty() ? 1 : 0);
        EXPECT_EQ(capturedLog().size(), route.table.isEmpty() ? 1u : 0u);
        link.commsExternalKeepAliveTimeout();
    }
}

TEST_F(AppLink, BroadcastAddressOfTheOneTetheredInterface)
{
    initWithManualTicks();
    const struct
    {
        const char* name;
        QByteArray ifconfig;
        const char* expected;
        bool invalid;
    } cases[] = {
        { "usb0", usbTethered(), "192.168.42.255", false },
        { "eth0", ifconfigOutput({ { "eth0", "10.0.0.5", "10.0.0.255" } }), "10.0.0.255", false },
        { "nothing but loopback", untethered(), "", false },
        { "two interfaces with a broadcast address",
            ifconfigOutput({ { "usb0", "192.168.42.129", "192.168.42.255" }, { "eth0", "10.0.0.5", "10.0.0.255" } }),
            "", false },
        { "not an address", usbTethered("192.168.42.256"), "", true },
        { "a short form", usbTethered("10.255"), "", true },
        { "shell text", usbTethered("1.2.3.4;touch${IFS}/tmp/x"), "", true },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        capturedLog().clear();
        sandbox.setState(QStringLiteral("ifconfig"), row.ifconfig);
        EXPECT_EQ(link.getBroadcastAddress(), QLatin1String(row.expected));
        EXPECT_EQ(countLog(QtWarningMsg, QStringLiteral("Invalid Broadcast Address Found")), row.invalid ? 1 : 0);
    }

    // An invalid address counts as untethered.
    sandbox.setState(QStringLiteral("ifconfig"), usbTethered("1.2.3.4;reboot"));
    link.commsExternalAttemptConnect();
    EXPECT_EQ(countLog(QtInfoMsg, kTetheredLine), 0);
    EXPECT_EQ(callsMatching(QStringLiteral("HX4471_stream_")), 0);
}

TEST_F(AppLink, MobileTypeAndStreamPortFollowTheInterfaces)
{
    initWithManualTicks();
    const struct
    {
        const char* name;
        QList<Interface> interfaces;
        int type;
    } cases[] = {
        { "usb0 and eth0", { { "usb0", "192.168.42.129", "192.168.42.255" }, { "eth0", "", "" } }, 1 },
        { "usb0 only", { { "usb0", "192.168.42.129", "192.168.42.255" } }, 1 },
        { "eth0 only", { { "eth0", "10.0.0.5", "10.0.0.255" } }, 2 },
        { "another interface", { { "wlan0", "10.0.0.5", "10.0.0.255" } }, 0 },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        sandbox.setState(QStringLiteral("ifconfig"), ifconfigOutput(row.interfaces));
        EXPECT_EQ(link.getMobileType(), row.type);
    }

    // Tethered over eth0 alone: the stream goes to port 8001; over another interface to 49152.
    tether(ifconfigOutput({ { "eth0", "10.0.0.5", "10.0.0.255" } }));
    EXPECT_EQ(scriptCalls().last(), QStringLiteral("HX4471_stream_start.sh 10.0.0.255 8001"));
    sandbox.setState(QStringLiteral("ifconfig"), untethered());
    link.commsExternalAttemptConnect();
    ASSERT_TRUE(waitUntil([&] { return callsMatching(QStringLiteral("killall")) == 1; }));
    tether(ifconfigOutput({ { "wlan0", "10.0.0.5", "10.0.0.255" } }));
    EXPECT_EQ(scriptCalls().last(), QStringLiteral("HX4471_stream_start.sh 10.0.0.255 49152"));
}

namespace {

// A phone whose command port never completes a connection: it listens with a backlog of 0 and never
// accepts, and a few connections already wait in its full queue, so further handshakes go unanswered.
class FullAcceptQueue
{
public:
    FullAcceptQueue()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(kCommandPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_listener, 0) == 0;
        for (int i = 0; m_ok && i < 3; ++i) {
            const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address);
            m_waiting.push_back(waiting);
        }
        waitUntil([] { return false; }, 200);
    }
    ~FullAcceptQueue() { close(); }
    void close()
    {
        for (int fd : m_waiting)
            ::close(fd);
        m_waiting.clear();
        if (m_listener >= 0)
            ::close(m_listener);
        m_listener = -1;
    }
    bool ok() const { return m_ok; }

private:
    int m_listener = -1;
    std::vector<int> m_waiting;
    bool m_ok = false;
};

const QString kTimedOut = QStringLiteral("Error:  QAbstractSocket::SocketTimeoutError");

} // namespace

TEST_F(AppLink, APhoneThatNeverCompletesAConnectionDoesNotStallTheLoop)
{
    FullAcceptQueue phone;
    ASSERT_TRUE(phone.ok());
    initWithManualTicks();
    tether();
    capturedLog().clear();

    // Something else of the controller's loop: it keeps its pace while the attempts wait.
    int beats = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] { ++beats; });
    beat.start(50);

    link.commsExternalAttemptConnect();
    EXPECT_TRUE(waitUntil([&] { return beats >= 40; }, 4000)) << beats;
    EXPECT_EQ(countLog(QtDebugMsg, kTimedOut), 0) << "the first attempt has its 5000 ms";

    // Ticks while the pair runs start no further attempts; each attempt ends with its log line.
    link.commsExternalAttemptConnect();
    ASSERT_TRUE(waitUntil([] { return countLog(QtDebugMsg, kTimedOut) == 2; }, 12000));
    settle();
    EXPECT_EQ(countLog(QtDebugMsg, kTimedOut), 2);
    EXPECT_EQ(capturedLog().size(), 2u);
    EXPECT_EQ(callsMatching(QStringLiteral("HX4471_stream_stop.sh")), 0);

    // The app comes up: the next tick connects and greets it.
    phone.close();
    ASSERT_TRUE(listen(server));
    link.commsExternalAttemptConnect();
    peer = acceptApp(server);
    ASSERT_NE(peer, nullptr);
}

TEST_F(AppLink, ADefaultRouteWithoutAGatewayIsNoPhone)
{
    // Connecting to 0.0.0.0 reaches the unit itself: a listener on every local address would see it.
    ASSERT_TRUE(listen(server, QHostAddress::AnyIPv4));
    sandbox.writeFile(QLatin1String(Paths::kRouteTable), routeTable({ defaultRoute("00000000") }));
    initWithManualTicks();
    tether();
    capturedLog().clear();

    link.commsExternalAttemptConnect();
    link.commsExternalAttemptConnect();
    settle();
    EXPECT_FALSE(server.hasPendingConnections());
    EXPECT_EQ(countLog(QtDebugMsg, QStringLiteral("No default gateway: no connection to the app")), 1)
        << "logged once, not at every tick";
    EXPECT_EQ(countLog(QtDebugMsg, kRefused), 0);

    // The phone's gateway shows up: the next tick connects.
    sandbox.writeFile(QLatin1String(Paths::kRouteTable), routeTable({ defaultRoute("0100007F") }));
    link.commsExternalAttemptConnect();
    peer = acceptApp(server);
    ASSERT_NE(peer, nullptr);
}
