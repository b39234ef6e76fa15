#pragma once

#include <QByteArray>
#include <QString>

// The page's controls, carried out the way the controller reads them: one keyword line written over the web
// command file. Only the keywords the controller knows are accepted, each with the argument it takes.
namespace CommandFile {

// A model name: plain letters, digits and dashes, at most this many.
inline constexpr int kMaxModelLength = 32;

struct Checked
{
    bool ok = false;
    QString line; // the keyword line to write, without its line end (when ok)
    QString error; // why the request was refused (when not ok)
};

// Checks a request body ({"command": "LAMPUP"} or {"command": "MODEL", "argument": "x60"}).
Checked check(const QByteArray& jsonBody);

// The controller takes the same line written within 50 ms of the write it was carried out from as the same
// rewrite: the same command is written no sooner than this after the last time, so that two taps are two steps.
inline constexpr int kSameCommandSpacingMs = 120;

// After a write, how long the writer waits for the controller to read the line (it reads the file within some
// milliseconds of the change while it runs). Past this the answer says "written, not taken": the controller
// is not running, or is far behind.
inline constexpr int kTakenWaitMs = 1000;

// What became of one command.
struct Outcome
{
    QString error; // empty when the line was written
    bool taken = false; // the controller read the line within kTakenWaitMs
    int waitedMs = 0; // from the write to the read, or to the end of the wait
};

// Rewrites the rooted web command file with the line and its line end, in place and with one write, so that
// the controller's watcher sees one change, and waits for the controller to read it (kTakenWaitMs at most).
// The same line as the last one is written only after kSameCommandSpacingMs. Called by one thread at a time:
// the caller's (CommandWriter's) own, never the HTTP thread, since it waits.
Outcome write(const QString& line);

} // namespace CommandFile
