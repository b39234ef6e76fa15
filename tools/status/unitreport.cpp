#include "tools/status/unitreport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>

#include <optional>
#include <sys/stat.h>

#include "platform/configrules.h"
#include "platform/paths.h"
#include "platform/statekeys.h"

namespace UnitReport {

namespace {

// Qt message type numbers as the command log writes them.
constexpr int kLogWarning = 1;
constexpr int kLogCritical = 2;

// The app listens on this port of the phone; the controller is the client.
constexpr quint16 kAppPort = 8082;

// The controller's warning limits for the scaled battery voltage, in mV: it warns below 5500 and above 8600.
constexpr int kBatteryLowMv = 5500;
constexpr int kBatteryHighMv = 8600;
// The sensor board's reading of a thermistor that gave no value, in hundredths of a degree.
constexpr int kNoTemperature = -9999;
// The configuration file's metres of cable per coiler count (its default and limits: platform/configrules.h).
constexpr char kEncoderScalarKey[] = "Coiler/EncoderScalar";

// A live MCU link rewrites the state file several times a second (the cable counter alone every 300 ms);
// without it only the board's own timers do: the processor temperature every 10 s and, at every second of
// those, the sensor board's nine stores, one script run each, well under a second together on a CM3. So
// the link counts as alive when the rewrites go on at least this often over at least this long.
constexpr int kAliveRewrites = 4;
constexpr int kAliveSpreadMs = 900;
constexpr int kAliveGapMs = 500;
constexpr int kWatchStepMs = 40;
// Longer than this without any store and the controller's own 10 s temperature timer has not run either.
constexpr double kControllerQuietS = 30;

const QRegularExpression kBanner(QStringLiteral("^Starting\\s+HX4471\\b"));
const QRegularExpression kTethering(QStringLiteral("^Mobile Tethering state changed to\\s+(true|false)"));
const QRegularExpression kStreamStart(
    QStringLiteral("^Starting video stream with IP\\s+\"?([^\"\\s]*)\"?\\s+and port\\s+\"?([^\"\\s]*)\"?"));

QJsonValue orNull(const std::optional<double>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue orNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

std::optional<double> number(const QSettings& store, const char* key)
{
    const QVariant value = store.value(QLatin1String(key));
    if (!value.isValid())
        return std::nullopt;
    bool ok = false;
    const double result = value.toString().trimmed().toDouble(&ok);
    return ok ? std::optional<double>(result) : std::nullopt;
}

QString text(const QSettings& store, const char* key)
{
    return store.value(QLatin1String(key)).toString();
}

// A sensor-board temperature in hundredths of a degree, as degrees; none for a missing reading.
std::optional<double> hundredths(const QSettings& store, const char* key)
{
    const std::optional<double> raw = number(store, key);
    if (!raw || *raw == kNoTemperature)
        return std::nullopt;
    return *raw / 100.0;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file's identity and modification time: a rewrite by the controller replaces both or the time.
struct FileStamp
{
    bool exists = false;
    qint64 modifiedNs = 0;
    quint64 inode = 0;
    bool operator!=(const FileStamp& other) const
    {
        return exists != other.exists || modifiedNs != other.modifiedNs || inode != other.inode;
    }
};

FileStamp stampOf(const QString& path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    return { true, qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, quint64(info.st_ino) };
}

double ageSeconds(const FileStamp& stamp)
{
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // Tenths of a second: the watch itself takes up to about a second.
    return qRound(qMax(0.0, now - stamp.modifiedNs / 1e9) * 10) / 10.0;
}

QString serviceState()
{
    // A unit under another root is a sandbox, which has no service of its own; without systemd there is
    // nobody to ask.
    if (!Paths::root().isEmpty() || !QFileInfo(QStringLiteral("/run/systemd/system")).isDir()
        || QStandardPaths::findExecutable(QStringLiteral("systemctl")).isEmpty())
        return QStringLiteral("unknown");
    QProcess systemctl;
    systemctl.start(QStringLiteral("systemctl"), { QStringLiteral("is-active"), QStringLiteral("hx4471") });
    if (!systemctl.waitForFinished(5000)) {
        systemctl.kill();
        systemctl.waitForFinished(1000);
        return QStringLiteral("unknown");
    }
    const QString state = QString::fromLocal8Bit(systemctl.readAllStandardOutput()).trimmed();
    return state.isEmpty() ? QStringLiteral("unknown") : state;
}

// Whether a controller runs on this root: it holds its instance lock for its life, with its process id in
// it, and removes the file when it ends. Only read here: taking the lock, even for a moment, would turn a
// controller away that starts at that moment.
QJsonObject controllerProcess()
{
    QJsonObject process;
    QFile lock(Paths::resolve(QLatin1String(Paths::kInstanceLock)));
    if (!lock.open(QIODevice::ReadOnly)) {
        process[QStringLiteral("running")] = lock.exists() ? QJsonValue(QJsonValue::Null) : QJsonValue(false);
        process[QStringLiteral("pid")] = QJsonValue::Null;
        return process;
    }
    const QByteArray content = lock.read(64);
    bool ok = false;
    const qint64 pid = content.left(content.indexOf('\n')).trimmed().toLongLong(&ok);
    process[QStringLiteral("pid")] = ok && pid > 0 ? QJsonValue(pid) : QJsonValue::Null;
    // The holder is a controller when its name says so (the kernel keeps the first 15 characters); a pid
    // that is not seen here is another PID namespace's or one that died without removing its lock.
    QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
    const bool running = ok && pid > 0 && name.open(QIODevice::ReadOnly) && name.readAll().startsWith("hx4471");
    process[QStringLiteral("running")] = running ? QJsonValue(true) : QJsonValue(QJsonValue::Null);
    return process;
}

QJsonObject mcuLink(const QString& stateFile, int watchMs)
{
    QJsonObject link;
    const FileStamp mcuLog = stampOf(Paths::resolve(QLatin1String(Paths::kMcuLog)));
    link[QStringLiteral("mcu_log_age_s")] = mcuLog.exists ? QJsonValue(ageSeconds(mcuLog)) : QJsonValue::Null;
    FileStamp last = stampOf(stateFile);
    if (!last.exists) {
        link[QStringLiteral("alive")] = false;
        link[QStringLiteral("state_file_age_s")] = QJsonValue::Null;
        return link;
    }
    QElapsedTimer clock;
    clock.start();
    QList<qint64> rewrites;
    bool alive = false;
    while (clock.elapsed() < watchMs && !alive) {
        QThread::msleep(kWatchStepMs);
        const FileStamp now = stampOf(stateFile);
        if (now != last) {
            rewrites.append(clock.elapsed());
            last = now;
        }
        // A pause longer than the poll cycle's gaps starts the count again.
        if (rewrites.size() >= 2 && rewrites.last() - rewrites[rewrites.size() - 2] > kAliveGapMs)
            rewrites = { rewrites.last() };
        alive = rewrites.size() >= kAliveRewrites && rewrites.last() - rewrites.first() >= kAliveSpreadMs;
    }
    link[QStringLiteral("alive")] = alive;
    link[QStringLiteral("state_file_age_s")] = last.exists ? QJsonValue(ageSeconds(last)) : QJsonValue::Null;
    return link;
}

QString levelName(int level)
{
    switch (level) {
    case kLogWarning:
        return QStringLiteral("warning");
    case kLogCritical:
        return QStringLiteral("critical");
    default:
        return QStringLiteral("info");
    }
}

// Tethering, the network stream and the local output as the controller last logged them since its last
// start (it starts untethered with the local output on and logs each change).
void fromCommandLog(const QList<LogEntry>& log, int warnings, QJsonObject& report)
{
    int start = -1;
    for (int i = log.size() - 1; i >= 0 && start < 0; --i) {
        if (log[i].message.startsWith(QLatin1String("Starting")) && kBanner.match(log[i].message).hasMatch())
            start = i;
    }
    QJsonObject controller = report.value(QStringLiteral("controller")).toObject();
    controller[QStringLiteral("last_start")] = start >= 0 ? QJsonValue(log[start].stamp) : QJsonValue::Null;
    report[QStringLiteral("controller")] = controller;

    QJsonObject tethering;
    QJsonObject video;
    if (start >= 0) {
        bool tethered = false;
        QString localOutput = QStringLiteral("on");
        QString streamAddress;
        QString streamPort;
        bool streaming = false;
        for (int i = start + 1; i < log.size(); ++i) {
            const QString& message = log[i].message;
            // A plain prefix first: the log holds many thousand lines of other kinds.
            QRegularExpressionMatch match;
            if (message.startsWith(QLatin1String("Mobile Tethering"))
                && (match = kTethering.match(message)).hasMatch()) {
                tethered = match.captured(1) == QLatin1String("true");
            } else if (message.startsWith(QLatin1String("Starting video stream"))
                && (match = kStreamStart.match(message)).hasMatch()) {
                streaming = true;
                streamAddress = match.captured(1);
                streamPort = match.captured(2);
            } else if (message.startsWith(QLatin1String("Stopping video stream"))) {
                streaming = false;
            } else if (message.startsWith(QLatin1String("PAL Output Stopped"))) {
                localOutput = QStringLiteral("off");
            } else if (message.startsWith(QLatin1String("PAL Output Started"))) {
                localOutput = QStringLiteral("on");
            } else if (message.startsWith(QLatin1String("PAL Video not started"))) {
                localOutput = QStringLiteral("failed");
            }
        }
        tethering[QStringLiteral("tethered")] = tethered;
        video[QStringLiteral("local_output")] = localOutput;
        video[QStringLiteral("network_stream")] = streaming;
        video[QStringLiteral("stream_address")] = streaming ? orNull(streamAddress) : QJsonValue::Null;
        video[QStringLiteral("stream_port")] = streaming ? orNull(streamPort) : QJsonValue::Null;
    } else {
        tethering[QStringLiteral("tethered")] = QJsonValue::Null;
        video[QStringLiteral("local_output")] = QJsonValue::Null;
        video[QStringLiteral("network_stream")] = QJsonValue::Null;
        video[QStringLiteral("stream_address")] = QJsonValue::Null;
        video[QStringLiteral("stream_port")] = QJsonValue::Null;
    }
    report[QStringLiteral("tethering")] = tethering;
    report[QStringLiteral("video")] = video;

    QJsonArray last;
    QList<LogEntry> found;
    for (int i = log.size() - 1; i >= 0 && found.size() < warnings; --i) {
        if (log[i].level == kLogWarning || log[i].level == kLogCritical)
            found.prepend(log[i]);
    }
    for (const LogEntry& entry : found) {
        last.append(QJsonObject { { QStringLiteral("time"), entry.stamp },
            { QStringLiteral("level"), levelName(entry.level) }, { QStringLiteral("message"), entry.message } });
    }
    report[QStringLiteral("warnings")] = last;
}

QString fmt(const QJsonValue& value, int decimals = -1, const QString& unit = QString())
{
    if (value.isNull() || value.isUndefined())
        return QStringLiteral("-");
    if (value.isBool())
        return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    if (value.isString())
        return value.toString() + unit;
    const QString number
        = decimals < 0 ? QString::number(value.toDouble(), 'g', 6) : QString::number(value.toDouble(), 'f', decimals);
    return number + unit;
}

QString age(const QJsonValue& seconds)
{
    if (seconds.isNull() || seconds.isUndefined())
        return QStringLiteral("-");
    const double s = seconds.toDouble();
    if (s < 120)
        return QString::number(s, 'f', 1) + QStringLiteral(" s");
    if (s < 7200)
        return QString::number(qRound(s / 60)) + QStringLiteral(" min");
    return QString::number(s / 3600, 'f', 1) + QStringLiteral(" h");
}

} // namespace

QList<LogEntry> parseCommandLog(const QByteArray& content)
{
    // The log grows to megabytes before it is rotated, so lines are told apart by their fixed-width stamp
    // alone; only the messages become text.
    const auto startsEntry = [](const QByteArray& line, int* levelEnd) {
        constexpr char kStampForm[] = "00-00-0000 00:00:00,";
        constexpr int kStampLength = sizeof(kStampForm) - 1;
        if (line.size() < kStampLength + 2)
            return false;
        for (int i = 0; i < kStampLength; ++i) {
            const bool digit = line[i] >= '0' && line[i] <= '9';
            if (kStampForm[i] == '0' ? !digit : line[i] != kStampForm[i])
                return false;
        }
        int i = kStampLength;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9')
            ++i;
        if (i == kStampLength || i >= line.size() || line[i] != ',')
            return false;
        *levelEnd = i;
        return true;
    };
    QList<LogEntry> entries;
    const QList<QByteArray> lines = content.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // The last piece after the final line end is empty, not a continuation.
        if (i == lines.size() - 1 && lines[i].isEmpty())
            break;
        const QByteArray& line = lines[i];
        int levelEnd = 0;
        if (startsEntry(line, &levelEnd)) {
            constexpr int kStampWidth = 19;
            entries.append({ QString::fromLatin1(line.left(kStampWidth)),
                line.mid(kStampWidth + 1, levelEnd - kStampWidth - 1).toInt(),
                QString::fromUtf8(line.mid(levelEnd + 1)) });
        } else if (!entries.isEmpty()) {
            entries.last().message += QLatin1Char('\n') + QString::fromUtf8(line);
        }
    }
    return entries;
}

QString defaultGateway(const QByteArray& routeTable)
{
    for (const QByteArray& line : routeTable.split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < 8 || fields[1] != "00000000" || fields[7].trimmed() != "00000000")
            continue;
        bool ok = false;
        const quint32 gateway = fields[2].toUInt(&ok, 16);
        if (!ok || fields[2].size() != 8)
            return QString();
        // The kernel writes the address in the host's byte order, little-endian on the unit and a PC.
        return QStringLiteral("%1.%2.%3.%4")
            .arg(gateway & 0xff)
            .arg((gateway >> 8) & 0xff)
            .arg((gateway >> 16) & 0xff)
            .arg(gateway >> 24);
    }
    return QString();
}

bool hasEstablished(const QByteArray& tcpTable, const QString& address, quint16 port)
{
    const QStringList octets = address.split(QLatin1Char('.'));
    if (octets.size() != 4)
        return false;
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | (octets[i].toUInt() & 0xff);
    const QByteArray wanted = QByteArray::number(value, 16).rightJustified(8, '0').toUpper() + ':'
        + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
    constexpr char kEstablished[] = "01";
    for (const QByteArray& line : tcpTable.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[2].toUpper() == wanted && fields[3] == kEstablished)
            return true;
    }
    return false;
}

