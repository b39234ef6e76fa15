#include <QDateTime>
#include <QFileInfo>
#include <QSettings>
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

    Sandbox sandbox { false };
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

// Readers of the state file (and QSettings itself at the next start) must see the bytes QSettings would
// have written: the same stores through the settings class and through QSettings, from the same last run.
TEST_F(Settings, TheFileIsByteForByteWhatQSettingsWrites)
{
    const QString referencePath = sandbox.path(QStringLiteral("/home/pi/HX4471/bin/reference.ini"));
    const QByteArray lastRuns[] = {
        "",
        "[Zeta]\nb=1\na=2\n\n[Alpha]\nx=y\n[Zeta]\nlist=a, b\nquoted=\" a;b \"\n[General]\ntop=1\n"
        "[%General]\ng=2\n[Odd%20Group]\nk%C3=1\nsub\\key=3\n",
    };
    const QList<QPair<QString, QVariant>> stores = {
        { QStringLiteral("Battery/Voltage"), 65535 },
        { QStringLiteral("Camera/Lamp"), -1 },
        { QStringLiteral("Temperature/CM3"), 25.34 },
        { QStringLiteral("Camera/CoilerOffset"), 0.1 },
        { QStringLiteral("Coiler/EncoderScalar"), 1e20 },
        { QStringLiteral("Sonde/Frequency"), QStringLiteral("33k") },
        { QStringLiteral("MCU/Version"), QStringLiteral(" padded ") },
        { QStringLiteral("Commands/Unknown"),
            QStringLiteral("a,b;c=d \"q\" back\\slash\ttab\x01"
                           "0 \u00e9\u20ac") },
        { QStringLiteral("Commands/At"), QStringLiteral("@Variant(x)") },
        { QStringLiteral("Commands/Empty"), QString() },
        { QStringLiteral("Zeta/a"), 7 },
        { QStringLiteral("Top"), 1 },
        { QStringLiteral("General/top"), 2 },
        { QStringLiteral("Deep/er/key"), 3 },
    };
    for (const QByteArray& lastRun : lastRuns) {
        sandbox.writeFile(QLatin1String(Paths::kStateFile), lastRun);
        sandbox.writeFile(QStringLiteral("/home/pi/HX4471/bin/reference.ini"), lastRun);
        settings store(nullptr);
        QSettings reference(referencePath, QSettings::IniFormat);
        reference.setValue(QStringLiteral("Compute/SoftwareVersion"), QStringLiteral("V" HX4471_VERSION));
        for (const auto& [key, value] : stores) {
            switch (value.type()) {
            case QVariant::Int:
                store.settingsSetValue(key, value.toInt());
                break;
            case QVariant::Double:
                store.settingsSetValue(key, value.toDouble());
                break;
            default:
                store.settingsSetValue(key, value.toString());
            }
            reference.setValue(key, value);
            reference.sync();
            EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kStateFile)).toStdString(),
                sandbox.readFile(QStringLiteral("/home/pi/HX4471/bin/reference.ini")).toStdString())
                << "after " << key.toStdString() << " from \"" << lastRun.constData() << "\"";
        }
    }
}
