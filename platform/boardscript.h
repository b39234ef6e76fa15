#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

class QObject;

// Runs the unit's board scripts and tools. Every caller goes through here, so that every child process is
// started, bounded and released the same way:
//  - the child is started by posix_spawn, which shares the controller's memory with it until its exec
//    rather than copying the controller's page tables, so a start costs the same whatever the controller's
//    size; it is watched by an object owned by the calling object (deleting that ends the child);
//  - a wait is an upper bound: the caller goes on when the child ends or the time runs out, and the exit
//    status is never read;
//  - a child that outlives its wait is ended with what it started (SIGTERM, SIGKILL after kEndGraceMs), so
//    a stuck script costs no process and no descriptors once its wait is over;
//  - at most kOutputLimit bytes of a child's standard output are kept, whatever it writes;
//  - the watching object reaps its child without blocking once it has ended and releases itself, so a unit
//    that runs for months holds no zombies and no heap of dead process objects;
//  - a child that cannot be started (no process or descriptor left) is logged once per spell with the
//    reason, and the caller can be told so;
//  - a child that is not waited for runs alongside with its output passed on to ours; it, the image
//    viewer, which shows the splash image for as long as it runs, and the shutdown script, which must get
//    to the power-off, are left running.
namespace BoardScript {

// Wait bounds of the callers, in milliseconds.
inline constexpr int kNoWait = 0;
inline constexpr int kShortWait = 1000;
inline constexpr int kLongWait = 10000;

// Grace between asking a child that outlived its wait to end and killing it, in milliseconds.
inline constexpr int kEndGraceMs = 200;

// Bytes of a child's standard output kept, far above what any board script or tool prints (a few lines).
inline constexpr int kOutputLimit = 16 * 1024;

// How a run went, for callers that tell a failed run from an empty output.
enum class Outcome {
    Ended, // the child ended within its wait (or was not waited for)
    OutOfTime, // the child outlived its wait and is being ended
    NotStarted, // no child: the program is missing or the system had no process or descriptor left
};

// Starts `program` with `arguments`, waits at most waitMs for it to end (kNoWait: not at all) and returns
// what it wrote to standard output by then, up to kOutputLimit bytes. outcome, if given, says how it went.
QByteArray runProgram(
    QObject* owner, const QString& program, const QStringList& arguments, int waitMs, Outcome* outcome = nullptr);

// A board script in /home/pi/HX4471/bin/ started by its full path with an argument list.
QByteArray runBinProgram(
    QObject* owner, const QString& scriptName, const QStringList& arguments, int waitMs, Outcome* outcome = nullptr);

// A board script in /home/pi/HX4471/bin/ started through the shell, as "/bin/sh <script> <arguments>".
// The arguments reach the script as its positional parameters; the shell never parses them.
QByteArray runShellScript(
    QObject* owner, const QString& scriptName, const QStringList& arguments, int waitMs, Outcome* outcome = nullptr);

// A fixed command line of the program's own (a pipeline of tools found on PATH) run by "sh -c", sh found on
// PATH.
// Never pass outside text here.
QByteArray runShellLine(QObject* owner, const QString& commandLine, int waitMs, Outcome* outcome = nullptr);

} // namespace BoardScript
