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

#include <atomic>
#include <utility>

#include "platform/paths.h"
#include "platform/textrules.h"

namespace UnitFiles {

namespace {

// The status log gains a row every 30 minutes and is rotated monthly: a few hundred kilobytes at most. The
// bound keeps a file grown by some mishap from being read whole.
constexpr qint64 kStatusLogReadLimit = 4 * 1024 * 1024;
// Enough for some thousand records of the command log, which may grow to megabytes between rotations.
constexpr qint64 kCommandLogReadLimit = 256 * 1024;
// The download of the command log: its last part, enough for weeks of a unit's use, small enough for a phone.
constexpr qint64 kCommandLogDownloadLimit = 4 * 1024 * 1024;

// The header the health monitor writes as the first line of a new status log. A log that was created
// empty before its first row has no header line: its rows are read with this one.
constexpr char kStatusLogHeader[]
    = "timestamp,battery voltage [mV],battery current [mA],internal temperature [Deg C],cm3 temperature [Deg C],"
      "coiler value,led current [mA],interstage current [mA],peribore led current [mA],sonde state,"
      "lamp value [%],encoder temperature [Deg C],peribore status";

// The configuration keys the page shows, with the defaults the controller uses when they are missing.
const std::pair<const char*, const char*> kConfigDefaults[] = {
    { "Coiler/EncoderScalar", "0.125" },
    { "Coiler/Model", "x40" },
    { "Lamp/MaxCurrent", "15" },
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

QString levelName(int type)
{
    // Qt's message type numbers, as the controller's message handler writes them.
    switch (type) {
    case 0:
        return QStringLiteral("debug");
    case 1:
        return QStringLiteral("warning");
    case 2:
        return QStringLiteral("critical");
    case 3:
        return QStringLiteral("fatal");
    case 4:
        return QStringLiteral("info");
    default:
        return QString::number(type);
    }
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

QByteArray stateJson(const QDateTime& now)
{
    const QString path = rooted(Paths::kStateFile);
    const QFileInfo info(path);
    QJsonObject state;
    QJsonValue age = QJsonValue::Null;
    if (info.isFile()) {
        settleBeforeRead(info);
        // Only read: a QSettings that stores nothing neither locks nor writes the file.
        const QSettings file(path, QSettings::IniFormat);
        const QStringList keys = file.allKeys();
        for (const QString& key : keys)
            state.insert(key, file.value(key).toString());
        age = qMax<qint64>(0, info.lastModified().msecsTo(now)) / 1000.0;
    }
    // The configuration the page needs beside the state: the coiler's scale for the cable distance, the model,
    // the lamp's current limit; the controller's defaults where the file has none.
    settleBeforeRead(QFileInfo(rooted(Paths::kConfigFile)));
    const QSettings configFile(rooted(Paths::kConfigFile), QSettings::IniFormat);
    QJsonObject config;
    for (const auto& entry : kConfigDefaults)
        config.insert(QLatin1String(entry.first),
            configFile.value(QLatin1String(entry.first), QLatin1String(entry.second)).toString());
    return compact(QJsonDocument(QJsonObject { { QStringLiteral("state"), state },
        { QStringLiteral("age_seconds"), age }, { QStringLiteral("config"), config } }));
}

QByteArray statusLogJson(const QDateTime& since)
{
    QJsonArray rows;
    QFile file(rooted(Paths::kStatusLog));
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray firstLine = file.readLine(4096).trimmed();
        QStringList header = QString::fromLatin1(kStatusLogHeader).split(QLatin1Char(','));
        const bool hasHeader = firstLine.startsWith("timestamp,");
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
    QByteArray header = kStatusLogHeader;
    QList<QByteArray> lines;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray firstLine = file.readLine(4096).trimmed();
        if (firstLine.startsWith("timestamp,"))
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
    static const QRegularExpression recordStart(
        QStringLiteral("^(\\d\\d-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d),(\\d+),(.*)$"));
    struct Record
    {
        QString time;
        int level;
        QString message;
    };
    QList<Record> found;
    QFile file(rooted(Paths::kCommandLog));
    if (file.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = readTail(file, kCommandLogReadLimit).split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            // The file ends with a line end: the last part is empty, not a line.
            if (i == lines.size() - 1 && lines.at(i).isEmpty())
                break;
            const QString line = QString::fromUtf8(lines.at(i));
            const QRegularExpressionMatch match = recordStart.match(line);
            if (match.hasMatch())
                found.append({ match.captured(1), match.captured(2).toInt(), match.captured(3) });
            else if (!found.isEmpty())
                found.last().message += QLatin1Char('\n') + line;
        }
    }
    QJsonArray result;
    for (int i = qMax(0, found.size() - records); i < found.size(); ++i) {
        const Record& record = found.at(i);
        result.append(QJsonObject { { QStringLiteral("time"), record.time },
            { QStringLiteral("level"), levelName(record.level) }, { QStringLiteral("message"), record.message } });
    }
    return compact(QJsonDocument(result));
}

} // namespace UnitFiles
