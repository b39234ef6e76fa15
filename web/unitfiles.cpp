#include "web/unitfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QThread>
#include <QVariant>

#include <atomic>
#include <utility>

#include "platform/commandlog.h"
#include "platform/configkeys.h"
#include "platform/lamplevels.h"
#include "platform/paths.h"
#include "platform/statekeys.h"
#include "platform/statuslog.h"
#include "platform/textrules.h"
#include "platform/thresholds.h"

namespace UnitFiles {

namespace {

// The status log gains a row every 30 minutes and is rotated monthly: a few hundred kilobytes at most. The
// bound keeps a file grown by some mishap from being read whole.
constexpr qint64 kStatusLogReadLimit = 4 * 1024 * 1024;
// Enough for some thousand records of the command log, which may grow to megabytes between rotations.
constexpr qint64 kCommandLogReadLimit = 256 * 1024;
// The download of the command log: its last part, enough for weeks of a unit's use, small enough for a phone.
constexpr qint64 kCommandLogDownloadLimit = 4 * 1024 * 1024;

// The configuration keys the page shows, with the defaults the controller uses when they are missing.
const std::pair<const char*, QVariant> kConfigDefaults[] = {
    { ConfigKeys::kEncoderScalar, ConfigKeys::kDefaultEncoderScalar },
    { ConfigKeys::kModel, QLatin1String(ConfigKeys::kDefaultModel) },
    { ConfigKeys::kMaxCurrent, ConfigKeys::kDefaultMaxCurrent },
};

// QSettings keeps what it read of a file and reads it again only when the file's size or time stamp has
// changed. The kernel's time stamps are coarse (a few milliseconds), and the controller stores in bursts
// (nine sensor-board keys, each a rewrite), so a store right after a read could leave both unchanged and the
// page on a stale value. A file is read only once its time stamp is older than that; a file rewritten
// all the time is read after a few tries anyway.
constexpr int kTimeStampSettleMs = 20;
constexpr int kTimeStampSettleTries = 5;

std::atomic<int> g_settleWaits { 0 };

void settleBeforeRead(const QFileInfo& file)
{
    // A missing file has no time stamp to settle (an invalid time would count as written just now).
    QFileInfo info(file);
    for (int i = 0; i < kTimeStampSettleTries; ++i) {
        info.refresh();
        if (!info.exists())
            return;
        const qint64 age = info.lastModified().msecsTo(QDateTime::currentDateTime());
        if (age < 0 || age >= kTimeStampSettleMs)
            return;
        ++g_settleWaits;
        QThread::msleep(static_cast<unsigned long>(kTimeStampSettleMs - age));
    }
}

QString rooted(const char* unitPath)
{
    return Paths::resolve(QLatin1String(unitPath));
}

QByteArray compact(const QJsonDocument& document)
{
    return document.toJson(QJsonDocument::Compact);
}

// The last `limit` bytes of a file, starting at a whole line unless the file is read from its start.
QByteArray readTail(QFile& file, qint64 limit)
{
    const qint64 size = file.size();
    if (size <= limit)
        return file.readAll();
    file.seek(size - limit);
    QByteArray tail = file.read(limit);
    const int firstEnd = tail.indexOf('\n');
    return firstEnd < 0 ? QByteArray() : tail.mid(firstEnd + 1);
}

} // namespace

QDateTime parseLogTime(const QString& text)
{
    return QDateTime::fromString(text, QLatin1String(TextRules::kLogTimeFormat));
}

QDateTime parseRequestTime(const QString& text)
{
    static const QRegularExpression seconds(QStringLiteral("^[0-9]{1,12}$"));
    if (seconds.match(text).hasMatch())
        return QDateTime::fromSecsSinceEpoch(text.toLongLong());
    QDateTime time = parseLogTime(text);
    if (!time.isValid())
        time = QDateTime::fromString(text, Qt::ISODate);
    return time;
}

QJsonObject stateObject(const QDateTime& now)
{
    const QString path = rooted(Paths::kStateFile);
    const QFileInfo info(path);
    QJsonObject state;
    QJsonValue age = QJsonValue::Null;
    QJsonValue written = QJsonValue::Null;
    QJsonValue liveRow = QJsonValue::Null;
    if (info.isFile()) {
        settleBeforeRead(info);
        // Only read: a QSettings that stores nothing neither locks nor writes the file.
        const QSettings file(path, QSettings::IniFormat);
        const QStringList keys = file.allKeys();
        for (const QString& key : keys)
            state.insert(key, file.value(key).toString());
        age = qMax<qint64>(0, info.lastModified().msecsTo(now)) / 1000.0;
        written = static_cast<double>(info.lastModified().toMSecsSinceEpoch());
        // The row the health monitor would write now, keyed by the status log's columns: the page draws it
        // live on top of the log's rows.
        const QStringList columns = QString::fromLatin1(StatusLog::kHeader).split(QLatin1Char(','));
        QJsonObject row;
        int column = 1;
        for (const StatusLog::RowField& field : StatusLog::kRowFields) {
            row.insert(columns.at(column++),
                StatusLog::formatField(
                    file.value(QLatin1String(field.key), QLatin1String(field.defaultValue)), field.format));
        }
        liveRow = row;
    }
    // The configuration the page needs beside the state: the coiler's scale for the cable distance, the model,
    // the lamp's current limit; the controller's defaults where the file has none.
    settleBeforeRead(QFileInfo(rooted(Paths::kConfigFile)));
    const QSettings configFile(rooted(Paths::kConfigFile), QSettings::IniFormat);
    QJsonObject config;
    for (const auto& entry : kConfigDefaults)
        config.insert(
            QLatin1String(entry.first), configFile.value(QLatin1String(entry.first), entry.second).toString());
    // The controller's bands, keyed by the state key each applies to and in that key's unit, for the page to
    // mark a value outside its band as the controller warns of it.
    const auto band = [](const Thresholds::Band& limits, double scale) {
        return QJsonObject { { QStringLiteral("under_below"), limits.underBelow * scale },
            { QStringLiteral("over_above"), limits.overAbove * scale } };
    };
    config.insert(QStringLiteral("limits"),
        QJsonObject { { QLatin1String(StateKeys::kBatteryVoltage), band(Thresholds::kBatteryVoltageMv, 1) },
            { QLatin1String(StateKeys::kBatteryCurrent), band(Thresholds::kBatteryCurrentMa, 1) },
            { QLatin1String(StateKeys::kTemperatureCM3), band(Thresholds::kComputeTemperatureCentiC, 0.01) } });
    // The levels the lamp steps through: its step and the highest level the LED current limit gives.
    const int maxCurrent
        = configFile.value(QLatin1String(ConfigKeys::kMaxCurrent), ConfigKeys::kDefaultMaxCurrent).toInt();
    // The MCU reports the set value it was given, 90 % of the level, and the controller takes that as the level.
    const int highest = LampLevels::maximumPercentFor(maxCurrent);
    const QJsonObject lamp { { QStringLiteral("step_percent"), LampLevels::kStepPercent },
        { QStringLiteral("max_percent"), highest },
        { QStringLiteral("max_reported_percent"), LampLevels::mcuSetValue(highest) } };
    // The unit's clock: the page shows every time in it, and compares it with the phone's.
    const QJsonObject clock { { QStringLiteral("now_ms"), static_cast<double>(now.toMSecsSinceEpoch()) },
        { QStringLiteral("offset_min"), now.offsetFromUtc() / 60 },
        { QStringLiteral("zone"), now.timeZoneAbbreviation() } };
    return QJsonObject { { QStringLiteral("state"), state }, { QStringLiteral("age_seconds"), age },
        { QStringLiteral("state_written_ms"), written }, { QStringLiteral("config"), config },
        { QStringLiteral("lamp"), lamp }, { QStringLiteral("clock"), clock }, { QStringLiteral("live_row"), liveRow } };
}

QByteArray stateJson(const QDateTime& now)
{
    return compact(QJsonDocument(stateObject(now)));
}

QByteArray statusLogJson(const QDateTime& since)
{
    QJsonArray rows;
    QFile file(rooted(Paths::kStatusLog));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray firstLine = file.readLine(4096).trimmed();
        // A log that was created empty before its first row has no header line: its rows are read with the
        // header the health monitor writes.
        QStringList header = QString::fromLatin1(StatusLog::kHeader).split(QLatin1Char(','));
        const bool hasHeader = firstLine.startsWith(QByteArray(StatusLog::kTimeColumn) + ',');
        if (hasHeader)
            header = QString::fromUtf8(firstLine).split(QLatin1Char(','));
        file.seek(0);
        QByteArray text = readTail(file, kStatusLogReadLimit);
        const QList<QByteArray> lines = text.split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            if (line.isEmpty() || (hasHeader && line == firstLine))
                continue;
            const QStringList fields = QString::fromUtf8(line).split(QLatin1Char(','));
            if (since.isValid()) {
                const QDateTime written = parseLogTime(fields.first());
                if (!written.isValid() || written < since)
                    continue;
            }
            QJsonObject row;
            for (int f = 0; f < fields.size() && f < header.size(); ++f)
                row.insert(header.at(f), fields.at(f));
            rows.append(row);
        }
    }
    return compact(QJsonDocument(rows));
}

