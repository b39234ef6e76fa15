// Handing the camera to the network stream and back as tethering comes and goes.
#include <QElapsedTimer>
#include <QFileInfo>

#include "commsexternal_fixture.h"

using namespace linktest;

namespace {
std::vector<EVENT_TYPE_t> eventsOf(const std::vector<Raised>& raised)
{
    std::vector<EVENT_TYPE_t> events;
    for (const Raised& one : raised)
        events.push_back(one.event);
    return events;
}
} // namespace

TEST_F(AppLink, StartsAndStopsAlternateAndASecondTetheringRepeatsTheStart)
{
    initWithManualTicks();
    const QString splash
        = QStringLiteral("pngview -d 3 -l 9 -b 0x000F %1/home/pi/HX4471/bin/splashStream.png -n").arg(sandbox.root());
    const QStringList start = { splash, QStringLiteral("HX4471_stream_start.sh 192.168.42.255 49152") };
    const QStringList stop = { QStringLiteral("HX4471_stream_stop.sh "), QStringLiteral("killall pngview") };

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        tether();
        sandbox.setState(QStringLiteral("ifconfig"), untethered());
        link.commsExternalAttemptConnect();
        ASSERT_TRUE(waitUntil([&] { return callsMatching(QStringLiteral("killall")) == round + 1; }));
    }
    EXPECT_EQ(scriptCalls(), start + stop + start + stop);
    EXPECT_EQ(eventsOf(raisedEvents),
        (std::vector<EVENT_TYPE_t> { EVENT_PALStop, EVENT_PALStart, EVENT_PALStop, EVENT_PALStart }));
}

TEST_F(AppLink, TetheringLostBeforeTheStreamScriptRanLeavesNoStreamBehind)
{
    ASSERT_TRUE(listen(server));
    initWithManualTicks();
    sandbox.setState(QStringLiteral("ifconfig"), usbTethered());
    link.commsExternalAttemptConnect();
    // The tick that was due during the splash wait sees the phone gone, before the 100 ms have passed.
    sandbox.setState(QStringLiteral("ifconfig"), untethered());
    link.commsExternalAttemptConnect();
    ASSERT_TRUE(waitUntil([&] { return callsMatching(QStringLiteral("killall")) == 1; }));
    waitUntil([] { return false; }, 200);

    EXPECT_EQ(callsMatching(QStringLiteral("HX4471_stream_start.sh")), 0);
    EXPECT_EQ(eventsOf(raisedEvents), (std::vector<EVENT_TYPE_t> { EVENT_PALStop, EVENT_PALStart }));
    link.commsExternalAttemptConnect();
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(server.hasPendingConnections());
}

TEST_F(AppLink, TheImageViewerIsGivenItsSecondAndEndedByKillall)
{
    // The stub viewer, which stays up like the real one.
    sandbox.installStub(QLatin1String(Paths::kPngview));
    initWithManualTicks();
    QElapsedTimer clock;
    clock.start();
    link.setStreamSplashScreenState(true);
    EXPECT_GE(clock.elapsed(), 900);
    EXPECT_LT(clock.elapsed(), 3000);
    ASSERT_FALSE(sandbox.state(QStringLiteral("pngview.pid")).isEmpty());

    link.setStreamSplashScreenState(false);
    EXPECT_FALSE(QFileInfo::exists(sandbox.path(QStringLiteral("/state/pngview.pid"))));
    EXPECT_EQ(scriptCalls().last(), QStringLiteral("killall pngview"));
}

TEST_F(AppLink, StreamRequestsOfTheAppStartNothingWhileUntethered)
{
    // Not connected, so the replies go nowhere; what matters is that no script runs.
    initWithManualTicks();
    link.commsExternalParse({ QStringLiteral("StartStream") });
    link.commsExternalParse({ QStringLiteral("StopStream") });
    link.commsExternalAttemptConnect();
    waitUntil([] { return false; }, 200);
    EXPECT_TRUE(scriptCalls().isEmpty());
    EXPECT_TRUE(raisedEvents.empty());
}

TEST_F(AppLink, GpioPulseAndNullParameters)
{
    link.commsExternalBootUSB();
    EXPECT_EQ(scriptCalls(),
        (QStringList { QStringLiteral("HX4471_gpio_write.sh 25 1"), QStringLiteral("HX4471_gpio_write.sh 25 0") }));
    EXPECT_EQ(sandbox.state(QStringLiteral("gpio/25")), QByteArray("0\n"));

    link.commsExternalNullParams();
    EXPECT_EQ(countLog(QtInfoMsg, QStringLiteral("Null port / ip address")), 1);
    EXPECT_EQ(capturedLog().size(), 1u);
}
