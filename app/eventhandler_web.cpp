// The web command file: the unit's web page issues one command by rewriting the file's first line.
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTextStream>

#include <sys/stat.h>

#include <iterator>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "platform/paths.h"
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

QString webCommandFile()
{
    return Paths::resolve(QLatin1String(Paths::kWebCommandFile));
}

} // namespace

void eventHandler::eventHandlerSetupFifo()
{
    m_fifoWatcher = new QFileSystemWatcher(this);
    const QString folder = QFileInfo(webCommandFile()).path();
    if (!QFileInfo(folder).isDir())
        qWarning() << "Web command folder missing:" << folder;
    eventHandlerWatchFIFO();

    connect(m_fifoWatcher, &QFileSystemWatcher::fileChanged, this, &eventHandler::eventHandlerFIFOChanged);
    connect(m_fifoWatcher, &QFileSystemWatcher::directoryChanged, this, &eventHandler::eventHandlerFIFOFolderChanged);
}

bool eventHandler::eventHandlerWatchFIFO()
{
    // The folder is watched as well: the file may not exist yet, and a web page that replaces it by a
    // rename leaves the watcher on the old file, which inotify then drops. The folder's parent is watched
    // for the same reason: a folder removed and made again drops out of the watch like the file.
    const QString file = webCommandFile();
    const QString folder = QFileInfo(file).path();
    for (const QString& directory : { QFileInfo(folder).path(), folder }) {
        if (!m_fifoWatcher->directories().contains(directory) && QFileInfo(directory).isDir())
            m_fifoWatcher->addPath(directory);
    }
    if (m_fifoWatcher->files().contains(file) || !QFileInfo::exists(file))
        return false;
    return m_fifoWatcher->addPath(file);
}

void eventHandler::eventHandlerFIFOChanged(QString path)
{
    if (path != webCommandFile())
        return;
    // A file replaced by a rename has just dropped out of the watch; the new one takes its place.
    eventHandlerWatchFIFO();
    eventHandlerReadFIFO();
}

void eventHandler::eventHandlerFIFOFolderChanged(QString)
{
    // Other files of the folder come and go unnoticed; the command file (re)appearing is a change of it.
    if (eventHandlerWatchFIFO())
        eventHandlerReadFIFO();
}

void eventHandler::eventHandlerReadFIFO()
{
    QFile file(webCommandFile());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    // Which write is read: taken before the line, so that a write that lands in between is seen as a new one.
    struct stat written
    {
    };
    if (::fstat(file.handle(), &written) != 0)
        return;
    const qint64 writtenNs = static_cast<qint64>(written.st_mtim.tv_sec) * 1000 * 1000 * 1000 + written.st_mtim.tv_nsec;
    const quint64 writtenFile = static_cast<quint64>(written.st_ino);
    // Read up to the bound only, whatever the file holds.
    const QByteArray first = file.readLine(kWebCommandLineLimit + 2);
    const bool ended = first.endsWith('\n') || file.atEnd();
    file.close();
    // Left as it is: the page writes the next command over it.
    if (!ended || first.size() - (first.endsWith('\n') ? 1 : 0) > kWebCommandLineLimit) {
        // Once for each such file, not at every notification while it is being written.
        if (first != m_fifoIgnored)
            qWarning() << "Web command ignored, its line is longer than" << kWebCommandLineLimit << "bytes";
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
