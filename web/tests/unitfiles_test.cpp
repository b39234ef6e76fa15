// What the page is shown of the unit's files: the state file as the controller's store writes it, the status
// log's rows, the command log's records (a record may span lines), and the support archive.
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/configkeys.h"
#include "platform/paths.h"
#include "platform/statekeys.h"
#include "platform/statuslog.h"
#include "platform/thresholds.h"
#include "platform/webkeywords.h"
#include "web/supportarchive.h"
#include "web/unitfiles.h"

namespace {

class UnitFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        QDir(m_root.path()).mkpath(QStringLiteral("home/pi/HX4471/bin"));
        QDir(m_root.path()).mkpath(QStringLiteral("var/www/html"));
        Paths::setRoot(m_root.path());
    }

    QString bin(const QString& name) const { return m_root.path() + QStringLiteral("/home/pi/HX4471/bin/") + name; }

    void write(const QString& name, const QByteArray& content) const
    {
        QFile file(bin(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QTemporaryDir m_root;
};

TEST_F(UnitFilesTest, StateHoldsEveryKeyAsTheStoreWroteItAndItsAge)
{
    const QDateTime now = QDateTime::currentDateTime();
    QJsonObject empty = QJsonDocument::fromJson(UnitFiles::stateJson(now)).object();
    EXPECT_TRUE(empty.value(QStringLiteral("state")).toObject().isEmpty());
    EXPECT_TRUE(empty.value(QStringLiteral("age_seconds")).isNull());
    {
        // Stored as the controller's store does: texts, integers, doubles, a 16-bit value.
        QSettings store(bin(QStringLiteral("HX4471.ini")), QSettings::IniFormat);
        store.setValue(QStringLiteral("Compute/SoftwareVersion"), QStringLiteral("V1.2.12"));
        store.setValue(QStringLiteral("Battery/Voltage"), static_cast<unsigned short>(7400));
        store.setValue(QStringLiteral("Temperature/CM3"), 25.34);
        store.setValue(QStringLiteral("Camera/Lamp"), -1);
        store.setValue(QStringLiteral("Sonde/Frequency"), QStringLiteral("33kHz, 512Hz"));
    }
    QFile::setPermissions(bin(QStringLiteral("HX4471.ini")), QFile::ReadOwner | QFile::WriteOwner);
    QFile state(bin(QStringLiteral("HX4471.ini")));
    state.open(QIODevice::ReadWrite);
    state.setFileTime(now.addSecs(-42), QFileDevice::FileModificationTime);
    state.close();

    const QJsonObject answer = QJsonDocument::fromJson(UnitFiles::stateJson(now)).object();
    const QJsonObject values = answer.value(QStringLiteral("state")).toObject();
    EXPECT_EQ(values.size(), 5);
    EXPECT_EQ(values.value(QStringLiteral("Compute/SoftwareVersion")).toString(), QStringLiteral("V1.2.12"));
    EXPECT_EQ(values.value(QStringLiteral("Battery/Voltage")).toString(), QStringLiteral("7400"));
    EXPECT_EQ(values.value(QStringLiteral("Temperature/CM3")).toString(), QStringLiteral("25.34"));
    EXPECT_EQ(values.value(QStringLiteral("Camera/Lamp")).toString(), QStringLiteral("-1"));
    EXPECT_EQ(values.value(QStringLiteral("Sonde/Frequency")).toString(), QStringLiteral("33kHz, 512Hz"));
    EXPECT_NEAR(answer.value(QStringLiteral("age_seconds")).toDouble(), 42.0, 1.0);
    // Read only: no lock file, nothing written beside the state file.
    EXPECT_EQ(QDir(bin(QString())).entryList(QDir::Files), QStringList { QStringLiteral("HX4471.ini") });
}

TEST_F(UnitFilesTest, StateReadRightAfterAStoreIsNeverLeftBehindByTheNext)
{
    // The controller's stores come in bursts, a few milliseconds apart, often of the same size: a read
    // between two of them must not keep the first for good.
    const QDateTime now = QDateTime::currentDateTime();
    auto voltage = [&] {
        return QJsonDocument::fromJson(UnitFiles::stateJson(now))
            .object()
            .value(QStringLiteral("state"))
            .toObject()
            .value(QStringLiteral("Battery/Voltage"))
            .toString();
    };
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        write(QStringLiteral("HX4471.ini"), "[Battery]\nVoltage=7" + QByteArray::number(100 + 2 * i) + "\n");
        voltage();
        write(QStringLiteral("HX4471.ini"), "[Battery]\nVoltage=7" + QByteArray::number(101 + 2 * i) + "\n");
        EXPECT_EQ(voltage(), QStringLiteral("7%1").arg(101 + 2 * i));
    }
}

TEST_F(UnitFilesTest, StatusLogRowsKeyedByTheHeaderAndSinceATime)
{
    const QByteArray header = "timestamp,battery voltage [mV],battery current [mA],internal temperature [Deg C],"
                              "cm3 temperature [Deg C],coiler value,led current [mA],interstage current [mA],"
                              "peribore led current [mA],sonde state,lamp value [%],encoder temperature [Deg C],"
                              "peribore status\n";
    const QByteArray rows = "17-12-2026 23:30:00,7400,850,48.3,25.34,120,26,129,0,1,45,25.34,0\n"
                            "18-12-2026 00:00:00,7390,840,48.1,25.3,130,26,129,0,0,-1,25,0\n"
                            "18-12-2026 00:30:00,7380,845,47.9,25.2,140,0,120,0,0,-1,-99.99,1\n";
    for (const bool withHeader : { true, false }) {
        SCOPED_TRACE(withHeader ? "with its header" : "created empty, so without a header");
        write(QStringLiteral("status_log.csv"), (withHeader ? header : QByteArray()) + rows);
        const QJsonArray all = QJsonDocument::fromJson(UnitFiles::statusLogJson(QDateTime())).array();
        ASSERT_EQ(all.size(), 3);
        const QJsonObject first = all.at(0).toObject();
        EXPECT_EQ(first.size(), 13);
        EXPECT_EQ(first.value(QStringLiteral("timestamp")).toString(), QStringLiteral("17-12-2026 23:30:00"));
        EXPECT_EQ(first.value(QStringLiteral("battery voltage [mV]")).toString(), QStringLiteral("7400"));
        EXPECT_EQ(all.at(2).toObject().value(QStringLiteral("encoder temperature [Deg C]")).toString(),
            QStringLiteral("-99.99"));
        // Since midnight: the clock's own day order, not the text's (17-12 sorts after 18-12... as text it
        // would not).
        const QJsonArray since = QJsonDocument::fromJson(
            UnitFiles::statusLogJson(UnitFiles::parseRequestTime(QStringLiteral("2026-12-18T00:00:00"))))
                                     .array();
        ASSERT_EQ(since.size(), 2);
        EXPECT_EQ(since.at(0).toObject().value(QStringLiteral("timestamp")).toString(),
            QStringLiteral("18-12-2026 00:00:00"));
    }
    EXPECT_EQ(UnitFiles::parseRequestTime(QStringLiteral("18-12-2026 00:30:00")),
        QDateTime(QDate(2026, 12, 18), QTime(0, 30)));
    EXPECT_EQ(UnitFiles::parseRequestTime(QStringLiteral("1800000000")), QDateTime::fromSecsSinceEpoch(1800000000));
    EXPECT_FALSE(UnitFiles::parseRequestTime(QStringLiteral("soon")).isValid());
}

TEST_F(UnitFilesTest, CommandLogRecordsSpanLinesAndTheLastAreTaken)
{
    EXPECT_EQ(UnitFiles::commandLogJson(10), QByteArray("[]"));
    write(QStringLiteral("commands_log.log"),
        "a line cut by a rotation\n"
        "18-12-2026 10:20:11,4,Starting  HX4471 - v 1 . 2 . 12\n"
        "18-12-2026 10:20:12,1,Battery Voltage Under Threshold ( 5321 )\n"
        "18-12-2026 10:20:13,2,a message\nwith a line end, and commas\n"
        "18-12-2026 10:20:14,7,an unknown type\n");
    const QJsonArray all = QJsonDocument::fromJson(UnitFiles::commandLogJson(10)).array();
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(all.at(0).toObject().value(QStringLiteral("level")).toString(), QStringLiteral("info"));
    EXPECT_EQ(all.at(1).toObject(),
        (QJsonObject { { QStringLiteral("time"), QStringLiteral("18-12-2026 10:20:12") },
            { QStringLiteral("level"), QStringLiteral("warning") },
            { QStringLiteral("message"), QStringLiteral("Battery Voltage Under Threshold ( 5321 )") } }));
    EXPECT_EQ(all.at(2).toObject().value(QStringLiteral("level")).toString(), QStringLiteral("critical"));
    EXPECT_EQ(all.at(2).toObject().value(QStringLiteral("message")).toString(),
        QStringLiteral("a message\nwith a line end, and commas"));
    EXPECT_EQ(all.at(3).toObject().value(QStringLiteral("level")).toString(), QStringLiteral("7"));
    const QJsonArray last = QJsonDocument::fromJson(UnitFiles::commandLogJson(2)).array();
    ASSERT_EQ(last.size(), 2);
    EXPECT_EQ(last.at(1).toObject().value(QStringLiteral("time")).toString(), QStringLiteral("18-12-2026 10:20:14"));
}

TEST_F(UnitFilesTest, SupportArchiveHoldsWhatCollectTakesOfTheFiles)
{
    write(QStringLiteral("HX4471.ini"), "[Battery]\nVoltage=7400\n");
    write(QStringLiteral("velmorConfig.ini"), "[Coiler]\nModel=x40\nwifi_password = hunter2\n");
    write(QStringLiteral("commands_log.log"), "18-12-2026 10:20:11,4,started\n");
    write(QStringLiteral("commands_log.log.1"), "17-12-2026 10:20:11,4,the week before\n");
    write(QStringLiteral("status_log.csv"), "timestamp\n");
    QDir(m_root.path()).mkpath(QStringLiteral("etc/default"));
    QFile settings(m_root.path() + QStringLiteral("/etc/default/hx4471"));
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    settings.write("HX4471_I2C_BUS=1\n");
    settings.close();
    const QDateTime now(QDate(2026, 12, 18), QTime(10, 30));
    const SupportArchive::Archive archive = SupportArchive::build(now, QStringLiteral("unit7"));
    EXPECT_EQ(archive.fileName, QStringLiteral("hx4471-collect-unit7-20261218-103000.tar.gz"));

    // Read back by the system's tar, as whoever receives the download would.
    QTemporaryDir out;
    QFile file(out.path() + QStringLiteral("/support.tar.gz"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(archive.data);
    file.close();
    QProcess tar;
    tar.start(QStringLiteral("tar"), { QStringLiteral("-xzf"), file.fileName(), QStringLiteral("-C"), out.path() });
    ASSERT_TRUE(tar.waitForFinished(10000));
    ASSERT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().constData();
    const QString folder = out.path() + QStringLiteral("/hx4471-collect-unit7-20261218-103000");
    auto content = [&](const QString& path) {
        QFile extracted(folder + path);
        return extracted.open(QIODevice::ReadOnly) ? extracted.readAll() : QByteArray("(missing)");
    };
    EXPECT_EQ(content(QStringLiteral("/home/pi/HX4471/bin/HX4471.ini")), QByteArray("[Battery]\nVoltage=7400\n"));
    EXPECT_EQ(content(QStringLiteral("/home/pi/HX4471/bin/velmorConfig.ini")),
        QByteArray("[Coiler]\nModel=x40\n[line removed by hx4471-web: it looked like a secret]\n"));
    EXPECT_EQ(content(QStringLiteral("/home/pi/HX4471/bin/commands_log.log.1")),
        QByteArray("17-12-2026 10:20:11,4,the week before\n"));
    EXPECT_EQ(content(QStringLiteral("/home/pi/HX4471/bin/status_log.csv")), QByteArray("timestamp\n"));
    EXPECT_EQ(content(QStringLiteral("/etc/default/hx4471")), QByteArray("HX4471_I2C_BUS=1\n"));
    const QByteArray manifest = content(QStringLiteral("/MANIFEST"));
    EXPECT_TRUE(manifest.contains("file     /home/pi/HX4471/bin/commands_log.log.1\n")) << manifest.constData();
    EXPECT_TRUE(manifest.contains("missing  /home/pi/HX4471/bin/mcu_log.log\n")) << manifest.constData();
    EXPECT_TRUE(manifest.contains("missing  /boot/config.txt (nor in /boot/firmware)\n")) << manifest.constData();
}

} // namespace

namespace {

// The page names the state file's keys in its script; a key renamed in the controller's table and not
// there would leave a value blank on the page without an error anywhere.
TEST(PageKeys, EveryStateKeyThePageReadsIsOneTheControllerWrites)
{
    const QStringList table = {
        QLatin1String(StateKeys::kSoftwareVersion),
        QLatin1String(StateKeys::kBatteryVoltage),
        QLatin1String(StateKeys::kBatteryCurrent),
        QLatin1String(StateKeys::kBatteryState),
        QLatin1String(StateKeys::kCameraType),
        QLatin1String(StateKeys::kCameraCoiler),
        QLatin1String(StateKeys::kCameraLamp),
        QLatin1String(StateKeys::kMcuVersion),
        QLatin1String(StateKeys::kTemperatureCM3),
        QLatin1String(StateKeys::kPeriboreDetected),
        QLatin1String(StateKeys::kCameraCoilerOffset),
        QLatin1String(StateKeys::kSondeEnabled),
        QLatin1String(StateKeys::kSondeFrequency),
        QLatin1String(StateKeys::kCommandsUnknown),
        QLatin1String(StateKeys::kTemperatureInternal),
        QLatin1String(StateKeys::kTemperatureBoost),
        QLatin1String(StateKeys::kTemperatureLed),
        QLatin1String(StateKeys::kVoltageInter),
        QLatin1String(StateKeys::kVoltageEncoder),
        QLatin1String(StateKeys::kVoltageCamera),
        QLatin1String(StateKeys::kVoltageSonde),
        QLatin1String(StateKeys::kCurrentLedOut),
        QLatin1String(StateKeys::kCurrentInter),
        QLatin1String(StateKeys::kCurrentLedPeribore),
    };
    // The configuration file's keys, which the service sends apart from the state.
    const QStringList config
        = { QStringLiteral("Coiler/EncoderScalar"), QStringLiteral("Coiler/Model"), QStringLiteral("Lamp/MaxCurrent") };
    QFile script(QStringLiteral(HX4471_WEB_PAGE_DIR "/app.js"));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(script.readAll());
    QRegularExpressionMatchIterator keys
        = QRegularExpression(QStringLiteral("'([A-Z][A-Za-z0-9]*/[A-Za-z0-9]+)'")).globalMatch(text);
    int found = 0;
    while (keys.hasNext()) {
        const QString key = keys.next().captured(1);
        ++found;
        EXPECT_TRUE(table.contains(key) || config.contains(key)) << qPrintable(key);
    }
    EXPECT_GE(found, 20);
}

// The page plots the status log's columns by the names of the header the controller writes: a column renamed
// on one side only would leave its curve empty.
TEST(UnitFilesPage, PlotsColumnsThatTheStatusLogHeaderNames)
{
    const QStringList header = QString::fromLatin1(StatusLog::kHeader).split(QLatin1Char(','));
    EXPECT_EQ(header.size(), StatusLog::kColumns);
    EXPECT_EQ(header.first(), QLatin1String(StatusLog::kTimeColumn));
    QFile script(QStringLiteral(HX4471_WEB_PAGE_DIR "/plot.js"));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    QRegularExpressionMatchIterator columns
        = QRegularExpression(QStringLiteral("column: '([^']+)'")).globalMatch(QString::fromUtf8(script.readAll()));
    int found = 0;
    while (columns.hasNext()) {
        const QString column = columns.next().captured(1);
        ++found;
        EXPECT_TRUE(header.contains(column)) << qPrintable(column);
    }
    EXPECT_GE(found, 4);
}

// Without a configuration file the page is shown what the controller takes then, and the controller's bands,
// which the page marks values by instead of numbers of its own.
TEST_F(UnitFilesTest, StateCarriesTheControllersDefaultsAndBands)
{
    const QJsonObject config = QJsonDocument::fromJson(UnitFiles::stateJson(QDateTime::currentDateTime()))
                                   .object()
                                   .value(QStringLiteral("config"))
                                   .toObject();
    EXPECT_EQ(config.value(QLatin1String(ConfigKeys::kEncoderScalar)).toString().toDouble(),
        ConfigKeys::kDefaultEncoderScalar);
    EXPECT_EQ(config.value(QLatin1String(ConfigKeys::kModel)).toString(), QLatin1String(ConfigKeys::kDefaultModel));
    EXPECT_EQ(config.value(QLatin1String(ConfigKeys::kMaxCurrent)).toString().toInt(), ConfigKeys::kDefaultMaxCurrent);
    const QJsonObject limits = config.value(QStringLiteral("limits")).toObject();
    const QJsonObject battery = limits.value(QLatin1String(StateKeys::kBatteryVoltage)).toObject();
    EXPECT_EQ(battery.value(QStringLiteral("under_below")).toDouble(), Thresholds::kBatteryVoltageMv.underBelow);
    EXPECT_EQ(battery.value(QStringLiteral("over_above")).toDouble(), Thresholds::kBatteryVoltageMv.overAbove);
    const QJsonObject cm3 = limits.value(QLatin1String(StateKeys::kTemperatureCM3)).toObject();
    EXPECT_DOUBLE_EQ(
        cm3.value(QStringLiteral("over_above")).toDouble(), Thresholds::kComputeTemperatureCentiC.overAbove / 100.0);

    QFile script(QStringLiteral(HX4471_WEB_PAGE_DIR "/app.js"));
    ASSERT_TRUE(script.open(QIODevice::ReadOnly));
    const QByteArray page = script.readAll();
    EXPECT_TRUE(page.contains("limits")) << "the page takes the bands from the service";
    for (const Thresholds::Band& band : { Thresholds::kBatteryVoltageMv, Thresholds::kBatteryCurrentMa })
        EXPECT_FALSE(page.contains(QByteArray::number(band.overAbove))) << band.overAbove;
}

// The page's buttons and forms send the controller's web keywords, and every keyword has its control: a
// keyword renamed on one side only would leave a button that the service refuses.
TEST(UnitFilesPage, SendsEveryWebKeywordAndNoOther)
{
    QByteArray page;
    for (const char* name : { "/index.html", "/app.js" }) {
        QFile file(QStringLiteral(HX4471_WEB_PAGE_DIR) + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        page += file.readAll();
    }
    QSet<QString> sent;
    QRegularExpressionMatchIterator commands
        = QRegularExpression(QStringLiteral("data-command=\"([A-Z]+)\"|send\\('([A-Z]+)'"))
              .globalMatch(QString::fromUtf8(page));
    while (commands.hasNext()) {
        const QRegularExpressionMatch match = commands.next();
        sent << (match.captured(1).isEmpty() ? match.captured(2) : match.captured(1));
    }
    QSet<QString> keywords;
    for (const WebKeywords::Keyword* keyword : WebKeywords::kAll)
        keywords << QLatin1String(keyword->word);
    EXPECT_EQ(sent, keywords);
}

// Both support archives of one root, the page's download and hx4471-collect's, by the list they share: the
// same files, each with the same lines, and the same lines left out.
class SupportArchives : public UnitFilesTest
{
protected:
    void put(const QString& unitPath, const QByteArray& content) const
    {
        const QString path = m_root.path() + unitPath;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << qPrintable(path);
        file.write(content);
    }

    // The archive's files by their unit paths, beside its MANIFEST and what commands it ran.
    static QMap<QString, QByteArray> extract(const QString& archive, const QString& into)
    {
        QDir().mkpath(into);
        QProcess tar;
        tar.start(QStringLiteral("tar"), { QStringLiteral("-xzf"), archive, QStringLiteral("-C"), into });
        EXPECT_TRUE(tar.waitForFinished(10000));
        EXPECT_EQ(tar.exitCode(), 0) << tar.readAllStandardError().constData();
        QMap<QString, QByteArray> files;
        const QStringList folders = QDir(into).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        EXPECT_EQ(folders.size(), 1);
        if (folders.size() != 1)
            return files;
        const QString folder = into + QLatin1Char('/') + folders.first();
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                files.insert(file.fileName().mid(folder.size()), file.readAll());
        }
        return files;
    }
};

TEST_F(SupportArchives, TheDownloadAndCollectTakeTheSameFilesAndLeaveOutTheSameLines)
{
    const QString bin = QStringLiteral("/home/pi/HX4471/bin/");
    put(bin + QStringLiteral("commands_log.log"), "18-12-2026 08:00:00,4,Starting  HX4471 - v 1 . 2 . 12\n");
    put(bin + QStringLiteral("commands_log.log.1"), "11-12-2026 08:00:00,4,an older week\n");
    put(bin + QStringLiteral("commands_log.log.2.gz"), "\x1f\x8b not really gzip, secret=kept as it is\n");
    put(bin + QStringLiteral("status_log.csv"), "timestamp,battery voltage [mV]\n18-12-2026 08:30:00,7400\n");
    put(bin + QStringLiteral("mcu_log.log"), "boot;lamp-on");
    put(bin + QStringLiteral("HX4471.ini"), "[Battery]\nVoltage=7400\n");
    put(bin + QStringLiteral("velmorConfig.ini"),
        "[Lamp]\nMaxCurrent=15\n[Service]\nPassword = hunter2\nwifi psk=\"site\"\nupload_token: abc\n");
    put(QStringLiteral("/etc/default/hx4471"), "HX4471_I2C_BUS=1\nUPLOAD_API_KEY=abc123key\nMy Secret Word\n");
    put(QStringLiteral("/boot/firmware/config.txt"), "enable_uart=1\n");
    put(QStringLiteral("/boot/cmdline.txt"), "console=tty1 rootwait\n");
    put(QStringLiteral("/etc/os-release"), "PRETTY_NAME=\"Raspbian GNU/Linux 11 (bullseye)\"\n");
    put(QStringLiteral("/etc/modules"), "i2c-dev\n-----BEGIN RSA PRIVATE KEY-----\nlookalike of a key\n");
    put(QStringLiteral("/etc/shadow"), "pi:shadowhash:19000:0:99999:7:::\n");

    QTemporaryDir out;
    const SupportArchive::Archive download = SupportArchive::build(QDateTime::currentDateTime(), QStringLiteral("u"));
    QFile file(out.path() + QStringLiteral("/download.tar.gz"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(download.data);
    file.close();
    QProcess collect;
    collect.start(QStringLiteral(HX4471_BIN_DIR "/hx4471-collect"),
        { QStringLiteral("--root"), m_root.path(), QStringLiteral("-o"),
            out.path() + QStringLiteral("/collect.tar.gz") });
    ASSERT_TRUE(collect.waitForFinished(60000));
    ASSERT_EQ(collect.exitCode(), 0) << collect.readAllStandardError().constData();

    QMap<QString, QByteArray> web = extract(file.fileName(), out.path() + QStringLiteral("/web"));
    QMap<QString, QByteArray> tool
        = extract(out.path() + QStringLiteral("/collect.tar.gz"), out.path() + QStringLiteral("/tool"));
    // What each took, and what each found missing, by its manifest.
    const auto taken = [](const QByteArray& manifest) {
        std::vector<std::string> lines;
        for (const QByteArray& line : manifest.split('\n')) {
            if (line.startsWith("file     ") || line.startsWith("missing  /"))
                lines.push_back(line.toStdString());
        }
        return lines;
    };
    const auto names = [](const QMap<QString, QByteArray>& files) {
        std::vector<std::string> list;
        for (const QString& name : files.keys())
            list.push_back(name.toStdString());
        return list;
    };
    EXPECT_EQ(taken(web.take(QStringLiteral("/MANIFEST"))), taken(tool.take(QStringLiteral("/MANIFEST"))));
    for (const QString& name : tool.keys()) {
        if (name.startsWith(QLatin1String("/commands/")))
            tool.remove(name);
    }
    EXPECT_EQ(names(web), names(tool));
    EXPECT_EQ(web.size(), 12);

    // Line by line: each tool's note in place of a line it left out; collect ends every line it filters.
    const auto lines = [](QByteArray content, const char* tool) {
        content.replace(QByteArray("[line removed by ") + tool + ": it looked like a secret]", "(left out)");
        std::vector<std::string> split;
        for (const QByteArray& line : content.split('\n'))
            split.push_back(line.toStdString());
        if (split.back().empty())
            split.pop_back();
        return split;
    };
    int leftOut = 0;
    for (const QString& name : web.keys()) {
        SCOPED_TRACE(qPrintable(name));
        const std::vector<std::string> fromWeb = lines(web.value(name), "hx4471-web");
        EXPECT_EQ(fromWeb, lines(tool.value(name), "hx4471-collect"));
        leftOut += int(std::count(fromWeb.begin(), fromWeb.end(), "(left out)"));
    }
    EXPECT_EQ(leftOut, 6) << "the password, psk, token, API key, secret and private key lines";
    EXPECT_TRUE(web.value(bin + QStringLiteral("commands_log.log.2.gz")).contains("secret=kept"));
}

} // namespace
