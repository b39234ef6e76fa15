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

// A command is written once the controller has read the one before it, or this long after that one was
// written (the controller is not running, or is far behind): two commands in a row are both carried out
// however late a busy controller reads them.
inline constexpr int kTakenWaitMs = 1000;

// Rewrites the rooted web command file with the line and its line end, in place and with one write, so that
// the controller's watcher sees one change: once the last command has been read (kTakenWaitMs at most), and
// the same line as the last one only after kSameCommandSpacingMs. Returns an empty text on success, else the
// reason. Called by one thread at a time.
QString write(const QString& line);

} // namespace CommandFile
