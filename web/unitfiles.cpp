#include "web/unitfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>

#include <utility>

#include "platform/paths.h"

namespace UnitFiles {

namespace {

constexpr char kLogTimeFormat[] = "dd-MM-yyyy HH:mm:ss";

// The status log gains a row every 30 minutes and is rotated monthly: a few hundred kilobytes at most. The
// bound keeps a file grown by some mishap from being read whole.
constexpr qint64 kStatusLogReadLimit = 4 * 1024 * 1024;
// Enough for some thousand records of the command log, which may grow to megabytes between rotations.
constexpr qint64 kCommandLogReadLimit = 256 * 1024;
// What the support archive takes of each file, and of all files together.
constexpr qint64 kArchiveFileLimit = 16 * 1024 * 1024;
constexpr qint64 kArchiveTotalLimit = 64 * 1024 * 1024;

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

void appendTarField(QByteArray& header, int offset, int width, const QByteArray& value)
{
    const QByteArray cut = value.left(width);
    header.replace(offset, cut.size(), cut);
}

QByteArray tarOctal(qint64 value, int width)
{
    // width - 1 octal digits and a NUL, as ustar readers expect.
    return QByteArray::number(value, 8).rightJustified(width - 1, '0') + '\0';
}

void appendTarEntry(QByteArray& archive, const QString& name, const QByteArray& content, qint64 mtime)
{
    QByteArray header(512, '\0');
    appendTarField(header, 0, 100, name.toLatin1());
    appendTarField(header, 100, 8, tarOctal(0644, 8));
    appendTarField(header, 108, 8, tarOctal(0, 8));
    appendTarField(header, 116, 8, tarOctal(0, 8));
    appendTarField(header, 124, 12, tarOctal(content.size(), 12));
    appendTarField(header, 136, 12, tarOctal(mtime, 12));
    appendTarField(header, 148, 8, QByteArray(8, ' '));
    header[156] = '0';
    appendTarField(header, 257, 6, QByteArray("ustar\0", 6));
    appendTarField(header, 263, 2, "00");
    unsigned int sum = 0;
    for (const char byte : header)
        sum += static_cast<unsigned char>(byte);
    appendTarField(header, 148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    archive += header;
    archive += content;
    archive += QByteArray((512 - content.size() % 512) % 512, '\0');
}

} // namespace

QDateTime parseLogTime(const QString& text)
{
    return QDateTime::fromString(text, QLatin1String(kLogTimeFormat));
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
        // Only read: a QSettings that stores nothing neither locks nor writes the file.
        const QSettings file(path, QSettings::IniFormat);
        const QStringList keys = file.allKeys();
        for (const QString& key : keys)
            state.insert(key, file.value(key).toString());
        age = qMax<qint64>(0, info.lastModified().msecsTo(now)) / 1000.0;
    }
    // The configuration the page needs beside the state: the coiler's scale for the cable distance, the model,
    // the lamp's current limit; the controller's defaults where the file has none.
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

QByteArray supportArchive(const QDateTime& now)
{
    QStringList paths;
    for (const char* unitPath : { Paths::kStateFile, Paths::kConfigFile })
        paths << rooted(unitPath);
    // The logs with their rotated generations (commands_log.log.1, status_log.csv.2.gz, ...), newest first.
    for (const char* unitPath : { Paths::kCommandLog, Paths::kStatusLog, Paths::kMcuLog }) {
        const QFileInfo log(rooted(unitPath));
        paths << log.filePath();
        const QFileInfoList rotated
            = log.dir().entryInfoList({ log.fileName() + QStringLiteral(".*") }, QDir::Files, QDir::Time);
        for (const QFileInfo& generation : rotated)
            paths << generation.filePath();
    }
    paths << rooted(Paths::kWebCommandFile);

    const QString folder = QStringLiteral("hx4471-support-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QByteArray archive;
    QString notes;
    qint64 total = 0;
    for (const QString& path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            if (QFileInfo::exists(path))
                notes += QStringLiteral("%1: unreadable\n").arg(path.mid(Paths::root().size()));
            continue;
        }
        const qint64 room = qMin(kArchiveFileLimit, kArchiveTotalLimit - total);
        // A file past its share is cut to its end, where the latest lines are.
        const QByteArray content
            = file.size() > room ? (file.seek(file.size() - room), file.read(room)) : file.readAll();
        if (file.size() > room)
            notes += QStringLiteral("%1: only its last %2 bytes\n").arg(path.mid(Paths::root().size())).arg(room);
        total += content.size();
        const QString unitPath = path.mid(Paths::root().size());
        appendTarEntry(archive, folder + unitPath, content, QFileInfo(file).lastModified().toSecsSinceEpoch());
        if (total >= kArchiveTotalLimit)
            break;
    }
    notes.prepend(QStringLiteral("made by hx4471-web at %1\n").arg(now.toString(Qt::ISODate)));
    appendTarEntry(archive, folder + QStringLiteral("/README.txt"), notes.toUtf8(), now.toSecsSinceEpoch());
    archive += QByteArray(1024, '\0');
    return archive;
}

} // namespace UnitFiles
