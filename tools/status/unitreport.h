#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// What hx4471-status tells about a unit, read from the unit's files (under the path root) and its service,
// as one JSON object: the plain-text form is printed from the same object, so both always agree. A value
// that the files do not hold is null.
namespace UnitReport {

// How the report is gathered.
struct Options
{
    int warnings = 5; // how many of the command log's last warnings to show
    int mcuWatchMs = 1600; // how long the state file is watched for the MCU's reports
};

// One entry of the command log: "dd-MM-yyyy HH:mm:ss,<Qt message type>,<message>".
struct LogEntry
{
    QString stamp;
    int level = 0;
    QString message;
};

// The command log's entries in order; lines that do not start an entry continue the one before.
QList<LogEntry> parseCommandLog(const QByteArray& content);

// The address of the default gateway in a kernel routing table, or an empty text.
QString defaultGateway(const QByteArray& routeTable);

// Whether a kernel TCP table (/proc/net/tcp) holds an established connection to the address and port.
bool hasEstablished(const QByteArray& tcpTable, const QString& address, quint16 port);

// The whole report of the unit under the path root in force.
QJsonObject gather(const Options& options);

// The report as lines for a terminal.
QStringList format(const QJsonObject& report);

} // namespace UnitReport
