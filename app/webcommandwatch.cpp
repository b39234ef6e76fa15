#include "app/webcommandwatch.h"

#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>

#include <sys/stat.h>

namespace {

constexpr qint64 kNsPerSecond = 1000 * 1000 * 1000;
constexpr unsigned kRegularFile = S_IFREG;
constexpr unsigned kFolder = S_IFDIR;

} // namespace

WebCommandWatch::WebCommandWatch(const QString& file, QObject* parent)
    : QObject(parent)
    , m_watcher(new QFileSystemWatcher(this))
{
    m_file.path = file;
    m_folder.path = QFileInfo(file).path();
    m_parent.path = QFileInfo(m_folder.path).path();

    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, [this](const QString& path) {
        if (path != m_file.path)
            return;
        // A file that was removed or renamed away has just dropped out of the watch; what stands there now
        // takes its place.
        rearm();
        announce();
    });
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString&) {
        // Other entries of the folders come and go unnoticed; another file at the path is a change of it.
        if (rearm())
            announce();
    });
    connect(&m_check, &QTimer::timeout, this, &WebCommandWatch::check);
    rearm();
    m_announced = look(m_file.path, false);
    m_check.start(kCheckIntervalMs);
}

WebCommandWatch::Written WebCommandWatch::look(const QString& path, bool followLink)
{
    Written written;
    struct stat entry
    {
    };
    const QByteArray name = QFile::encodeName(path);
    if ((followLink ? ::stat(name.constData(), &entry) : ::lstat(name.constData(), &entry)) != 0)
        return written;
    written.identity.exists = true;
    written.identity.device = static_cast<quint64>(entry.st_dev);
    written.identity.inode = static_cast<quint64>(entry.st_ino);
    written.identity.type = static_cast<unsigned>(entry.st_mode & S_IFMT);
    written.size = static_cast<qint64>(entry.st_size);
    written.modifiedNs = static_cast<qint64>(entry.st_mtim.tv_sec) * kNsPerSecond + entry.st_mtim.tv_nsec;
    written.changedNs = static_cast<qint64>(entry.st_ctim.tv_sec) * kNsPerSecond + entry.st_ctim.tv_nsec;
    return written;
}

bool WebCommandWatch::rearm()
{
    // Outside in: a folder made again is watched before the file made in it.
    rearm(m_parent, true);
    rearm(m_folder, true);
    return rearm(m_file, false);
}

bool WebCommandWatch::rearm(Watched& watch, bool directory)
{
    // Folders are followed through a link (the web root may be one), as inotify follows them. The file is
    // not: a link there is no command file (the web page never writes through one), and a watch through it
    // would follow the link's target rather than the path.
    const Identity now = look(watch.path, directory).identity;
    const bool wanted = now.exists && now.type == (directory ? kFolder : kRegularFile);
    if (now == watch.identity && watch.watched == wanted)
        return false;
    const bool another = now != watch.identity;
    // The watcher's list is no guide: it still holds a path whose inode went away until inotify says so,
    // and a path added twice is watched twice.
    m_watcher->removePath(watch.path);
    watch.watched = wanted && m_watcher->addPath(watch.path);
    watch.identity = now;
    return another && now.exists;
}

void WebCommandWatch::announce()
{
    m_announced = look(m_file.path, false);
    emit fileChanged(m_file.path);
}

void WebCommandWatch::check()
{
    const bool another = rearm();
    const Written now = look(m_file.path, false);
    // A regular file written since the last announcement without a notification, or another thing at the path.
    if (another || (now.identity.type == kRegularFile && !(now == m_announced)))
        announce();
}
