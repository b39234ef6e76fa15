#include "platform/boardscript.h"

#include <QProcess>

#include "platform/lifetime.h"
#include "platform/paths.h"

namespace BoardScript {

QByteArray runProgram(QObject* owner, const QString& program, const QStringList& arguments, int waitMs)
{
    auto* process = new QProcess(owner);
    // A child of nobody (the start-up scripts, which run for the unit's life) is kept until its child
    // ends, or the process does.
    if (owner == nullptr)
        Lifetime::untilExit(process);
    if (waitMs <= 0)
        process->setProcessChannelMode(QProcess::ForwardedChannels);

    // Release the process object once the child has ended or could not be started. The deletion is
    // deferred to the event loop, so a caller still reading the output below is unaffected.
    QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
                     &QObject::deleteLater);
    QObject::connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });

    process->start(program, arguments, QIODevice::ReadWrite);
    if (waitMs <= 0)
        return {};
    process->waitForFinished(waitMs);
    return process->readAllStandardOutput();
}

QByteArray runBinProgram(QObject* owner, const QString& scriptName, const QStringList& arguments, int waitMs)
{
    return runProgram(owner, Paths::binFile(scriptName), arguments, waitMs);
}

QByteArray runShellScript(QObject* owner, const QString& scriptName, const QStringList& arguments, int waitMs)
{
    return runProgram(owner, QLatin1String(Paths::kShell), QStringList{Paths::binFile(scriptName)} + arguments,
                      waitMs);
}

QByteArray runShellLine(QObject* owner, const QString& commandLine, int waitMs)
{
    return runProgram(owner, QStringLiteral("sh"), {QStringLiteral("-c"), commandLine}, waitMs);
}

}  // namespace BoardScript
