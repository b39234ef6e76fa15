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

// Rewrites the rooted web command file with the line and its line end, in place and with one write, so that
// the controller's watcher sees one change. Returns an empty text on success, else the reason.
QString write(const QString& line);

} // namespace CommandFile
