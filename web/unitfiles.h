#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

// What the page shows, read from the files the controller keeps under the root, as JSON texts. Every read is
// bounded: the logs are read from their end, up to a limit, whatever size they have grown to.
namespace UnitFiles {

// {"state": {"Group/Key": "value", ...}, "age_seconds": N, "config": {...}}: every key of the state file, how
// long ago it was last written (null and an empty object while there is no state file), and the
// configuration keys the page shows, with "limits": {"Group/Key": {"under_below": N, "over_above": N}}, the
// controller's bands for state keys, in each key's unit.
QByteArray stateJson(const QDateTime& now);
// The same as an object, with the page's further fields: "state_written_ms" (the state file's time, ms since
// 1970), "lamp" ({"step_percent", "max_percent", "max_reported_percent"}), "clock" ({"now_ms", "offset_min", "zone"}:
// the unit's clock) and "live_row" (the status log's row as the health monitor would write it now, null without a state
// file).
QJsonObject stateObject(const QDateTime& now);

// The status log's rows as an array of objects keyed by its header; with a valid since, only rows written
// at or after it.
QByteArray statusLogJson(const QDateTime& since);

// The status log's rows written from `from` up to `to` (either invalid: no bound there) as CSV, with the
// header line the file has (or the health monitor's when it has none).
QByteArray statusLogCsv(const QDateTime& from, const QDateTime& to);

// The command log's last part as the file holds it (its whole, up to some megabytes), from a whole line.
QByteArray commandLogText();

// How many waits for a settled time stamp the reads have made since the process started: the work a state
// request costs, which a missing file must not add to.
int settleWaits();

// The command log's last records, oldest first, as [{"time", "level", "message"}]; a record whose message
// holds line ends spans several lines of the file.
QByteArray commandLogJson(int records);

// The status log's time stamps and the command log's: local time "dd-MM-yyyy HH:mm:ss".
QDateTime parseLogTime(const QString& text);

// A time given by a caller: the logs' own form, ISO 8601 ("2026-12-18T09:30:00", local unless it says
// otherwise) or seconds since 1970. Invalid when it is none of these.
QDateTime parseRequestTime(const QString& text);

} // namespace UnitFiles
