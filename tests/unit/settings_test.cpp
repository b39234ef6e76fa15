#include <QDateTime>
#include <QFileInfo>
#include <QThread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/version.h"
#include "support/sandbox.h"
#include "telemetry/settings.h"

class Settings : public ::testing::Test
{
protected:
    void SetUp() override { sandbox.activate(); }
    QString stateFile() const { return sandbox.path(QLatin1String(Paths::kStateFile)); }

    Sandbox sandbox{false};
};

TEST_F(Settings, FreshUnitGetsAStateFileWithTheSoftwareVersion)
{
    settings store(nullptr);
    const QByteArray content = sandbox.readFile(QLatin1String(Paths::kStateFile));
    EXPECT_TRUE(content.contains("[Compute]\nSoftwareVersion=V" HX4471_VERSION "\n")) << content.constData();
}

TEST_F(Settings, EveryTypedStoreIsInTheFileAtOnce)
{
    settings store(nullptr);
    store.settingsSetValue(QStringLiteral("Battery/Voltage"), static_cast<unsigned short>(65535));
    store.settingsSetValue(QStringLiteral("Camera/Lamp"), -1);
    store.settingsSetValue(QStringLiteral("Temperature/CM3"), 25.34);
    store.settingsSetValue(QStringLiteral("Sonde/Frequency"), QStringLiteral("33k"));

    const QByteArray content = sandbox.readFile(QLatin1String(Paths::kStateFile));
    EXPECT_TRUE(content.contains("Voltage=65535\n")) << content.constData();
    EXPECT_TRUE(content.contains("Lamp=-1\n"));
    EXPECT_TRUE(content.contains("CM3=25.34\n"));
    EXPECT_TRUE(content.contains("Frequency=33k\n"));
}

TEST_F(Settings, AbsentKeysGiveTheReadersDefault)
{
    settings store(nullptr);
    EXPECT_EQ(store.settingsGetValue(QStringLiteral("Sonde/Frequency"), QStringLiteral("512")).toString(),
              QStringLiteral("512"));
    EXPECT_EQ(store.settingsGetValue(QStringLiteral("Peribore/Detected"), QStringLiteral("false")).toInt(), 0);
}

TEST_F(Settings, StoreOfTheSameValueStillRewritesTheFile)
{
    settings store(nullptr);
    store.settingsSetValue(QStringLiteral("Camera/Coiler"), 5);
    const QDateTime first = QFileInfo(stateFile()).fileTime(QFileDevice::FileModificationTime);
    QThread::msleep(20);
    store.settingsSetValue(QStringLiteral("Camera/Coiler"), 5);
    EXPECT_GT(QFileInfo(stateFile()).fileTime(QFileDevice::FileModificationTime), first);
}

TEST_F(Settings, ValuesFromTheLastRunStay)
{
    sandbox.writeFile(QLatin1String(Paths::kStateFile), "[Camera]\nCoiler=0\n");
    settings store(nullptr);
    EXPECT_EQ(store.settingsGetValue(QStringLiteral("Camera/Coiler"), QStringLiteral("9")).toInt(), 0);
}
