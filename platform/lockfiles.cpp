#include "platform/lockfiles.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LockFiles {

namespace {

// The first line of a lock file: the owner's process id.
qint64 ownerPid(const QByteArray& content, bool* ok)
{
    const int end = content.indexOf('\n');
    return content.left(end < 0 ? content.size() : end).trimmed().toLongLong(ok);
}

bool processGone(qint64 pid)
{
    if (pid == ::getpid())
        return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Whether fd still names the file at path (and not one removed by a holder that was just ending).
bool isFileAt(int fd, const QString& path)
{
    struct stat opened
    {
    };
    struct stat current
    {
    };
    return ::fstat(fd, &opened) == 0 && ::stat(QFile::encodeName(path).constData(), &current) == 0
        && opened.st_dev == current.st_dev && opened.st_ino == current.st_ino;
}

} // namespace

bool removeIfStale(const QString& lockPath)
{
    QFile lock(lockPath);
    if (!lock.exists() || !lock.open(QIODevice::ReadOnly))
        return false;
    // A lock file is a line or two; more than that is nothing of ours.
    const QByteArray content = lock.read(256);
    lock.close();
    bool ok = false;
    const qint64 pid = ownerPid(content, &ok);
    const bool stale = content.isEmpty() || (ok && pid > 0 && processGone(pid));
    return stale && QFile::remove(lockPath);
}

InstanceLock::~InstanceLock()
{
    if (m_fd < 0)
        return;
    // Removed while still held, so that a controller starting meanwhile finds the file gone and makes its own.
    ::unlink(QFile::encodeName(m_path).constData());
    ::close(m_fd);
}

InstanceLock::Result InstanceLock::acquire(const QString& path, qint64* holderPid)
{
    if (holderPid != nullptr)
        *holderPid = 0;
    const QByteArray name = QFile::encodeName(path);
    // A holder that ends between our open and our lock removes the file: then try again on the new one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Not through a link: the lock is this path's, and a dangling link would make its file elsewhere.
        const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno == ELOOP ? Result::Link : Result::Unavailable;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool held = errno == EWOULDBLOCK;
            if (held && holderPid != nullptr) {
                char buffer[32] = {};
                const ssize_t length = ::pread(fd, buffer, sizeof buffer - 1, 0);
                bool ok = false;
                const qint64 pid = length > 0 ? ownerPid(QByteArray(buffer, static_cast<int>(length)), &ok) : 0;
                *holderPid = ok ? pid : 0;
            }
            ::close(fd);
            return held ? Result::HeldByAnother : Result::Unavailable;
        }
        if (!isFileAt(fd, path)) {
            ::close(fd);
            continue;
        }
        const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + '\n';
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) < 0) {
            // The id is for the reader of a refusal only; the lock holds without it.
        }
        m_fd = fd;
        m_path = path;
        return Result::Acquired;
    }
    return Result::Unavailable;
}

} // namespace LockFiles
