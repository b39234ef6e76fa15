#include "web/supportarchive.h"

#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include "platform/paths.h"
#include "web/supportfiles.h"

namespace SupportArchive {

namespace {

// What the archive takes of each file, and of all files together: the logs are rotated weekly or past
// 5 MB, so whole files fit; the bounds keep a file grown by some mishap from filling the service's memory.
constexpr qint64 kFileLimit = 16 * 1024 * 1024;
constexpr qint64 kTotalLimit = 48 * 1024 * 1024;

// One entry of the support list (tools/collect/support-files, built in as kSupportFiles).
struct Entry
{
    enum Kind { Log, File, Boot } kind;
    QString value;
};

struct SupportList
{
    QList<Entry> entries;
    QRegularExpression secretLine;
};

// The list as hx4471-collect reads it: "kind value" lines, "#" comments and blank lines skipped, the secret
// patterns joined into one, matched case-insensitively as collect's awk does.
const SupportList& supportList()
{
    static const SupportList list = [] {
        SupportList parsed;
        QStringList secrets;
        const QStringList lines = QString::fromUtf8(kSupportFiles).split(QLatin1Char('\n'));
        for (const QString& line : lines) {
            const int blank = line.indexOf(QLatin1Char(' '));
            if (line.startsWith(QLatin1Char('#')) || blank < 0)
                continue;
            const QString kind = line.left(blank);
            const QString value = line.mid(blank + 1).trimmed();
            if (kind == QLatin1String("log"))
                parsed.entries.append({ Entry::Log, value });
            else if (kind == QLatin1String("file"))
                parsed.entries.append({ Entry::File, value });
            else if (kind == QLatin1String("boot"))
                parsed.entries.append({ Entry::Boot, value });
            else if (kind == QLatin1String("secret"))
                secrets << value;
        }
        parsed.secretLine
            = QRegularExpression(secrets.join(QLatin1Char('|')), QRegularExpression::CaseInsensitiveOption);
        return parsed;
    }();
    return list;
}

// The folders a board configuration file may be in (older and newer images), as collect looks in them.
constexpr const char* kBootFolders[] = { "/boot/", "/boot/firmware/" };

QByteArray withoutSecrets(const QByteArray& text)
{
    QList<QByteArray> lines = text.split('\n');
    for (QByteArray& line : lines) {
        if (supportList().secretLine.match(QString::fromUtf8(line)).hasMatch())
            line = "[line removed by hx4471-web: it looked like a secret]";
    }
    return lines.join('\n');
}

void putField(QByteArray& header, int offset, int width, const QByteArray& value)
{
    const QByteArray cut = value.left(width);
    header.replace(offset, cut.size(), cut);
}

QByteArray octal(qint64 value, int width)
{
    // width - 1 octal digits and a NUL, as ustar readers expect.
    return QByteArray::number(value, 8).rightJustified(width - 1, '0') + '\0';
}

void appendEntry(QByteArray& tar, const QString& name, const QByteArray& content, qint64 mtime, bool folder = false)
{
    QByteArray header(512, '\0');
    const QByteArray path = name.toUtf8();
    // ustar splits a long name into a prefix (up to 155 bytes) and a name (up to 100 bytes) at a slash.
    if (path.size() > 100) {
        const int slash = path.lastIndexOf('/', 155);
        putField(header, 345, 155, path.left(slash));
        putField(header, 0, 100, path.mid(slash + 1));
    } else {
        putField(header, 0, 100, path);
    }
    putField(header, 100, 8, octal(folder ? 0700 : 0600, 8));
    putField(header, 108, 8, octal(0, 8));
    putField(header, 116, 8, octal(0, 8));
    putField(header, 124, 12, octal(folder ? 0 : content.size(), 12));
    putField(header, 136, 12, octal(mtime, 12));
    putField(header, 148, 8, QByteArray(8, ' '));
    header[156] = folder ? '5' : '0';
    putField(header, 257, 6, QByteArray("ustar\0", 6));
    putField(header, 263, 2, "00");
    unsigned int sum = 0;
    for (const char byte : header)
        sum += static_cast<unsigned char>(byte);
    putField(header, 148, 8, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    tar += header;
    if (folder)
        return;
    tar += content;
    tar += QByteArray((512 - content.size() % 512) % 512, '\0');
}

} // namespace

QByteArray gzip(const QByteArray& data)
{
    z_stream stream {};
    // 15 bits of window, +16: a gzip header and trailer rather than zlib's.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    QByteArray out(static_cast<int>(deflateBound(&stream, static_cast<uLong>(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(static_cast<int>(stream.total_out));
    deflateEnd(&stream);
    return result == Z_STREAM_END ? out : QByteArray();
}

Archive build(const QDateTime& now, const QString& host)
{
    const QString stamp = now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString folder = QStringLiteral("hx4471-collect-%1-%2").arg(host, stamp);
    const QString root = Paths::root();
    QStringList manifest { QStringLiteral("hx4471-web support download of %1 on %2 at %3")
                               .arg(root.isEmpty() ? QStringLiteral("/") : root, host,
                                   now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"))) };
    QByteArray tar;
    appendEntry(tar, folder, QByteArray(), now.toSecsSinceEpoch(), true);
    qint64 total = 0;

    auto take = [&](const QString& unitPath) {
        QFile file(Paths::resolve(unitPath));
        if (!QFileInfo(file).isFile() || !file.open(QIODevice::ReadOnly)) {
            manifest << QStringLiteral("missing  %1").arg(unitPath);
            return;
        }
        const qint64 room = qMin(kFileLimit, kTotalLimit - total);
        QByteArray content;
        if (file.size() > room) {
            // The end of a file is where its latest lines are.
            file.seek(file.size() - room);
            content = file.read(room);
            manifest << QStringLiteral("cut      %1: its last %2 bytes only").arg(unitPath).arg(room);
        } else {
            content = file.readAll();
        }
        // Compressed rotated logs go in as they are (their content is the controller's own lines).
        if (!unitPath.endsWith(QLatin1String(".gz")))
            content = withoutSecrets(content);
        total += content.size();
        appendEntry(tar, folder + unitPath, content, QFileInfo(file).lastModified().toSecsSinceEpoch());
        manifest << QStringLiteral("file     %1").arg(unitPath);
    };

    for (const Entry& entry : supportList().entries) {
        switch (entry.kind) {
        case Entry::Log: {
            take(entry.value);
            // logrotate's copies: commands_log.log.1, commands_log.log.2.gz, ...
            const QFileInfo info(Paths::resolve(entry.value));
            const QStringList rotated
                = info.dir().entryList({ info.fileName() + QStringLiteral(".*") }, QDir::Files, QDir::Name);
            for (const QString& name : rotated)
                take(QFileInfo(entry.value).path() + QLatin1Char('/') + name);
            break;
        }
        case Entry::File:
            take(entry.value);
            break;
        case Entry::Boot: {
            bool found = false;
            for (const char* folderName : kBootFolders) {
                const QString unitPath = QLatin1String(folderName) + entry.value;
                if (QFileInfo::exists(Paths::resolve(unitPath))) {
                    take(unitPath);
                    found = true;
                }
            }
            if (!found)
                manifest << QStringLiteral("missing  /boot/%1 (nor in /boot/firmware)").arg(entry.value);
            break;
        }
        }
    }
    manifest << QStringLiteral("missing  the journal, package versions, hx4471-status and hx4471-check: the web "
                               "service runs no program; hx4471-collect on the unit adds them");
    appendEntry(tar, folder + QStringLiteral("/MANIFEST"), manifest.join(QLatin1Char('\n')).toUtf8() + '\n',
        now.toSecsSinceEpoch());
    tar += QByteArray(1024, '\0');
    return { folder + QStringLiteral(".tar.gz"), gzip(tar) };
}

} // namespace SupportArchive
