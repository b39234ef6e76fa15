#include "platform/boardscript.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <signal.h>
#include <unistd.h>

#include "platform/boardscripttable.h"
#include "platform/lifetime.h"
#include "platform/paths.h"

namespace BoardScript {

namespace {

// A child that is waited for runs in a process group of its own, so that ending it when its wait runs out
// also ends what it started (the i2cget or gpioset a stuck script is waiting on).
class WaitedProcess : public QProcess
{
public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override { ::setpgid(0, 0); }
};

// Children left running when their wait is over: the image viewer shows the splash image for as long as
// it runs (its wait only gives it time to come up), and the shutdown script, ended half way (its sync
// on a slow card), would leave the unit on.
bool staysUpAfterItsWait(const QString& program, const QStringList& arguments)
{
    if (program == Paths::resolve(QLatin1String(Paths::kPngview)))
        return true;
    return program == QLatin1String(Paths::kShell) && !arguments.isEmpty()
        && arguments.first() == Paths::binFile(QLatin1String(Board::kShutdown.name));
}

// Drops the process object once its child has ended or could not be started. The deletion is deferred
// to the event loop, so a caller still reading the output is unaffected.
void releaseWhenDone(QProcess* process)
{
    QObject::connect(
        process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process, &QObject::deleteLater);
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
}

// Appends what the child wrote since the last call, up to the bound; the rest is read and dropped, so the
// child never blocks on a full pipe and its output never costs more than the bound.
void takeOutput(QProcess* process, QByteArray& output)
{
    const QByteArray chunk = process->readAllStandardOutput();
    const int room = kOutputLimit - output.size();
    if (room > 0)
        output.append(chunk.constData(), qMin(room, chunk.size()));
}

// A child that outlived its wait: it and what it started are asked to end, and killed after the grace
// (also those that ignored the request after the script itself has ended). The process object is
// released once the child has ended; the loop is not held for the grace. The group's id cannot be taken
// by another process while any of the group is left.
void endChild(QProcess* process)
{
    const qint64 pid = process->processId();
    if (process->state() != QProcess::Running || pid <= 0) {
        process->kill();
        return;
    }
    if (::kill(static_cast<pid_t>(-pid), SIGTERM) != 0)
        process->terminate();
    const QPointer<QProcess> child(process);
    QTimer::singleShot(kEndGraceMs, [child, pid] {
        ::kill(static_cast<pid_t>(-pid), SIGKILL);
        if (child && child->state() != QProcess::NotRunning)
            child->kill();
    });
}

} // namespace

QByteArray runProgram(QObject* owner, const QString& program, const QStringList& arguments, int waitMs)
{
    if (waitMs <= 0 || staysUpAfterItsWait(program, arguments)) {
        // Runs alongside and is left running; nobody reads its output, which a child not waited for
        // passes on to ours.
        auto* process = new QProcess(owner);
        // A child of nobody (the start-up scripts, which run for the unit's life) is kept until its child
        // ends, or the process does.
        if (owner == nullptr)
            Lifetime::untilExit(process);
        if (waitMs <= 0)
            process->setProcessChannelMode(QProcess::ForwardedChannels);
        releaseWhenDone(process);
        process->start(program, arguments, QIODevice::ReadWrite);
        if (waitMs > 0)
            process->waitForFinished(waitMs);
        return {};
    }

    auto* process = new WaitedProcess(owner);
    // Nobody reads a tool's error output; unread, it would pile up in the process object.
    process->setStandardErrorFile(QProcess::nullDevice());
    releaseWhenDone(process);
    process->start(program, arguments, QIODevice::ReadWrite);

    QByteArray output;
    const QDeadlineTimer deadline(waitMs);
    while (process->state() != QProcess::NotRunning && !deadline.hasExpired()) {
        const int left = static_cast<int>(qMax<qint64>(1, deadline.remainingTime()));
        if (!process->waitForReadyRead(left)) {
            // Ended, out of time, or its output closed while it runs on: then only its end is waited for.
            if (process->state() != QProcess::NotRunning && !deadline.hasExpired())
                process->waitForFinished(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
            break;
        }
        takeOutput(process, output);
    }
    takeOutput(process, output);
    if (process->state() != QProcess::NotRunning)
        endChild(process);
    return output;
}

QByteArray runBinProgram(QObject* owner, const QString& scriptName, const QStringList& arguments, int waitMs)
{
    return runProgram(owner, Paths::binFile(scriptName), arguments, waitMs);
}

QByteArray runShellScript(QObject* owner, const QString& scriptName, const QStringList& arguments, int waitMs)
{
    return runProgram(
        owner, QLatin1String(Paths::kShell), QStringList { Paths::binFile(scriptName) } + arguments, waitMs);
}

QByteArray runShellLine(QObject* owner, const QString& commandLine, int waitMs)
{
    return runProgram(owner, QStringLiteral("sh"), { QStringLiteral("-c"), commandLine }, waitMs);
}

} // namespace BoardScript
