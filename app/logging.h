#pragma once

#include <QString>
#include <QtGlobal>

class QMessageLogContext;
class QCoreApplication;

// The process-wide Qt message handler: debug lines to standard output, info, warning and critical lines
// appended to the command log as "dd-MM-yyyy HH:mm:ss,<type>,<message>" and written to standard error with
// their syslog priority prefix ("<6>", "<4>", "<2>"), which the journal takes as each line's priority. A link
// at the command log's path is not written through: one warning in the journal while it stands there.
void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Handler of the fatal signals: reports the signal and a short back-trace, then asks the event loop to end
// with exit code 3. Only async-signal-safe calls are made here; the loop is reached through a pipe.
void manageSegFailure(int signalNumber);

// Prepares what the crash handler needs (the pipe to the event loop, the back-trace machinery) and installs
// it for SIGSEGV, SIGILL, SIGFPE and SIGABRT, in this order; SIGTERM, SIGINT and SIGHUP reach the loop through
// the same pipe and end it with kStopExitCode. Needs the application object.
void installCrashHandler(QCoreApplication* application);

// The exit code the event loop ends with after a fatal signal.
inline constexpr int kCrashExitCode = 3;
// The exit code after a stop request (SIGTERM, SIGINT, SIGHUP): a normal end.
inline constexpr int kStopExitCode = 0;
