#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The support download: the files of the archive that hx4471-collect makes on the unit, by the same list
// (tools/collect/support-files: the logs with their rotated copies, the state and configuration files, the
// board scripts' settings, the board configuration and the system's release), laid out the same way (one folder, each
// file at its unit path, a MANIFEST of what was taken and what was missing, secret-looking lines replaced), as a
// .tar.gz built in memory. What hx4471-collect adds by running commands (the journal, package versions, its checks) is
// left to it: the web service runs no program.
namespace SupportArchive {

struct Archive
{
    QString fileName; // hx4471-collect-HOST-yyyyMMdd-HHmmss.tar.gz
    QByteArray data;
};

// Builds the archive of the files under the root, as they are at `now`.
Archive build(const QDateTime& now, const QString& host);

// The bytes in gzip's form (zlib's default level), or empty when zlib fails; the archive and the service's
// compressed answers both take it.
QByteArray gzip(const QByteArray& data);

} // namespace SupportArchive
