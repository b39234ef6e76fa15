#include "app/logging.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSocketNotifier>

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "platform/commandlog.h"
#include "platform/paths.h"

namespace {

QMutex mutex;

// The syslog priority that systemd's journal reads from the start of each line on standard error:
// info 6, warning 4, critical (and fatal) 2.
const char* journalPrefix(QtMsgType type)
{
    switch (type) {
    case QtInfoMsg:
        return "<6>";
    case QtWarningMsg:
        return "<4>";
    default:
        return "<2>";
    }
}

// Every line of the message with its priority prefix, so that a multi-line message keeps its priority in
// the journal, which splits at line ends.
void writeToJournal(QtMsgType type, const QString& message)
{
    const char* prefix = journalPrefix(type);
    const QList<QByteArray> lines = message.toLocal8Bit().split('\n');
    for (const QByteArray& line : lines) {
        std::fputs(prefix, stderr);
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

constexpr int kBacktraceFrames = 10;

// Write end and read end of the pipe from the crash handler to the event loop.
int crashPipe[2] = { -1, -1 };

void writeAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written <= 0)
            return;
        data += written;
        length -= static_cast<size_t>(written);
    }
}

// "Signal Error <n>\n" without stdio, which is not async-signal-safe.
size_t formatSignalLine(char* buffer, size_t size, int signalNumber)
{
    static constexpr char kPrefix[] = "Signal Error ";
    size_t length = 0;
    for (const char* c = kPrefix; *c && length < size; ++c)
        buffer[length++] = *c;
    char digits[12];
    int count = 0;
    unsigned value = signalNumber < 0 ? static_cast<unsigned>(-signalNumber) : static_cast<unsigned>(signalNumber);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < 11);
    if (signalNumber < 0 && length < size)
        buffer[length++] = '-';
    while (count > 0 && length < size)
        buffer[length++] = digits[--count];
    if (length < size)
        buffer[length++] = '\n';
    return length;
}

} // namespace

void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Q_UNUSED(context);
    QMutexLocker lock(&mutex);

    if (type == QtDebugMsg) {
        const QByteArray text = message.toLocal8Bit();
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        return;
    }

    writeToJournal(type, message);
    QFile log(Paths::resolve(QLatin1String(Paths::kCommandLog)));
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        std::fputs("Error Creating File\n", stdout);
        std::fflush(stdout);
        return;
    }
    const QString line = CommandLog::formatEntry(QDateTime::currentDateTime(), static_cast<int>(type), message);
    log.write(line.toLocal8Bit());
    log.close();
}

void manageSegFailure(int signalNumber)
{
    char line[32];
    const size_t length = formatSignalLine(line, sizeof line, signalNumber);
    writeAll(STDOUT_FILENO, line, length);
    writeAll(STDERR_FILENO, line, length);

    ::signal(signalNumber, SIG_DFL);

    void* frames[kBacktraceFrames];
    const int depth = ::backtrace(frames, kBacktraceFrames);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);

    // The event loop reads this and ends with kCrashExitCode.
    if (crashPipe[1] >= 0) {
        const char byte = static_cast<char>(signalNumber);
        writeAll(crashPipe[1], &byte, 1);
    }
}

void stopRequested(int)
{
    // Only a byte for the loop: whatever the loop is doing (a store of the state file) is finished first.
    if (crashPipe[1] >= 0) {
        const char byte = static_cast<char>(SIGTERM);
        writeAll(crashPipe[1], &byte, 1);
    }
}

void installCrashHandler(QCoreApplication* application)
{
    // backtrace() loads its unwinder on first use, which allocates: do that now, not in the handler.
    void* warmUp[1];
    ::backtrace(warmUp, 1);

    if (crashPipe[0] < 0 && ::pipe2(crashPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        auto* notifier = new QSocketNotifier(crashPipe[0], QSocketNotifier::Read, application);
        QObject::connect(notifier, &QSocketNotifier::activated, application, [] {
            // Each byte is the number of a signal that arrived; a fatal one outweighs a stop request.
            bool crashed = false;
            char drained[16];
            ssize_t length = 0;
            while ((length = ::read(crashPipe[0], drained, sizeof drained)) > 0) {
                for (ssize_t i = 0; i < length; ++i)
                    crashed = crashed || drained[i] != static_cast<char>(SIGTERM);
            }
            if (!crashed)
                qInfo() << "Stop requested, controller ending";
            QCoreApplication::exit(crashed ? kCrashExitCode : kStopExitCode);
        });
    }

    for (const int signalNumber : { SIGSEGV, SIGILL, SIGFPE, SIGABRT })
        ::signal(signalNumber, manageSegFailure);

    // A stop by the service manager. Restarted calls: a store being written when it comes goes on.
    struct sigaction stop
    {
    };
    stop.sa_handler = stopRequested;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &stop, nullptr);
}
