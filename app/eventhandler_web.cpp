// The web command file: the unit's web page issues one command by rewriting the file's first line.
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTextStream>
#include <QTimer>

#include "app/eventhandler.h"
#include "app/eventhandler_internal.h"
#include "platform/paths.h"

namespace {

// One rewrite (truncate, then write) can arrive as several notifications, some while the file is still
// empty or half written. The file is read once they have been quiet this long.
constexpr int kWebCommandSettleMs = 50;

// What a keyword takes from the line's second word.
enum class WebArgument {
    None,         // nothing
    SondeSwitch,  // "1" switches the sonde on, any other word off
    Text,         // the word, as the event's text payload
};

struct WebKeyword {
    const char* word;
    EVENT_TYPE_t event;
    WebArgument argument;
    const char* logLine;  // logged at info level before the event, or nullptr
};

// Matched exactly (upper case), in this order.
constexpr WebKeyword kWebKeywords[] = {
    {"SONDE", EVENT_SondeOn, WebArgument::SondeSwitch, nullptr},
    {"LAMPUP", EVENT_LampUp, WebArgument::None, nullptr},
    {"LAMPDOWN", EVENT_LampDown, WebArgument::None, nullptr},
    {"LAMPOFF", EVENT_LampOff, WebArgument::None, nullptr},
    {"RESET", EVENT_CoilerSet, WebArgument::None, nullptr},  // no payload: the offset becomes 0
    {"LOGRST", EVENT_LogsReset, WebArgument::None, "Resetting Microcontroller Logs"},
    {"MODEL", EVENT_Model, WebArgument::Text, nullptr},
};

constexpr char kSondeOnWord[] = "1";

QString webCommandFile()
{
    return Paths::resolve(QLatin1String(Paths::kWebCommandFile));
}

}  // namespace

void eventHandler::eventHandlerSetupFifo()
{
    m_fifoWatcher = new QFileSystemWatcher(this);
    m_fifoSettle = new QTimer(this);
    m_fifoSettle->setSingleShot(true);
    m_fifoSettle->setInterval(kWebCommandSettleMs);
    connect(m_fifoSettle, &QTimer::timeout, this, &eventHandler::eventHandlerReadFIFO);

    // The folder is watched as well: the file may not exist yet, and a web page that replaces it by a
    // rename leaves the watcher on the old file, which inotify then drops.
    const QString folder = QFileInfo(webCommandFile()).path();
    if (QFileInfo(folder).isDir())
        m_fifoWatcher->addPath(folder);
    else
        qWarning() << "Web command folder missing:" << folder;
    eventHandlerWatchFIFO();

    connect(m_fifoWatcher, &QFileSystemWatcher::fileChanged, this, &eventHandler::eventHandlerFIFOChanged);
    connect(m_fifoWatcher, &QFileSystemWatcher::directoryChanged, this, &eventHandler::eventHandlerFIFOFolderChanged);
}

bool eventHandler::eventHandlerWatchFIFO()
{
    const QString file = webCommandFile();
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
    m_fifoSettle->start();
}

void eventHandler::eventHandlerFIFOFolderChanged(QString)
{
    // Other files of the folder come and go unnoticed; the command file (re)appearing is a change of it.
    if (eventHandlerWatchFIFO())
        m_fifoSettle->start();
}

void eventHandler::eventHandlerReadFIFO()
{
    QFile file(webCommandFile());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    QTextStream stream(&file);
    const QString line = stream.readLine();
    file.close();
    // Left as it is: the page writes the next command over it.
    eventHandlerParseFIFO(line);
}

void eventHandler::eventHandlerParseFIFO(QString line)
{
    // Split at every single blank: two blanks in a row give an empty word between them.
    const QStringList words = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const WebKeyword& keyword : kWebKeywords) {
        if (words.first() != QLatin1String(keyword.word))
            continue;
        if (keyword.argument != WebArgument::None && words.size() < 2)
            return;
        if (keyword.logLine != nullptr)
            qInfo() << keyword.logLine;
        switch (keyword.argument) {
        case WebArgument::None:
            eventHandlerProcess(keyword.event, SOURCE_WEB, nullptr);
            break;
        case WebArgument::SondeSwitch:
            eventHandlerProcess(words.at(1) == QLatin1String(kSondeOnWord) ? EVENT_SondeOn : EVENT_SondeOff,
                                SOURCE_WEB, nullptr);
            break;
        case WebArgument::Text: {
            QString text = words.at(1);  // lives until the event has been handled
            eventHandlerProcess(keyword.event, SOURCE_WEB, &text);
            break;
        }
        }
        return;
    }
}
