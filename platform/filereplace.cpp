#include "platform/filereplace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileReplace {

namespace {

constexpr int kSuffixLength = 6;
constexpr int kNameAttempts = 100;
constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Six letters and digits, with at least one that is not a lower-case letter, so that no plain word beside
// the file ("HX4471.ini.backup") ever reads as one of ours. QSaveFile, which stored these files before,
// made its names the same way, without that rule.
bool isOurSuffix(const QString& suffix)
{
    if (suffix.size() != kSuffixLength)
        return false;
    bool marked = false;
    for (const QChar c : suffix) {
        const ushort ch = c.unicode();
        const bool lower = ch >= 'a' && ch <= 'z';
        if (!lower && !(ch >= 'A' && ch <= 'Z') && !(ch >= '0' && ch <= '9'))
            return false;
        marked = marked || !lower;
    }
    return marked;
}

QString newSuffix()
{
    QString suffix;
    do {
        suffix.clear();
        for (int i = 0; i < kSuffixLength; ++i)
            suffix += QLatin1Char(kSuffixChars[QRandomGenerator::global()->bounded(int(sizeof kSuffixChars - 1))]);
    } while (!isOurSuffix(suffix));
    return suffix;
}

bool fail(QString* reason, const char* step, int error)
{
    if (reason != nullptr)
        *reason = QLatin1String(step) + QLatin1String(": ") + QString::fromLocal8Bit(std::strerror(error));
    return false;
}

bool writeAll(int fd, const QByteArray& bytes, int* error)
{
    const char* data = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

} // namespace

bool replace(const QString& path, const QByteArray& bytes, QString* reason)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temporary = target + '.' + newSuffix().toLatin1();
        // 0666 less the umask, as any new file of ours; an existing file's own permissions follow below.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            return fail(reason, "create", errno);
    }
    if (fd < 0)
        return fail(reason, "create", EEXIST);

    // Held until the rename: removeLeftovers() at the next start takes only files that nobody holds.
    ::flock(fd, LOCK_EX);
    int error = 0;
    const char* step = nullptr;
    struct stat old
    {
    };
    if (::stat(target.constData(), &old) == 0 && ::fchmod(fd, old.st_mode & 07777) != 0) {
        step = "permissions";
        error = errno;
    } else if (!writeAll(fd, bytes, &error)) {
        step = "write";
    } else if (::fdatasync(fd) != 0) {
        step = "data sync";
        error = errno;
    }
    // A close can report a write the kernel could not finish (a network file system).
    if (::close(fd) != 0 && step == nullptr) {
        step = "close";
        error = errno;
    }
    if (step == nullptr && ::rename(temporary.constData(), target.constData()) != 0) {
        step = "rename";
        error = errno;
    }
    if (step == nullptr)
        return true;
    ::unlink(temporary.constData());
    return fail(reason, step, error);
}

QStringList removeLeftovers(const QString& path)
{
    const QFileInfo info(path);
    const QString prefix = info.fileName() + QLatin1Char('.');
    QStringList removed;
    const QDir folder = info.dir();
    const QStringList candidates
        = folder.entryList(QStringList { prefix + QLatin1String("??????") }, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : candidates) {
        if (!isOurSuffix(name.mid(prefix.size())))
            continue;
        const QByteArray file = QFile::encodeName(folder.filePath(name));
        const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat status
        {
        };
        // A store that made its file but has not locked it yet loses it here: its rename fails, it says
        // so, and its next store writes again.
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::unlink(file.constData()) == 0)
            removed << name;
        ::close(fd);
    }
    return removed;
}

} // namespace FileReplace