QByteArray statusLogCsv(const QDateTime& from, const QDateTime& to)
{
    QByteArray out;
    QFile file(rooted(Paths::kStatusLog));
    QByteArray header = StatusLog::kHeader;
    QList<QByteArray> lines;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray firstLine = file.readLine(4096).trimmed();
        if (firstLine.startsWith(QByteArray(StatusLog::kTimeColumn) + ','))
            header = firstLine;
        file.seek(0);
        lines = readTail(file, kStatusLogReadLimit).split('\n');
    }
    out = header + "\r\n";
    for (const QByteArray& raw : qAsConst(lines)) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line == header)
            continue;
        const QDateTime written = parseLogTime(QString::fromLatin1(line.left(line.indexOf(','))));
        if (!written.isValid() || (from.isValid() && written < from) || (to.isValid() && written > to))
            continue;
        out += line + "\r\n";
    }
    return out;
}

QByteArray commandLogText()
{
    QFile file(rooted(Paths::kCommandLog));
    return file.open(QIODevice::ReadOnly) ? readTail(file, kCommandLogDownloadLimit) : QByteArray();
}

int settleWaits()
{
    return g_settleWaits;
}

QByteArray commandLogJson(int records)
{
    QList<CommandLog::Entry> found;
    QFile file(rooted(Paths::kCommandLog));
    if (file.open(QIODevice::ReadOnly))
        found = CommandLog::parse(readTail(file, kCommandLogReadLimit));
    QJsonArray result;
    for (int i = qMax(0, found.size() - records); i < found.size(); ++i) {
        const CommandLog::Entry& entry = found.at(i);
        result.append(QJsonObject { { QStringLiteral("time"), entry.stamp },
            { QStringLiteral("level"), CommandLog::levelName(entry.level) },
            { QStringLiteral("message"), entry.message } });
    }
    return compact(QJsonDocument(result));
}

} // namespace UnitFiles