QJsonObject gather(const Options& options)
{
    QJsonObject report;
    report[QStringLiteral("root")] = Paths::root().isEmpty() ? QStringLiteral("/") : Paths::root();
    report[QStringLiteral("time")] = QDateTime::currentDateTime().toString(Qt::ISODate);
    report[QStringLiteral("service")] = serviceState();

    const QString stateFile = Paths::resolve(QLatin1String(Paths::kStateFile));
    report[QStringLiteral("state_file")] = stateFile;
    report[QStringLiteral("state_file_present")] = QFileInfo::exists(stateFile);
    const QSettings state(stateFile, QSettings::IniFormat);
    const QSettings config(Paths::resolve(QLatin1String(Paths::kConfigFile)), QSettings::IniFormat);

    QJsonObject controller = controllerProcess();
    controller[QStringLiteral("software_version")] = orNull(text(state, StateKeys::kSoftwareVersion));
    report[QStringLiteral("controller")] = controller;
    QJsonObject mcu = mcuLink(stateFile, options.mcuWatchMs);
    mcu[QStringLiteral("firmware_version")] = orNull(text(state, StateKeys::kMcuVersion));
    report[QStringLiteral("mcu_link")] = mcu;

    const std::optional<double> voltage = number(state, StateKeys::kBatteryVoltage);
    QJsonValue band = QJsonValue::Null;
    if (voltage)
        band = *voltage < kBatteryLowMv ? QStringLiteral("low")
            : *voltage > kBatteryHighMv ? QStringLiteral("high")
                                        : QStringLiteral("normal");
    report[QStringLiteral("battery")] = QJsonObject { { QStringLiteral("voltage_mv"), orNull(voltage) },
        { QStringLiteral("current_ma"), orNull(number(state, StateKeys::kBatteryCurrent)) },
        { QStringLiteral("state"), orNull(number(state, StateKeys::kBatteryState)) },
        { QStringLiteral("band"), band } };

    // The lamp level is in percent; the controller writes -1 once it has switched the lamp off.
    const std::optional<double> lamp = number(state, StateKeys::kCameraLamp);
    report[QStringLiteral("lamp")] = QJsonObject { { QStringLiteral("level_percent"), orNull(lamp) },
        { QStringLiteral("on"), lamp ? QJsonValue(*lamp > 0) : QJsonValue::Null } };

    const std::optional<double> sonde = number(state, StateKeys::kSondeEnabled);
    const QString frequency = text(state, StateKeys::kSondeFrequency);
    report[QStringLiteral("sonde")]
        = QJsonObject { { QStringLiteral("on"), sonde ? QJsonValue(*sonde == 1) : QJsonValue::Null },
              { QStringLiteral("frequency"), frequency.isEmpty() ? QStringLiteral("512") : frequency } };

    // The controller writes the probe's flag only when it changes, so a unit that never saw it has no key.
    const std::optional<double> probe = number(state, StateKeys::kPeriboreDetected);
    report[QStringLiteral("probe")] = QJsonObject { { QStringLiteral("present"),
        probe                              ? QJsonValue(*probe == 1)
            : QFileInfo::exists(stateFile) ? QJsonValue(false)
                                           : QJsonValue::Null } };

    // The cable length as the app is told it: offset plus count times the metres per count.
    const std::optional<double> count = number(state, StateKeys::kCameraCoiler);
    const double offset = number(state, StateKeys::kCameraCoilerOffset).value_or(0.0);
    // The scale the controller uses: its default in place of one that is no sensible number.
    const std::optional<double> configured = number(config, kEncoderScalarKey);
    const double scale = configured && ConfigRules::isSensibleEncoderScale(*configured)
        ? *configured
        : ConfigRules::kDefaultEncoderScale;
    report[QStringLiteral("coiler")] = QJsonObject {
        { QStringLiteral("distance_m"), count ? QJsonValue(offset + *count * scale) : QJsonValue::Null },
        { QStringLiteral("count"), orNull(count) }, { QStringLiteral("offset_m"), offset },
        { QStringLiteral("metres_per_count"), scale }
    };

    report[QStringLiteral("temperatures_c")]
        = QJsonObject { { QStringLiteral("cm3"), orNull(number(state, StateKeys::kTemperatureCM3)) },
              { QStringLiteral("processor"), orNull(number(state, StateKeys::kTemperatureInternal)) },
              { QStringLiteral("boost"), orNull(hundredths(state, StateKeys::kTemperatureBoost)) },
              { QStringLiteral("led"), orNull(hundredths(state, StateKeys::kTemperatureLed)) } };
    report[QStringLiteral("supplies_mv")]
        = QJsonObject { { QStringLiteral("interstage"), orNull(number(state, StateKeys::kVoltageInter)) },
              { QStringLiteral("encoder"), orNull(number(state, StateKeys::kVoltageEncoder)) },
              { QStringLiteral("camera"), orNull(number(state, StateKeys::kVoltageCamera)) },
              { QStringLiteral("sonde"), orNull(number(state, StateKeys::kVoltageSonde)) } };
    report[QStringLiteral("currents_ma")]
        = QJsonObject { { QStringLiteral("led"), orNull(number(state, StateKeys::kCurrentLedOut)) },
              { QStringLiteral("interstage"), orNull(number(state, StateKeys::kCurrentInter)) },
              { QStringLiteral("probe_led"), orNull(number(state, StateKeys::kCurrentLedPeribore)) } };

    fromCommandLog(
        parseCommandLog(readAll(Paths::resolve(QLatin1String(Paths::kCommandLog)))), options.warnings, report);

    // The network as the unit sees it: the phone is the default gateway, the app connection a TCP
    // connection to its port 8082 (the kernel's table sits next to the routing table).
    const QString routeTable = Paths::resolve(QLatin1String(Paths::kRouteTable));
    const QString gateway = defaultGateway(readAll(routeTable));
    QJsonObject tethering = report.value(QStringLiteral("tethering")).toObject();
    tethering[QStringLiteral("phone")] = orNull(gateway);
    report[QStringLiteral("tethering")] = tethering;
    const QString tcpTable = QFileInfo(routeTable).path() + QStringLiteral("/tcp");
    QJsonValue connected = QJsonValue::Null;
    if (QFileInfo::exists(tcpTable))
        connected = !gateway.isEmpty() && hasEstablished(readAll(tcpTable), gateway, kAppPort);
    report[QStringLiteral("app")] = QJsonObject { { QStringLiteral("connected"), connected },
        { QStringLiteral("peer"),
            connected.toBool() ? QJsonValue(gateway + QLatin1Char(':') + QString::number(kAppPort))
                               : QJsonValue::Null } };
    return report;
}

