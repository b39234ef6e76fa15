#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QFileSystemWatcher;

// Keeps the web command file under watch whatever is done at its path: the file replaced by a rename, made a
// link and a plain file again, removed and made again, its folder removed and made again, as often as anyone
// likes. Three paths are watched: the file (only while a regular file stands there), its folder and the
// folder's parent. Every notification of any of them puts each watch back on what stands at its path now,
// judged by the identity (device and inode) of that path rather than by the watcher's own list, which keeps a
// path that inotify has dropped or that a link redirected. A check every kCheckIntervalMs does the same, as a
// backstop for a change that no notification showed (an inotify queue that overflowed while a board script
// held the loop). Lives on the main thread.
class WebCommandWatch : public QObject
{
    Q_OBJECT

public:
    static constexpr int kCheckIntervalMs = 2000;

    WebCommandWatch(const QString& file, QObject* parent);

    // Puts the three watches back on what stands at their paths; whether another thing than before now stands
    // at the file's path (a file that appeared or replaced the one before, or something that is no regular
    // file).
    bool rearm();

signals:
    // The file at the path may hold a new command: it was written, or another one stands there now.
    void fileChanged(QString path);

private:
    // What stands at a path: device, inode and type; none when nothing does.
    struct Identity
    {
        bool exists = false;
        quint64 device = 0;
        quint64 inode = 0;
        unsigned type = 0; // the S_IFMT bits
        bool operator==(const Identity& other) const
        {
            return exists == other.exists && device == other.device && inode == other.inode && type == other.type;
        }
        bool operator!=(const Identity& other) const { return !(*this == other); }
    };
    // A file's identity with its size and times: a write in place changes it.
    struct Written
    {
        Identity identity;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        qint64 changedNs = 0;
        bool operator==(const Written& other) const
        {
            return identity == other.identity && size == other.size && modifiedNs == other.modifiedNs
                && changedNs == other.changedNs;
        }
    };
    struct Watched
    {
        QString path;
        Identity identity; // what stood there when it was last (re)armed
        bool watched = false;
    };

    static Written look(const QString& path, bool followLink);
    // Re-arms one watch; whether another thing stands at its path than before.
    bool rearm(Watched& watch, bool directory);
    void announce();
    void check();

    QFileSystemWatcher* m_watcher;
    QTimer m_check;
    Watched m_parent;
    Watched m_folder;
    Watched m_file;
    Written m_announced; // the file as it was when its last change was announced
};
