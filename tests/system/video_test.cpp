// The controller's video from start-up: the local output on the stand-ins, received inside the
// controller's namespace on 127.0.0.1:8083; the missing encoder without them; GPIO 19 20 s after start.
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "link/video_support.h"
#include "support/controllerrun.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

// Listens on 127.0.0.1:8083 inside the controller's namespace and writes one line per RTP packet: version,
// payload type, H.264 NAL type (the fragmented unit's own for FU-A). Ends when the controller is gone, or
// after 60 s at the latest.
constexpr char kReceiver[] = R"(import os, socket, sys, time
out = open(sys.argv[1], 'w', buffering=1)
parent = os.getppid()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 8083))
s.settimeout(0.5)
end = time.time() + 60
while time.time() < end and os.getppid() == parent:
    try:
        d = s.recv(65536)
    except socket.timeout:
        continue
    if len(d) < 14:
        continue
    nal = d[12] & 31
    if nal == 28:
        nal = d[13] & 31
    out.write('%d %d %d\n' % (d[0] >> 6, d[1] & 127, nal))
)";

constexpr char kGpio19High[] = "HX4471_gpio_write.sh 19 1";

} // namespace

TEST(VideoSystem, LocalOutputStreamsOnTheStandInsAndGpio19IsSetOnceAfter20s)
{
    if (!HX4471_WITH_STANDINS)
        GTEST_SKIP() << "the GStreamer stand-ins are not built (HX4471_BUILD_SIM is off)";
    Sandbox sandbox;
    sandbox.writeFile(QStringLiteral("/rtp_receiver.py"), kReceiver);
    ControllerRun controller;
    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(
        controller.startWithSetup(sandbox, QStringLiteral("python3 \"$ROOT/rtp_receiver.py\" \"$ROOT/rtp.txt\" &"),
            VideoTest::standInEnvironmentEntries()));
    ASSERT_TRUE(controller.waitForOutput(QStringLiteral("Started PAL Video\n"))) << controller.output().toStdString();

    QStringList packets;
    ASSERT_TRUE(waitUntil(
        [&] {
            packets = QString::fromLatin1(sandbox.readFile(QStringLiteral("/rtp.txt")))
                          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            return packets.size() >= 50 && packets.contains(QStringLiteral("2 96 7"))
                && packets.contains(QStringLiteral("2 96 8")) && packets.contains(QStringLiteral("2 96 5"));
        },
        20000))
        << packets.size() << " packets\n"
        << controller.output().right(2000).toStdString();
    for (const QString& packet : packets)
        EXPECT_TRUE(packet.startsWith(QStringLiteral("2 96 "))) << packet.toStdString();
    EXPECT_FALSE(controller.output().contains(QStringLiteral("Got gstreamer event: error")));

    ASSERT_TRUE(waitUntil([&] { return sandbox.calls().contains(QLatin1String(kGpio19High)); }, 40000));
    // A coarse Qt timer (the default) may fire up to 5 % early.
    EXPECT_GE(sinceStart.elapsed(), 19000);
    EXPECT_LE(sinceStart.elapsed(), 30000);
    EXPECT_EQ(sandbox.calls().count(QLatin1String(kGpio19High)), 1);
    EXPECT_TRUE(controller.isRunning());
}

TEST(VideoSystem, LocalOutputThatEndsIsStartedAgainUntilTheCameraIsBackWithOneWarning)
{
    if (!HX4471_WITH_STANDINS)
        GTEST_SKIP() << "the GStreamer stand-ins are not built (HX4471_BUILD_SIM is off)";
    Sandbox sandbox;
    sandbox.writeFile(QStringLiteral("/rtp_receiver.py"), kReceiver);
    const QString camera = sandbox.root() + QStringLiteral("/camera");
    ControllerRun controller;
    ASSERT_TRUE(
        controller.startWithSetup(sandbox, QStringLiteral("python3 \"$ROOT/rtp_receiver.py\" \"$ROOT/rtp.txt\" &"),
            VideoTest::standInEnvironmentEntries() << QStringLiteral("HX4471_CAMERA_CONTROL=") + camera));
    const auto packets = [&] { return sandbox.readFile(QStringLiteral("/rtp.txt")).count('\n'); };
    ASSERT_TRUE(waitUntil([&] { return packets() >= 50; }, 20000)) << controller.output().right(2000).toStdString();

    // The camera is unplugged mid-stream: its stream ends, and every start fails while it stays away.
    const QString ended = QStringLiteral(",1,PAL Video ended without a stop request, starting it again every 5 s");
    const auto warnings = [&] { return sandbox.commandLog().filter(ended).size(); };
    QFile unplug(camera);
    ASSERT_TRUE(unplug.open(QIODevice::WriteOnly) && unplug.write("unplugged\n") > 0);
    unplug.close();
    ASSERT_TRUE(waitUntil([&] { return warnings() == 1; }, 10000))
        << sandbox.commandLog().join(QLatin1Char('\n')).toStdString();
    const int starts = controller.output().count(QStringLiteral("Started PAL Video\n"));
    ASSERT_TRUE(waitUntil(
        [&] { return controller.output().count(QStringLiteral("Started PAL Video\n")) >= starts + 2; }, 20000));
    EXPECT_TRUE(controller.output().contains(QStringLiteral("Got gstreamer event: error")));
    EXPECT_EQ(warnings(), 1);

    // Back: the next start shows it again, and a run that lasts ends the spell.
    ASSERT_TRUE(QFile::remove(camera));
    const int before = packets();
    EXPECT_TRUE(waitUntil([&] { return packets() >= before + 50; }, 20000))
        << controller.output().right(2000).toStdString();
    EXPECT_TRUE(waitUntil(
        [&] { return !sandbox.commandLog().filter(QStringLiteral(",4,PAL Video running again")).isEmpty(); }, 15000));
    EXPECT_EQ(warnings(), 1);
    EXPECT_TRUE(controller.isRunning());
}

TEST(VideoSystem, WithoutTheStandInsTheMissingEncoderIsReportedAndTheControllerCarriesOn)
{
    Sandbox sandbox;
    ControllerRun controller;
    ASSERT_TRUE(controller.start(sandbox));
    const QRegularExpression failure(QStringLiteral("^[0-9: -]+,2,PAL Video not started: .*omxh264enc"));
    ASSERT_TRUE(waitUntil([&] {
        const QStringList log = sandbox.commandLog();
        return std::any_of(log.begin(), log.end(), [&](const QString& line) { return failure.match(line).hasMatch(); });
    })) << sandbox.commandLog().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(controller.output().contains(QStringLiteral("Starting PAL Video\n")));
    EXPECT_FALSE(controller.output().contains(QStringLiteral("Started PAL Video")));
    // The loop goes on: the controller is still up a while later.
    EXPECT_FALSE(waitUntil([&] { return !controller.isRunning(); }, 2000));
}
