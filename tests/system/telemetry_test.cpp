// The real controller's telemetry on a sandbox root: the first sensor-board cycle, the processor
// temperature and the USB fault, as the state file, the command log and the stubs' calls show them.
#include <QDir>
#include <QFile>
#include <QVariant>

#include <gtest/gtest.h>

#include <signal.h>

#include "platform/paths.h"
#include "support/controllerrun.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {
// Whether any process still runs a stub of this root; a stub that outlives the controller would write into
// the root while it is being removed.
bool stubsRunning(const Sandbox& sandbox)
{
    const QByteArray root = sandbox.root().toLocal8Bit();
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList({ QStringLiteral("[0-9]*") }, QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(root))
            return true;
    }
    return false;
}
} // namespace

TEST(Telemetry, FirstSensorCycleTemperatureAndOneUsbFaultReachTheUnitsFiles)
{
    Sandbox sandbox;
    const struct
    {
        const char* reg;
        QByteArray output;
        const char* key;
        int value;
    } channels[] = {
        { "0x12", "0x80\n", "Temperature/Boost", 2500 },
        { "0x15", "0xc8\n", "Temperature/LED", 39 },
        { "0x11", "0xff\n", "Voltage/Inter", 42306 },
        { "0x1", "0xc8\n", "Voltage/Encoder", 21402 },
        { "0x13", "0x64\n", "Voltage/Camera", 10701 },
        { "0x14", "0x00\n", "Voltage/Sonde", 0 },
        { "0x7", "0x64\n", "Current/LedOut", 26 },
        { "0x10", "0x64\n", "Current/Inter", 129 },
        { "0x16", "0xff\n", "Current/LedPeribore", 66 },
    };
    for (const auto& c : channels)
        sandbox.setState(QStringLiteral("adc/") + QLatin1String(c.reg), c.output);
    sandbox.setState(QStringLiteral("gpio/26"), "1\n");

    ControllerRun controller;
    ASSERT_TRUE(controller.start(sandbox));

    // The first cycle comes 20 s after start-up; the last channel is stored last.
    ASSERT_TRUE(waitUntil([&] { return sandbox.stateValue(QStringLiteral("Current/LedPeribore")).isValid(); }, 40000))
        << sandbox.calls().join(QLatin1Char('\n')).toStdString() << controller.errors().toStdString();
    for (const auto& c : channels)
        EXPECT_EQ(sandbox.stateValue(QLatin1String(c.key)).toString(), QString::number(c.value)) << c.key;

    EXPECT_EQ(sandbox.stateValue(QStringLiteral("Temperature/Internal")).toString(), QStringLiteral("48.3"));

    // By now the USB check has had three more turns, had it not stopped at the first fault.
    const QStringList calls = sandbox.calls();
    EXPECT_EQ(calls.count(QStringLiteral("HX4471_gpio_read.sh 26")), 1) << calls.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(calls.count(QStringLiteral("logrotate -v ") + sandbox.path(QLatin1String(Paths::kLogrotateConf))), 1);
    EXPECT_EQ(sandbox.commandLog().filter(QStringLiteral(",1,USB Fault Detected")).size(), 1)
        << sandbox.commandLog().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(controller.isRunning());

    // The processor temperature is read at 20 s as well: let a tool that is still running end first.
    controller.sendSignal(SIGKILL);
    controller.waitForExit();
    EXPECT_TRUE(waitUntil([&] { return !stubsRunning(sandbox); }));
}
