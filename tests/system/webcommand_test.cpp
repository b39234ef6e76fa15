// A command of the unit's web page, carried out by the real controller in its own network namespace.
#include <QFile>
#include <QThread>
#include <QVariant>

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/paths.h"
#include "support/controllerrun.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "support/wait.h"

TEST(WebCommand, LampUpFromTheWebPageReachesTheMcuTheStateFileAndTheLampPower)
{
    Sandbox sandbox;
    Pty mcu; // plays the MCU: reads what the controller writes to ROOT/dev/serial0
    ASSERT_TRUE(mcu.isOpen());
    ASSERT_TRUE(mcu.linkAt(sandbox.path(QLatin1String(Paths::kSerialPort))));
    ControllerRun controller;
    ASSERT_TRUE(controller.start(sandbox));
    ASSERT_TRUE(controller.waitForOutput(QStringLiteral("stop connection state: true")))
        << controller.errors().toStdString();

    // The page has not written its file yet when the controller starts; its first command must count.
    const QString webFile = QLatin1String(Paths::kWebCommandFile);
    ASSERT_FALSE(QFile::exists(sandbox.path(webFile)));
    sandbox.writeFile(webFile, "LAMPUP\n");
    const auto lamp = [&] { return sandbox.stateValue(QStringLiteral("Camera/Lamp")).toInt(); };
    ASSERT_TRUE(mcu.waitForReceived("LAMP:SET 14\r\nLAMP:ON\r\n", 10000)) << mcu.received().toStdString();
    ASSERT_TRUE(waitUntil([&] { return lamp() == 15; }, 10000)) << sandbox.calls().join('\n').toStdString();
    EXPECT_TRUE(sandbox.calls().contains(QStringLiteral("HX4471_gpio_write.sh 21 0")));
    EXPECT_EQ(sandbox.state(QStringLiteral("gpio/21")).trimmed(), QByteArray("0"));

    // A page that replaces the file by a rename is still heard; one rewrite is one step. The second tap
    // comes later than the notifications of one rewrite would.
    QThread::msleep(100);
    const QString staging = sandbox.path(webFile + QStringLiteral(".new"));
    sandbox.writeFile(webFile + QStringLiteral(".new"), "LAMPUP\n");
    ASSERT_EQ(std::rename(staging.toLocal8Bit().constData(), sandbox.path(webFile).toLocal8Bit().constData()), 0);
    ASSERT_TRUE(waitUntil([&] { return lamp() == 30; }, 10000));
    EXPECT_FALSE(waitUntil([&] { return lamp() != 30; }, 300));
    EXPECT_EQ(mcu.received().count("LAMP:SET 27\r\nLAMP:ON\r\n"), 1);

    sandbox.writeFile(webFile, "LAMPOFF\n");
    ASSERT_TRUE(waitUntil([&] { return lamp() == -1; }, 10000));
    EXPECT_TRUE(mcu.waitForReceived("LAMP:OFF\r\n"));
    EXPECT_EQ(sandbox.state(QStringLiteral("gpio/21")).trimmed(), QByteArray("1"));
    EXPECT_TRUE(controller.isRunning());
}
