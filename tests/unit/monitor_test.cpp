#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "app/logging.h"
#include "platform/paths.h"
#include "support/sandboxfixture.h"
#include "telemetry/monitor.h"
#include "telemetry/settings.h"

namespace {
const QString kHeader = QStringLiteral(
    "timestamp,battery voltage [mV],battery current [mA],internal temperature [Deg C],cm3 temperature [Deg C],"
    "coiler value,led current [mA],interstage current [mA],peribore led current [mA],sonde state,"
    "lamp value [%],encoder temperature [Deg C],peribore status");
const QString kTimeFormat = QStringLiteral("dd-MM-yyyy HH:mm:ss");
} // namespace

// A unit with a state file prepared before the controller opens it.
class Monitor : public SandboxFixture
{
protected:
    void start(const QByteArray& stateFile = {})
    {
        if (!stateFile.isEmpty())
            sandbox.writeFile(QLatin1String(Paths::kStateFile), stateFile);
        store = std::make_unique<settings>(nullptr);
        health = std::make_unique<monitor>(nullptr, store.get());
    }
    // The timers' slots, driven directly.
    void invoke(const char* slot) { QMetaObject::invokeMethod(health.get(), slot, Qt::DirectConnection); }
    void writeRow(const QString& row)
    {
        QMetaObject::invokeMethod(health.get(), "monitor_write_file", Qt::DirectConnection, Q_ARG(QString, row));
    }
    QString statusLog() const { return QString::fromUtf8(sandbox.readFile(QLatin1String(Paths::kStatusLog))); }
    int callsOf(const QString& call) const { return static_cast<int>(sandbox.calls().count(call)); }
    QTimer* timerOf(int intervalMs) const
    {
        for (QTimer* timer : health->findChildren<QTimer*>())
            if (timer->interval() == intervalMs)
                return timer;
        return nullptr;
    }

    std::unique_ptr<settings> store;
    std::unique_ptr<monitor> health;
};

TEST_F(Monitor, ConstructionRotatesTheLogsAndOnlyStartsTheTimers)
{
    start();
    EXPECT_EQ(sandbox.calls(),
        QStringList { QStringLiteral("logrotate -v ") + sandbox.path(QLatin1String(Paths::kLogrotateConf)) });
    for (int interval : { 1800000, 5000, 10000 }) {
        QTimer* timer = timerOf(interval);
        ASSERT_NE(timer, nullptr) << interval;
        EXPECT_TRUE(timer->isActive()) << interval;
    }
    EXPECT_FALSE(QFile::exists(sandbox.path(QLatin1String(Paths::kStatusLog))));
}

TEST_F(Monitor, StatusRowFromTheStateFile)
{
    const struct
    {
        QByteArray stateFile;
        QString row;
    } cases[] = {
        // Every key absent: each default, the peribore status's "false" included, prints 0.
        { "", QStringLiteral("0,0,0,0,0,0,0,0,0,0,0,0") },
        { "[Battery]\nVoltage=12000\nCurrent=350\n[Temperature]\nInternal=48.3\nCM3=25.34\nBoost=2534\n"
          "[Camera]\nCoiler=57\nLamp=-1\n[Current]\nLedOut=26\nInter=129\nLedPeribore=3\n[Sonde]\nEnabled=1\n"
          "[Peribore]\nDetected=1\n",
            QStringLiteral("12000,350,48.3,25.34,57,26,129,3,1,-1,25.34,1") },
        // Text in integer keys prints 0; the temperature texts pass through unchanged.
        { "[Battery]\nVoltage=abc\nCurrent=12.5\n[Temperature]\nInternal=%1\nCM3=x\nBoost=-9999\n"
          "[Camera]\nCoiler=0\nLamp=lamp\n[Sonde]\nEnabled=true\n[Peribore]\nDetected=false\n",
            QStringLiteral("0,0,%1,x,0,0,0,0,0,0,-99.99,0") },
        { "[Temperature]\nInternal=\nBoost=2500\n[Current]\nLedOut=-4\n", QStringLiteral("0,0,,0,0,-4,0,0,0,0,25,0") },
        { "[Temperature]\nBoost=junk\n", QStringLiteral("0,0,0,0,0,0,0,0,0,0,0,0") },
    };
    for (const auto& c : cases) {
        Sandbox unit;
        unit.activate();
        if (!c.stateFile.isEmpty())
            unit.writeFile(QLatin1String(Paths::kStateFile), c.stateFile);
        settings caseStore(nullptr);
        monitor caseMonitor(nullptr, &caseStore);
        QMetaObject::invokeMethod(&caseMonitor, "monitor_timer_expired", Qt::DirectConnection);

        const QStringList lines
            = QString::fromUtf8(unit.readFile(QLatin1String(Paths::kStatusLog))).split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 3) << c.stateFile.toStdString();
        EXPECT_EQ(lines[0], kHeader);
        EXPECT_EQ(lines[1].mid(20), c.row) << c.stateFile.toStdString();
        EXPECT_EQ(lines[1].split(QLatin1Char(',')).size(), 13);
        EXPECT_EQ(lines[2], QString());
    }
}

TEST_F(Monitor, StatusRowFromValuesStoredByThisProcess)
{
    // The dispatcher and the sensor board store typed values in the same store the monitor reads.
    start();
    store->settingsSetValue(QStringLiteral("Battery/Voltage"), static_cast<unsigned short>(12600));
    store->settingsSetValue(QStringLiteral("Temperature/CM3"), 25.34);
    store->settingsSetValue(QStringLiteral("Temperature/Boost"), -9999);
    store->settingsSetValue(QStringLiteral("Camera/Coiler"), QStringLiteral("0"));
    store->settingsSetValue(QStringLiteral("Camera/Lamp"), -1);
    store->settingsSetValue(QStringLiteral("Peribore/Detected"), static_cast<unsigned short>(1));
    invoke("monitor_timer_expired");
    const QStringList lines = statusLog().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1].mid(20), QStringLiteral("12600,0,0,25.34,0,0,0,0,0,-1,-99.99,1"));
}

