#include "platform/paths.h"

#include <QDir>

namespace Paths {

namespace {
QString& rootStorage()
{
    static QString value;
    return value;
}
} // namespace

void setRoot(const QString& root)
{
    QString cleaned = root.isEmpty() ? QString() : QDir::cleanPath(QDir(root).absolutePath());
    if (cleaned == QLatin1String("/"))
        cleaned.clear();
    rootStorage() = cleaned;
}

QString root()
{
    return rootStorage();
}

QString resolve(const QString& unitPath)
{
    return rootStorage() + unitPath;
}

QString binFile(const QString& name)
{
    return resolve(QLatin1String(kBinDir) + name);
}

} // namespace Paths
