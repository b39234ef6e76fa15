#include "platform/startupfiles.h"

#include <QDebug>
#include <QFileInfo>

namespace StartupFiles {

namespace {
qint64 sizeOf(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}
} // namespace

bool isOversized(const QString& path)
{
    return sizeOf(path) > kMaxBytes;
}

bool readableAtStart(const QString& path)
{
    const qint64 size = sizeOf(path);
    if (size <= kMaxBytes)
        return true;
    qCritical().noquote() << QStringLiteral("File too large, not read: %1 is %2 bytes (at most %3 are read); going on "
                                            "with the defaults")
                                 .arg(path)
                                 .arg(size)
                                 .arg(kMaxBytes);
    return false;
}

} // namespace StartupFiles
