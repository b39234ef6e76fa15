#include "comms/mculog.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/paths.h"

namespace McuLog {

namespace {

// A link stood at the path at the last write (main thread only).
bool linkWarned = false;

} // namespace

void write(const QString& text)
{
    const QString path = Paths::resolve(QLatin1String(Paths::kMcuLog));
    // Through the path itself: a link there is not followed, and a FIFO without a reader does not hold the
    // controller at the open.
    const int fd = ::open(
        QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ELOOP) {
        // Once while the link stands there; the text stays in memory, as for a file that cannot be written.
        if (!linkWarned)
            qWarning().noquote() << "MCU log file not written, it is a symbolic link:" << path;
        linkWarned = true;
        return;
    }
    QFile file;
    if (fd < 0 || !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        // The line end belongs to the message, as the command log has always shown it.
        qCritical() << "Error Creating MCU Log File\n";
        return;
    }
    linkWarned = false;
    file.write(text.toUtf8());
}

} // namespace McuLog
