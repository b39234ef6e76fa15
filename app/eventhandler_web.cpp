// The web command file: the unit's web page issues one command by rewriting the file's first line.
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "app/webcommandwatch.h"
#include "platform/paths.h"
#include "platform/repeatedwarning.h"
#include "platform/webkeywords.h"

namespace {

// One rewrite (truncate, then write, perhaps in pieces) can arrive as several notifications, the later ones
// finding the line the first one already carried out. The same line in the same file written within this of
// the write it was carried out from is the same rewrite; a different line, or the same one written later, is
// a new command. Timed by the file's modification time, the writer's clock: however late the notifications
// reach a busy controller, two taps stay two writes apart.
constexpr qint64 kSameRewriteNs = 50 * 1000 * 1000;

// The longest first line taken as a command; the page's commands are a keyword and a short word. A
// longer line is read no further and carries out nothing.
constexpr int kWebCommandLineLimit = 4096;

// What the dispatcher makes of each keyword. A switch's word turns the event's on into its off; a text is
// the event's payload.
struct WebKeyword
{
    const WebKeywords::Keyword& keyword;
    EVENT_TYPE_t event;
    const char* logLine; // logged at info level before the event, or nullptr
};

// Matched exactly, in this order.
constexpr WebKeyword kWebKeywords[] = {
    { WebKeywords::kSonde, EVENT_SondeOn, nullptr },
    { WebKeywords::kLampUp, EVENT_LampUp, nullptr },
    { WebKeywords::kLampDown, EVENT_LampDown, nullptr },
    { WebKeywords::kLampOff, EVENT_LampOff, nullptr },
    { WebKeywords::kReset, EVENT_CoilerSet, nullptr }, // no payload: the offset becomes 0
    { WebKeywords::kLogReset, EVENT_LogsReset, "Resetting Microcontroller Logs" },
    { WebKeywords::kModel, EVENT_Model, nullptr },
};

// Every keyword the web service may write, and no other.
constexpr bool coversEveryKeyword()
{
    if (std::size(kWebKeywords) != std::size(WebKeywords::kAll))
        return false;
    for (size_t i = 0; i < std::size(kWebKeywords); ++i) {
        if (&kWebKeywords[i].keyword != WebKeywords::kAll[i])
            return false;
    }
    return true;
}
static_assert(coversEveryKeyword(), "the dispatcher carries out each web keyword");

// What stands at the path instead of a regular file, for the warning.
const char* fileKind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFDIR:
        return "a folder";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    default:
        return "not a file";
    }
}

QString webCommandFile()
{
    return Paths::resolve(QLatin1String(Paths::kWebCommandFile));
}

} // namespace

void eventHandler::eventHandlerSetupFifo()
{
    const QString folder = QFileInfo(webCommandFile()).path();
    if (!QFileInfo(folder).isDir())
        qWarning() << "Web command folder missing:" << folder;
    m_fifoLongLineWarning = new RepeatedWarning(QtWarningMsg,
        QStringLiteral("Web command ignored, its line is longer than %1 bytes").arg(kWebCommandLineLimit), this);
    m_fifoWatcher = new WebCommandWatch(webCommandFile(), this);
    connect(m_fifoWatcher, &WebCommandWatch::fileChanged, this, &eventHandler::eventHandlerFIFOChanged);
}

void eventHandler::eventHandlerFIFOChanged(QString path)
{
    if (path != webCommandFile())
        return;
    // A file replaced by a rename has just dropped out of the watch; the new one takes its place.
    m_fifoWatcher->rearm();
    eventHandlerReadFIFO();
}

void eventHandler::eventHandlerReadFIFO()
{
    const QString path = webCommandFile();
    const QByteArray name = QFile::encodeName(path);
    // Only a regular file is opened at all: opening a FIFO waits for its writer, a device may act on an open,
    // and a link is not followed (the web page never writes through one). Looked at first, then opened
    // without waiting and without following, and looked at again, for what may have been put there between.
    struct stat entry
    {
    };
    int fd = -1;
    if (::lstat(name.constData(), &entry) != 0)
        return;
    if (S_ISREG(entry.st_mode)) {
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno != ELOOP)
            return;
        if (fd < 0)
            entry.st_mode = S_IFLNK; // made a link since it was looked at
        else if (::fstat(fd, &entry) != 0) {
            ::close(fd);
            return;
        }
    }
    if (!S_ISREG(entry.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        // Once until a regular file stands there again, not at every notification.
        if (!m_fifoIrregularWarned)
            qWarning().noquote() << "Web command file ignored, it is not a regular file:" << path
                                 << QStringLiteral("(%1)").arg(QLatin1String(fileKind(entry.st_mode)));
        m_fifoIrregularWarned = true;
        return;
    }
    m_fifoIrregularWarned = false;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return;
    }
    // Which write is read: taken before the line, so that a write that lands in between is seen as a new one.
    const qint64 writtenNs = static_cast<qint64>(entry.st_mtim.tv_sec) * 1000 * 1000 * 1000 + entry.st_mtim.tv_nsec;
    const quint64 writtenFile = static_cast<quint64>(entry.st_ino);
    // Read up to the bound only, whatever the file holds.
    const QByteArray first = file.readLine(kWebCommandLineLimit + 2);
    const bool ended = first.endsWith('\n') || file.atEnd();
    file.close();
    // Left as it is: the page writes the next command over it.
    if (!ended || first.size() - (first.endsWith('\n') ? 1 : 0) > kWebCommandLineLimit) {
        // Once for each such file, not at every notification while it is being written; a writer that puts one
        // such line after another is summarised.
        if (first != m_fifoIgnored && m_fifoLongLineWarning->admit())
            qWarning().noquote() << m_fifoLongLineWarning->label();
        m_fifoIgnored = first;
        return;
    }
    m_fifoIgnored.clear();
    QTextStream stream(first);
    const QString line = stream.readLine();
    if (line.isEmpty())
        return;
    if (line == m_fifoLastLine && writtenFile == m_fifoLastFile
        && qAbs(writtenNs - m_fifoLastWrittenNs) < kSameRewriteNs)
        return;
    m_fifoLastLine = line;
    m_fifoLastWrittenNs = writtenNs;
    m_fifoLastFile = writtenFile;
    eventHandlerParseFIFO(line);
}

void eventHandler::eventHandlerParseFIFO(QString line)
{
    // Split at every single blank: two blanks in a row give an empty word between them.
    const QStringList words = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const WebKeyword& entry : kWebKeywords) {
        if (words.first() != QLatin1String(entry.keyword.word))
            continue;
        if (entry.keyword.argument != WebKeywords::Argument::None && words.size() < 2)
            return;
        if (entry.logLine != nullptr)
            qInfo() << entry.logLine;
        switch (entry.keyword.argument) {
        case WebKeywords::Argument::None:
            eventHandlerProcess(entry.event, SOURCE_WEB, nullptr);
            break;
        case WebKeywords::Argument::Switch:
            eventHandlerProcess(
                words.at(1) == QLatin1String(WebKeywords::kOn) ? EVENT_SondeOn : EVENT_SondeOff, SOURCE_WEB, nullptr);
            break;
        case WebKeywords::Argument::Text: {
            QString text = words.at(1); // lives until the event has been handled
            eventHandlerProcess(entry.event, SOURCE_WEB, &text);
            break;
        }
        }
        return;
    }
}
