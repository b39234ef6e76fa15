#include "platform/commandlog.h"

#include "platform/textrules.h"

namespace CommandLog {

namespace {

// The fixed-width time stamp that starts an entry, and the comma after it.
constexpr char kStampForm[] = "00-00-0000 00:00:00,";
constexpr int kStampWidth = sizeof(kStampForm) - 2;

// Whether the line starts an entry; if so, where its type number ends (at the comma before the message).
bool startsEntry(const QByteArray& line, int* levelEnd)
{
    constexpr int kPrefixLength = kStampWidth + 1;
    if (line.size() < kPrefixLength + 2)
        return false;
    for (int i = 0; i < kPrefixLength; ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (kStampForm[i] == '0' ? !digit : line[i] != kStampForm[i])
            return false;
    }
    int i = kPrefixLength;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        ++i;
    if (i == kPrefixLength || i >= line.size() || line[i] != ',')
        return false;
    *levelEnd = i;
    return true;
}

} // namespace

QString formatEntry(const QDateTime& time, int level, const QString& message)
{
    return time.toString(QLatin1String(TextRules::kLogTimeFormat)) + QLatin1Char(',') + QString::number(level)
        + QLatin1Char(',') + message + QLatin1Char('\n');
}

QList<Entry> parse(const QByteArray& content)
{
    // The log grows to megabytes before it is rotated, so lines are told apart by their fixed-width stamp
    // alone; only the messages become text.
    QList<Entry> entries;
    const QList<QByteArray> lines = content.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // The last piece after the final line end is empty, not a continuation.
        if (i == lines.size() - 1 && lines[i].isEmpty())
            break;
        const QByteArray& line = lines[i];
        int levelEnd = 0;
        if (startsEntry(line, &levelEnd)) {
            entries.append({ QString::fromLatin1(line.left(kStampWidth)),
                line.mid(kStampWidth + 1, levelEnd - kStampWidth - 1).toInt(),
                QString::fromUtf8(line.mid(levelEnd + 1)) });
        } else if (!entries.isEmpty()) {
            entries.last().message += QLatin1Char('\n') + QString::fromUtf8(line);
        }
    }
    return entries;
}

QString levelName(int level)
{
    switch (level) {
    case kDebug:
        return QStringLiteral("debug");
    case kWarning:
        return QStringLiteral("warning");
    case kCritical:
        return QStringLiteral("critical");
    case kFatal:
        return QStringLiteral("fatal");
    case kInfo:
        return QStringLiteral("info");
    default:
        return QString::number(level);
    }
}

bool isWarning(const Entry& entry)
{
    return entry.level == kWarning || entry.level == kCritical;
}

} // namespace CommandLog
