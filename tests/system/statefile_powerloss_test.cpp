// Power lost while the state file is being stored: the store is killed at random moments, many times. The
// file must always parse and hold, for every key, the value it had or the one being stored, and the next
// start must not be held up by anything a kill left behind.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QThread>

#include <csignal>
#include <random>

#include "platform/statekeys.h"
#include "platform/version.h"
#include "support/controllerrun.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

constexpr int kKills = 100;
// A start that has not made its first store within this is held up (the store's own start takes well
// under a second; a lock left behind by a kill held it for about 30 s).
constexpr int kStartBoundMs = 5000;
constexpr int kLatestKillMs = 40;
// Every so many kills, one that falls after a whole round has been stored, however slow the disk is: the
// file must also be seen to move on, not only survive.
constexpr int kKillAfterARoundEvery = 5;

const QStringList kKeys = { QLatin1String(StateKeys::kBatteryVoltage), QLatin1String(StateKeys::kBatteryCurrent),
    QLatin1String(StateKeys::kCameraCoiler), QLatin1String(StateKeys::kCameraLamp),
    QLatin1String(StateKeys::kPeriboreDetected), QLatin1String(StateKeys::kCommandsUnknown) };

QString writerBinary()
{
    return QStringLiteral(HX4471_BINARY_DIR "/bin/hx4471-statewriter");
}

} // namespace

TEST(StateFilePowerLoss, EveryKillLeavesEachKeyOldOrNewAndTheNextStartGoesOn)
{
    Sandbox sandbox;
    const QString stateFile = sandbox.path(QStringLiteral("/home/pi/HX4471/bin/HX4471.ini"));
    std::mt19937 random(4471); // fixed: a failing run can be repeated
    std::uniform_int_distribution<int> killAfterMs(0, kLatestKillMs);

    QMap<QString, int> before;
    int heldUp = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        writer.start(writerBinary(), QStringList { sandbox.root() } + kKeys);
        ASSERT_TRUE(writer.waitForStarted()) << writerBinary().toStdString();
        if (!waitUntil([&] { return writer.canReadLine() || writer.state() != QProcess::Running; }, kStartBoundMs))
            ++heldUp;
        if (kill % kKillAfterARoundEvery == 0) {
            writer.readLine(); // "ready"
            ASSERT_TRUE(waitUntil([&] { return writer.canReadLine() || writer.state() != QProcess::Running; }, 60000))
                << "no round stored";
        }
        QThread::msleep(static_cast<unsigned long>(killAfterMs(random))); // the moment of the power loss
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        ASSERT_TRUE(writer.waitForFinished());

        QSettings file(stateFile, QSettings::IniFormat);
        ASSERT_EQ(file.status(), QSettings::NoError) << "kill " << kill;
        // Keys are stored in order, each a round ahead of or level with the next: old or new, nothing else.
        QMap<QString, int> now;
        for (const QString& key : kKeys) {
            bool number = false;
            now[key] = file.value(key, 0).toInt(&number);
            ASSERT_TRUE(number) << "kill " << kill << ": " << key.toStdString() << " = "
                                << file.value(key).toString().toStdString();
            ASSERT_GE(now[key], before.value(key)) << "kill " << kill << ": " << key.toStdString() << " went back";
        }
        for (int i = 1; i < kKeys.size(); ++i) {
            ASSERT_LE(now[kKeys[i]], now[kKeys[i - 1]]) << "kill " << kill;
            ASSERT_GE(now[kKeys[i]], now[kKeys[0]] - 1) << "kill " << kill;
        }
        before = now;
    }
    EXPECT_EQ(heldUp, 0) << "starts held up past " << kStartBoundMs << " ms";
    EXPECT_GT(before.value(kKeys.last()), 0) << "no store completed between the kills";

    // The worst a kill leaves: the lock made but not yet written. The controller itself starts on it and
    // makes its first store within its usual start-up.
    {
        QSettings file(stateFile, QSettings::IniFormat);
        file.remove(QLatin1String(StateKeys::kSoftwareVersion));
    }
    QFile lock(stateFile + QStringLiteral(".lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
    lock.close();
    ControllerRun controller;
    ASSERT_TRUE(controller.start(sandbox));
    EXPECT_TRUE(waitUntil(
        [&] {
            return sandbox.stateValue(QLatin1String(StateKeys::kSoftwareVersion)).toString()
                == QStringLiteral("V" HX4471_VERSION);
        },
        kStartBoundMs + 5000))
        << controller.output().toStdString();
    for (const QString& key : kKeys)
        EXPECT_EQ(sandbox.stateValue(key).toInt(), before.value(key)) << key.toStdString();
}
