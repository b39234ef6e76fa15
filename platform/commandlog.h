#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

// The command log (Paths::kCommandLog), written once here: the controller's message handler appends one
// entry per info, warning and critical message, hx4471-status and the web page read them back. An entry is
// "dd-MM-yyyy HH:mm:ss,<Qt message type number>,<message>" and a line end; a message that holds line ends
// continues on the lines after, which do not start with a time stamp.
namespace CommandLog {

// Qt's message type numbers (QtMsgType), as an entry carries them.
inline constexpr int kDebug = 0;
inline constexpr int kWarning = 1;
inline constexpr int kCritical = 2;
inline constexpr int kFatal = 3;
inline constexpr int kInfo = 4;

// One entry: its time stamp as written, its message type, its message (line ends included).
struct Entry
{
    QString stamp;
    int level = 0;
    QString message;
};

// The entry for a message of the type at the time, line end included.
QString formatEntry(const QDateTime& time, int level, const QString& message);

// The entries in order; lines that do not start an entry continue the one before, and lines before the
// first entry (the end of one cut by a read from the middle of the file) are dropped.
QList<Entry> parse(const QByteArray& content);

// The level's name as the tools show it ("debug", "warning", "critical", "fatal", "info"); the number for
// any other.
QString levelName(int level);

// Whether the entry is a warning or worse, as the tools list them.
bool isWarning(const Entry& entry);

} // namespace CommandLog