TEST_F(Monitor, RowsAreTimeStampedAndTheHeaderOpensOnlyANewFile)
{
    start();
    const QDateTime before = QDateTime::currentDateTime().addMSecs(-1000);
    writeRow(QStringLiteral("a"));
    writeRow(QStringLiteral("b"));
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList lines = statusLog().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 4) << statusLog().toStdString();
    EXPECT_EQ(lines[0], kHeader);
    const QRegularExpression row(QStringLiteral("^(\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d),([ab])$"));
    for (int i : { 1, 2 }) {
        const auto match = row.match(lines[i]);
        ASSERT_TRUE(match.hasMatch()) << lines[i].toStdString();
        const QDateTime stamp = QDateTime::fromString(match.captured(1), kTimeFormat);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ(match.captured(2), i == 1 ? QStringLiteral("a") : QStringLiteral("b"));
    }

    // A file that is already there, even an empty one, only grows by the row.
    for (const QByteArray& existing : { QByteArray(), QByteArray("earlier\n") }) {
        sandbox.writeFile(QLatin1String(Paths::kStatusLog), existing);
        writeRow(QStringLiteral("c"));
        const QString log = statusLog();
        EXPECT_TRUE(log.startsWith(QString::fromUtf8(existing))) << log.toStdString();
        EXPECT_FALSE(log.contains(QStringLiteral("timestamp"))) << log.toStdString();
        EXPECT_TRUE(log.endsWith(QStringLiteral(",c\n"))) << log.toStdString();
    }
}

TEST_F(Monitor, AStatusLogThatCannotBeOpenedLosesTheRowWithOneWarningPerSpell)
{
    start();
    const QString log = sandbox.path(QLatin1String(Paths::kStatusLog));
    QDir().mkpath(log);
    writeRow(QStringLiteral("lost"));
    writeRow(QStringLiteral("lost too"));
    EXPECT_EQ(sandbox.commandLog().filter(QStringLiteral(",1,Status log not written: ")).size(), 1)
        << sandbox.commandLog().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(QDir(log).removeRecursively());
    writeRow(QStringLiteral("kept"));
    EXPECT_EQ(sandbox.commandLog().filter(QStringLiteral(",4,Status log written again")).size(), 1);
    EXPECT_FALSE(sandbox.readFile(QLatin1String(Paths::kStatusLog)).contains("lost"));
}

TEST_F(Monitor, ProcessorTemperatureFromTheToolsOutput)
{
    start();
    const struct
    {
        QByteArray output;
        QString stored;
    } cases[] = {
        { "temp=48.3'C\n", QStringLiteral("48.3") },
        { "temp=51.0'C", QStringLiteral("51.0") },
        { "  temp= 47.2'C \r\n", QStringLiteral("47.2") },
        // Without "=" only the unit and the white space go.
        { " 48.3'C\n", QStringLiteral("48.3") },
        { "48.3\n", QStringLiteral("48.3") },
        // Only the first "=" ends the prefix; every "'C" goes.
        { "a=b=c'C'C", QStringLiteral("b=c") },
        { QByteArray("temp=48.3'C\0=99'C", 17), QStringLiteral("48.3") },
        { "", QString() },
    };
    for (const auto& c : cases) {
        sandbox.setState(QStringLiteral("cpu_temp"), c.output);
        invoke("monitor_check_temperature");
        EXPECT_EQ(sandbox.stateValue(QStringLiteral("Temperature/Internal")).toString(), c.stored)
            << '"' << c.output.toStdString() << '"';
    }
    EXPECT_EQ(callsOf(QStringLiteral("vcgencmd measure_temp")), static_cast<int>(std::size(cases)));

    // A missing tool stores an empty text.
    sandbox.setState(QStringLiteral("cpu_temp"), "temp=40.0'C\n");
    invoke("monitor_check_temperature");
    QFile::remove(sandbox.path(QLatin1String(Paths::kVcgencmd)));
    invoke("monitor_check_temperature");
    EXPECT_EQ(sandbox.stateValue(QStringLiteral("Temperature/Internal")).toString(), QString());
}

TEST_F(Monitor, TheFirstUsbFaultIsLoggedOnceAndEndsTheChecks)
{
    start();
    const QString check = QStringLiteral("HX4471_gpio_read.sh 26");
    for (const QByteArray& level : { QByteArray("0\n"), QByteArray("garbage\n"), QByteArray(""), QByteArray("11\n") }) {
        sandbox.setState(QStringLiteral("gpio/26"), level);
        invoke("monitor_usb_check");
    }
    EXPECT_EQ(callsOf(check), 4);
    EXPECT_TRUE(sandbox.commandLog().isEmpty()) << sandbox.commandLog().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(timerOf(5000)->isActive());

    sandbox.setState(QStringLiteral("gpio/26"), "1\n");
    invoke("monitor_usb_check");
    invoke("monitor_usb_check");

    const QStringList log = sandbox.commandLog();
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d,1,USB Fault Detected$"))
                    .match(log[0])
                    .hasMatch())
        << log[0].toStdString();
    EXPECT_FALSE(timerOf(5000)->isActive());
    EXPECT_EQ(callsOf(check), 5);
}
