#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSettings>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/version.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "telemetry/settings.h"

namespace {

// The lines the store logs, from whichever thread.
QMutex loggedMutex;
QStringList logged;

void keepLine(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    const QMutexLocker lock(&loggedMutex);
    logged << QString::number(static_cast<int>(type)) + QLatin1Char(',') + message;
}

QStringList loggedLines()
{
    const QMutexLocker lock(&loggedMutex);
    return logged;
}

} // namespace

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
    settings::waitUntilStored();
    const QDateTime first = QFileInfo(stateFile()).fileTime(QFileDevice::FileModificationTime);
    QThread::msleep(20);
    store.settingsSetValue(QStringLiteral("Camera/Coiler"), 5);
    settings::waitUntilStored();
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

// The file is written off the caller's thread: a reader polling it meanwhile sees whole files whose value
// only ever goes up, and the last value stored is in it once the store has written.
TEST_F(Settings, StoresWrittenMeanwhileAreWholeNeverOlderAndEndOnTheLatest)
{
    constexpr int kStores = 3000;
    settings store(nullptr);
    std::atomic<bool> storing { true };
    int lastSeen = -1;
    int reads = 0;
    QString fault;
    std::thread reader([&] {
        while (storing && fault.isEmpty()) {
            QFile file(stateFile());
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray text = file.readAll();
            ++reads;
            if (!text.contains("SoftwareVersion=V" HX4471_VERSION))
                fault = QStringLiteral("torn: ") + QString::fromLatin1(text);
            const int at = text.indexOf("Coiler=");
            if (at < 0)
                continue;
            const int value = text.mid(at + 7, text.indexOf('\n', at) - at - 7).toInt();
            if (value < lastSeen)
                fault = QStringLiteral("went back from %1 to %2").arg(lastSeen).arg(value);
            lastSeen = value;
        }
    });
    for (int i = 0; i <= kStores; ++i) {
        store.settingsSetValue(QStringLiteral("Camera/Coiler"), i);
        EXPECT_EQ(store.settingsGetValue(QStringLiteral("Camera/Coiler"), QString()).toInt(), i);
    }
    settings::waitUntilStored();
    storing = false;
    reader.join();
    EXPECT_TRUE(fault.isEmpty()) << fault.toStdString();
    EXPECT_GT(reads, 0);
    EXPECT_EQ(QSettings(stateFile(), QSettings::IniFormat).value(QStringLiteral("Camera/Coiler")).toInt(), kStores);
}

// A store that cannot be written keeps the file as it was and leaves nothing beside it; it is logged once
// however many stores fail, and once more when stores go through again.
TEST_F(Settings, AFailedStoreKeepsTheFileLogsOncePerSpellAndTheNextStoreTriesAgain)
{
    const QtMessageHandler previous = qInstallMessageHandler(keepLine);
    logged.clear();
    settings store(nullptr);
    store.settingsSetValue(QStringLiteral("Sonde/Frequency"), QStringLiteral("777"));
    settings::waitUntilStored();
    const QString folder = QFileInfo(stateFile()).path();
    const QByteArray kept = sandbox.readFile(QLatin1String(Paths::kStateFile));
    const auto besides = [&] {
        return QDir(folder).entryList(
            { QStringLiteral("HX4471.ini*") }, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    };

    // A read-only file system would do as well; a folder at the file's name fails the rename, as root too.
    ASSERT_TRUE(QFile::rename(stateFile(), stateFile() + QStringLiteral(".kept")));
    ASSERT_TRUE(QDir().mkpath(stateFile()));
    for (int i = 0; i < 5; ++i) {
        store.settingsSetValue(QStringLiteral("Camera/Coiler"), i);
        settings::waitUntilStored();
    }
    EXPECT_EQ(besides(), QStringList({ QStringLiteral("HX4471.ini"), QStringLiteral("HX4471.ini.kept") }));
    EXPECT_EQ(loggedLines().filter(QStringLiteral("State file not stored: rename: Is a directory")).size(), 1)
        << loggedLines().join(QLatin1Char('|')).toStdString();
    EXPECT_EQ(store.settingsGetValue(QStringLiteral("Camera/Coiler"), QString()).toInt(), 4);

    ASSERT_TRUE(QDir(stateFile()).removeRecursively());
    ASSERT_TRUE(QFile::rename(stateFile() + QStringLiteral(".kept"), stateFile()));
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kStateFile)), kept);
    store.settingsSetValue(QStringLiteral("Camera/Lamp"), 3);
    settings::waitUntilStored();
    const QByteArray now = sandbox.readFile(QLatin1String(Paths::kStateFile));
    EXPECT_TRUE(now.contains("Coiler=4\n") && now.contains("Lamp=3\n") && now.contains("Frequency=777\n"))
        << now.toStdString();
    EXPECT_EQ(loggedLines().filter(QStringLiteral("State file stored again")).size(), 1);
    EXPECT_EQ(loggedLines().filter(QStringLiteral("not stored")).size(), 1);
    EXPECT_EQ(besides(), QStringList { QStringLiteral("HX4471.ini") });
    qInstallMessageHandler(previous);
}

// What stores cut short by a power loss left beside the file goes at the start, unless a process holds it
// or it is no name of a store's making.
TEST_F(Settings, TemporaryFilesOfCutStoresGoAtTheStart)
{
    const QString folder = QFileInfo(stateFile()).path();
    for (const char* name : { "HX4471.ini.aB3xYz", "HX4471.ini.Q7r2Lm", "HX4471.ini.backup", "HX4471.ini.held42",
             "HX4471.ini.lock2", "other.ini.aB3xYz" })
        sandbox.writeFile(QStringLiteral("/home/pi/HX4471/bin/") + QLatin1String(name), "[Camera]\nCoiler=1\n");
    const int held = ::open(QFile::encodeName(folder + QStringLiteral("/HX4471.ini.held42")).constData(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    {
        settings store(nullptr);
    }
    ::close(held);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
        QStringList(
            { QStringLiteral("HX4471.ini"), QStringLiteral("HX4471.ini.backup"), QStringLiteral("HX4471.ini.held42"),
                QStringLiteral("HX4471.ini.lock2"), QStringLiteral("other.ini.aB3xYz") }));
}
