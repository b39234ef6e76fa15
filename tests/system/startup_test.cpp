// The real controller on a fresh sandbox root, in its own network namespace.
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <signal.h>

#include "platform/version.h"
#include "support/controllerrun.h"
#include "support/sandbox.h"
#include "support/wait.h"

TEST(Startup, FreshUnitStartsAndKeepsRunning)
{
    Sandbox sandbox;
    ControllerRun controller;
    ASSERT_TRUE(controller.start(sandbox));

    ASSERT_TRUE(controller.waitForOutput(QStringLiteral("stop connection state: true")))
        << controller.errors().toStdString();
    ASSERT_TRUE(waitUntil([&] {
        return sandbox.calls().contains(QStringLiteral("HX4471_gstreamer.sh "))
            && sandbox.calls().contains(QStringLiteral("HX4471_usb_monitor.sh "));
    })) << sandbox.calls().join(QLatin1Char('\n')).toStdString();

    const QStringList log = sandbox.commandLog();
    ASSERT_FALSE(log.isEmpty());
    const QString banner = QStringLiteral(
        "Starting  HX4471 - v " HX4471_VERSION_MAJOR " . " HX4471_VERSION_MINOR " . " HX4471_VERSION_PATCH);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d,4,")
        + QRegularExpression::escape(banner) + QLatin1Char('$'))
                    .match(log.first())
                    .hasMatch())
        << log.first().toStdString();
    EXPECT_EQ(
        sandbox.stateValue(QStringLiteral("Compute/SoftwareVersion")).toString(), QStringLiteral("V" HX4471_VERSION));

    // No serial port in the root: the link reports it and the controller carries on past the app link's start.
    EXPECT_TRUE(waitUntil([&] {
        return sandbox.commandLog().filter(QStringLiteral(",2,MCU Serial Port Failed to Open...")).size() == 1;
    })) << sandbox.commandLog().join(QLatin1Char('\n')).toStdString();
    // The app link starts 2500 ms after start-up; two of its tethering ticks (each runs ifconfig) show the
    // controller well past it.
    EXPECT_TRUE(waitUntil(
        [&] { return sandbox.calls().filter(QRegularExpression(QStringLiteral("^ifconfig"))).size() >= 2; }, 10000))
        << sandbox.calls().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(controller.isRunning()) << controller.output().toStdString();
}

TEST(Startup, FatalSignalIsReportedAndEndsTheLoopWithCode3)
{
    Sandbox sandbox;
    ControllerRun controller;
    ASSERT_TRUE(controller.start(sandbox));
    ASSERT_TRUE(controller.waitForOutput(QStringLiteral("stop connection state: true")));

    controller.sendSignal(SIGSEGV);
    EXPECT_EQ(controller.waitForExit(), 3);
    EXPECT_TRUE(controller.output().contains(QStringLiteral("Signal Error 11\n")));
    // The back-trace frames, without the messages that reach standard error with a journal priority prefix
    // ("<4>...") around them.
    const QStringList errorLines = controller.errors()
                                       .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                                       .filter(QRegularExpression(QStringLiteral("^(?!<[0-7]>)")));
    const int at = errorLines.indexOf(QStringLiteral("Signal Error 11"));
    ASSERT_GE(at, 0) << controller.errors().toStdString();
    const int frames = errorLines.size() - at - 1;
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 10);
}
