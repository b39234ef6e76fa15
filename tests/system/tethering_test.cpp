// The real controller on a simulated tethered network: a phone namespace running the app simulator on
// the command port, a unit namespace with usb0, a broadcast address and a default route to the phone, the
// real ifconfig and the namespace's own routing table. The controller must find the phone, take the
// camera for the network stream, connect and answer, and hand the camera back when the link goes.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/paths.h"
#include "platform/version.h"
#include "support/controllerrun.h"
#include "support/netns.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

const QString kAppSim = QStringLiteral(HX4471_SOURCE_DIR "/sim/appsim/app_sim.py");

// Requests that the app link answers by itself, then queries that the dispatcher answers; the simulator
// knows the texts the app must receive for each.
const QStringList kRequests = {
    QStringLiteral("StartStream"),
    QStringLiteral("StopStream"),
    QStringLiteral("Port 49152"),
    QStringLiteral("IP 192.168.42.1"),
    QStringLiteral("LampUp"),
    QStringLiteral("CoilerSet 1.5"),
    QStringLiteral("TovikApp 2.0"),
    QStringLiteral("lampup"),
    QStringLiteral("VelmorApp 2.0"),
    QStringLiteral("*IDN?"),
    QStringLiteral("SondeFreq 33"),
    QStringLiteral("SondeFreq?"),
    QStringLiteral("Model?"),
    QStringLiteral("LampValue?"),
    QStringLiteral("CoilerValue?"),
    QStringLiteral("SondeState?"),
    QStringLiteral("BatteryLevel?"),
    QStringLiteral("PeriboreDetect?"),
};

QJsonObject readSummary(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

TEST(Tethering, ControllerFindsThePhoneAnswersAndHandsTheStreamBack)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "ip netns needs root";
    TetheredNetwork network;
    ASSERT_TRUE(network.setUp()) << network.error().toStdString();

    Sandbox sandbox;
    // The real ifconfig of the unit's namespace, and its own routing table.
    QFile::remove(sandbox.toolsDir() + QStringLiteral("/ifconfig"));
    QFile::remove(sandbox.path(QLatin1String(Paths::kRouteTable)));
    ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/net/route"), sandbox.path(QLatin1String(Paths::kRouteTable))));

    const QString summaryPath = sandbox.root() + QStringLiteral("/app.json");
    QStringList simArguments = { kAppSim, QStringLiteral("--address"), QLatin1String(TetheredNetwork::kPhoneAddress),
        QStringLiteral("--port"), QStringLiteral("8082"), QStringLiteral("--keepalive"), QStringLiteral("2"),
        QStringLiteral("--summary"), summaryPath, QStringLiteral("--log"), sandbox.root() + QStringLiteral("/app.log"),
        QStringLiteral("--quiet"), QStringLiteral("--unit-version"), QStringLiteral(HX4471_VERSION) };
    for (const QString& request : kRequests)
        simArguments << QStringLiteral("--request") << request;
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    ASSERT_FALSE(python.isEmpty());
    const QStringList simCommand = network.phone.execCommand(python, simArguments);
    QProcess app;
    app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    app.start(simCommand.first(), simCommand.mid(1));
    ASSERT_TRUE(app.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(summaryPath); }, 5000)) << "app simulator did not listen";

    // Inside its own empty namespace first (ControllerRun), then moved into the unit's.
    ControllerRun controller;
    const QString path
        = sandbox.toolsDir() + QStringLiteral(":/usr/sbin:/sbin:") + QString::fromLocal8Bit(qgetenv("PATH"));
    ASSERT_TRUE(controller.startWithSetup(sandbox,
        QStringLiteral("exec ip netns exec %1 sh -c 'ip link set lo up && exec \"$BIN\" \"$ROOT\"'")
            .arg(network.unit.name()),
        { QStringLiteral("PATH=") + path }));

    const auto summary = [&] { return readSummary(summaryPath); };
    ASSERT_TRUE(waitUntil(
        [&] {
            return summary().value(QStringLiteral("requests_sent")).toInt() == kRequests.size()
                && summary().value(QStringLiteral("exchanges")).toArray().size() == kRequests.size();
        },
        20000))
        << controller.output().toStdString() << sandbox.calls().join(QLatin1Char('\n')).toStdString();
    const QJsonObject connected = summary();
    EXPECT_EQ(connected.value(QStringLiteral("connections")).toInt(), 1);
    EXPECT_EQ(connected.value(QStringLiteral("greetings_ok")).toInt(), 1);
    EXPECT_EQ(connected.value(QStringLiteral("answers_ok")).toInt(), kRequests.size())
        << QJsonDocument(connected).toJson().toStdString();

    const QStringList calls = sandbox.calls();
    EXPECT_TRUE(calls.contains(QStringLiteral("HX4471_stream_start.sh 192.168.42.255 49152")))
        << calls.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(calls.contains(
        QStringLiteral("pngview -d 3 -l 9 -b 0x000F %1/home/pi/HX4471/bin/splashStream.png -n").arg(sandbox.root())));
    EXPECT_FALSE(calls.contains(QStringLiteral("HX4471_stream_stop.sh ")));

    // The phone goes: the stream stops and the camera goes back to the local output.
    ASSERT_TRUE(network.unplug());
    EXPECT_TRUE(waitUntil(
        [&] {
            return sandbox.calls().contains(QStringLiteral("HX4471_stream_stop.sh "))
                && sandbox.calls().contains(QStringLiteral("killall pngview"));
        },
        5000))
        << sandbox.calls().join(QLatin1Char('\n')).toStdString();
    const auto logged = [&](const QString& tail) {
        for (const QString& line : sandbox.commandLog())
            if (line.endsWith(tail))
                return true;
        return false;
    };
    EXPECT_TRUE(logged(QStringLiteral(",4,Mobile Tethering state changed to  true")));
    EXPECT_TRUE(logged(QStringLiteral(",2,TCP received unknown command:  (\"lampup\")")));
    EXPECT_TRUE(logged(QStringLiteral(",4,Mobile Tethering state changed to  false")))
        << sandbox.commandLog().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(controller.isRunning());

    app.terminate();
    app.waitForFinished(5000);
}