QStringList format(const QJsonObject& report)
{
    const auto section = [&](const char* name) { return report.value(QLatin1String(name)).toObject(); };
    const auto line
        = [](const QString& label, const QString& text) { return label.leftJustified(11) + QLatin1Char(' ') + text; };
    QStringList lines;
    lines << QStringLiteral("HX4471 unit at %1, %2")
                 .arg(report.value(QStringLiteral("root")).toString(), report.value(QStringLiteral("time")).toString());
    if (!report.value(QStringLiteral("state_file_present")).toBool())
        lines << QStringLiteral("no state file at %1: the controller has not run here")
                     .arg(report.value(QStringLiteral("state_file")).toString());

    const QJsonObject controller = section("controller");
    lines << line(QStringLiteral("Service"), report.value(QStringLiteral("service")).toString());
    const QJsonValue running = controller.value(QStringLiteral("running"));
    const QJsonValue pid = controller.value(QStringLiteral("pid"));
    QString process;
    if (running.toBool())
        process = QStringLiteral("running (pid %1)").arg(fmt(pid, 0));
    else if (running.isNull())
        process = pid.isNull() ? QStringLiteral("lock unreadable")
                               : QStringLiteral("lock names pid %1, not seen here").arg(fmt(pid, 0));
    else
        process = QStringLiteral("not running");
    lines << line(QStringLiteral("Controller"),
        QStringLiteral("%1, software %2, last started %3")
            .arg(process, fmt(controller.value(QStringLiteral("software_version"))),
                fmt(controller.value(QStringLiteral("last_start")))));

    const QJsonObject mcu = section("mcu_link");
    QString link;
    if (mcu.value(QStringLiteral("state_file_age_s")).isNull())
        link = QStringLiteral("no reports (no state file)");
    else if (mcu.value(QStringLiteral("alive")).toBool())
        link = QStringLiteral("alive (last report %1 ago)").arg(age(mcu.value(QStringLiteral("state_file_age_s"))));
    else
        link = QStringLiteral("SILENT (state file last written %1 ago%2)")
                   .arg(age(mcu.value(QStringLiteral("state_file_age_s"))),
                       mcu.value(QStringLiteral("state_file_age_s")).toDouble() > kControllerQuietS
                           ? QStringLiteral(": the controller itself stores a temperature every 10 s, is it running?")
                           : QString());
    link += QStringLiteral(", firmware %1, ").arg(fmt(mcu.value(QStringLiteral("firmware_version"))));
    link += mcu.value(QStringLiteral("mcu_log_age_s")).isNull()
        ? QStringLiteral("no MCU log")
        : QStringLiteral("MCU log read %1 ago").arg(age(mcu.value(QStringLiteral("mcu_log_age_s"))));
    lines << line(QStringLiteral("MCU link"), link);

    const QJsonObject battery = section("battery");
    const QJsonValue mv = battery.value(QStringLiteral("voltage_mv"));
    lines << line(QStringLiteral("Battery"),
        QStringLiteral("%1 (%2), current %3, state code %4")
            .arg(mv.isNull() ? QStringLiteral("-") : fmt(mv.toDouble() / 1000.0, 2, QStringLiteral(" V")),
                mv.isNull() ? QStringLiteral("no reading")
                            : fmt(mv, 0, QStringLiteral(" mV, ")) + battery.value(QStringLiteral("band")).toString(),
                fmt(battery.value(QStringLiteral("current_ma")), 0, QStringLiteral(" mA")),
                fmt(battery.value(QStringLiteral("state")), 0)));

    const QJsonValue lamp = section("lamp").value(QStringLiteral("level_percent"));
    lines << line(QStringLiteral("Lamp"),
        lamp.isNull()             ? QStringLiteral("not reported yet")
            : lamp.toDouble() < 0 ? QStringLiteral("switched off")
                                  : fmt(lamp, 0, QStringLiteral(" %")));
    const QJsonObject sonde = section("sonde");
    lines << line(QStringLiteral("Sonde"),
        QStringLiteral("%1, frequency %2")
            .arg(sonde.value(QStringLiteral("on")).isNull()      ? QStringLiteral("never switched")
                    : sonde.value(QStringLiteral("on")).toBool() ? QStringLiteral("on")
                                                                 : QStringLiteral("off"),
                sonde.value(QStringLiteral("frequency")).toString()));
    const QJsonValue probe = section("probe").value(QStringLiteral("present"));
    lines << line(QStringLiteral("Probe"),
        probe.isNull()       ? QStringLiteral("-")
            : probe.toBool() ? QStringLiteral("plugged")
                             : QStringLiteral("absent"));

    const QJsonObject coiler = section("coiler");
    lines << line(QStringLiteral("Coiler"),
        QStringLiteral("%1 (count %2 x %3 m + offset %4 m)")
            .arg(fmt(coiler.value(QStringLiteral("distance_m")), -1, QStringLiteral(" m")),
                fmt(coiler.value(QStringLiteral("count")), 0), fmt(coiler.value(QStringLiteral("metres_per_count"))),
                fmt(coiler.value(QStringLiteral("offset_m")))));

    const QJsonObject tethering = section("tethering");
    const QJsonValue tethered = tethering.value(QStringLiteral("tethered"));
    lines << line(QStringLiteral("Tethering"),
        QStringLiteral("%1, phone (default gateway) %2")
            .arg(tethered.isNull()      ? QStringLiteral("-")
                    : tethered.toBool() ? QStringLiteral("tethered")
                                        : QStringLiteral("not tethered"),
                fmt(tethering.value(QStringLiteral("phone")))));
    const QJsonObject app = section("app");
    const QJsonValue connected = app.value(QStringLiteral("connected"));
    lines << line(QStringLiteral("App"),
        connected.isNull()       ? QStringLiteral("unknown (no TCP table)")
            : connected.toBool() ? QStringLiteral("connected to ") + app.value(QStringLiteral("peer")).toString()
                                 : QStringLiteral("not connected"));
    const QJsonObject video = section("video");
    QString stream = QStringLiteral("off");
    if (video.value(QStringLiteral("network_stream")).isNull())
        stream = QStringLiteral("-");
    else if (video.value(QStringLiteral("network_stream")).toBool())
        stream = QStringLiteral("on to %1 port %2")
                     .arg(fmt(video.value(QStringLiteral("stream_address"))),
                         fmt(video.value(QStringLiteral("stream_port"))));
    lines << line(QStringLiteral("Video"),
        QStringLiteral("local output %1, network stream %2")
            .arg(fmt(video.value(QStringLiteral("local_output"))), stream));

    const QJsonObject temperatures = section("temperatures_c");
    lines << line(QStringLiteral("Temps"),
        QStringLiteral("CM3 %1, processor %2, boost converter %3, LED %4")
            .arg(fmt(temperatures.value(QStringLiteral("cm3")), 2, QStringLiteral(" C")),
                fmt(temperatures.value(QStringLiteral("processor")), 1, QStringLiteral(" C")),
                fmt(temperatures.value(QStringLiteral("boost")), 2, QStringLiteral(" C")),
                fmt(temperatures.value(QStringLiteral("led")), 2, QStringLiteral(" C"))));
    const QJsonObject supplies = section("supplies_mv");
    lines << line(QStringLiteral("Supplies"),
        QStringLiteral("interstage %1, encoder %2, camera %3, sonde %4")
            .arg(fmt(supplies.value(QStringLiteral("interstage")), 0, QStringLiteral(" mV")),
                fmt(supplies.value(QStringLiteral("encoder")), 0, QStringLiteral(" mV")),
                fmt(supplies.value(QStringLiteral("camera")), 0, QStringLiteral(" mV")),
                fmt(supplies.value(QStringLiteral("sonde")), 0, QStringLiteral(" mV"))));
    const QJsonObject currents = section("currents_ma");
    lines << line(QStringLiteral("Currents"),
        QStringLiteral("LED %1, interstage %2, probe LED %3")
            .arg(fmt(currents.value(QStringLiteral("led")), 0, QStringLiteral(" mA")),
                fmt(currents.value(QStringLiteral("interstage")), 0, QStringLiteral(" mA")),
                fmt(currents.value(QStringLiteral("probe_led")), 0, QStringLiteral(" mA"))));

    const QJsonArray warnings = report.value(QStringLiteral("warnings")).toArray();
    lines << line(QStringLiteral("Warnings"),
        warnings.isEmpty() ? QStringLiteral("none in the command log") : QStringLiteral("last in the command log:"));
    for (const QJsonValue& entry : warnings) {
        const QJsonObject warning = entry.toObject();
        lines << QStringLiteral("  %1  %2  %3")
                     .arg(warning.value(QStringLiteral("time")).toString(),
                         warning.value(QStringLiteral("level")).toString().leftJustified(8),
                         warning.value(QStringLiteral("message")).toString().simplified());
    }
    return lines;
}

} // namespace UnitReport
