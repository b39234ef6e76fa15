#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Files that the controller stores by replacing them whole (the state file, the configuration file): a
// reader, or the next start after a power loss, finds the old file or the new one, never a part and never
// an empty one. Safe to call from any thread; the callers own what they log.
namespace FileReplace {

// Writes bytes into a new file beside path (path + "." + six letters and digits), syncs its data once and
// renames it over path. The new file takes the old one's permissions (a new path: 0666 less the umask).
// Every step is checked: on any failure the old file stays as it was, the new one is removed, false is
// returned and reason says which step failed and why ("write: No space left on device").
bool replace(const QString& path, const QByteArray& bytes, QString* reason = nullptr);

// Removes the new files that a store killed part-way left beside path, when no process holds them (a
// store holds its new file locked until the rename). For the start-up of the file's only writer. Returns
// the names of the files removed.
QStringList removeLeftovers(const QString& path);

} // namespace FileReplace
