#include "web/commandfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include <utility>

#include "platform/paths.h"
#include "platform/webkeywords.h"

namespace CommandFile {

namespace {

// The last command written, and whether the controller has taken it: a read of the file that found bytes
// after the write (an inotify IN_ACCESS; a read that finds the file empty between the truncation and the
// write raises none). The writer waits for that read before it answers, so a command is never written over
// one the controller has not yet read while it is answering (a busy controller that reads late reads the
// file once, the second command only).
class LastCommand
{
public:
    // Waits, for the same line as the last, until kSameCommandSpacingMs after it.
    void waitForTurn(const QString& line)
    {
        if (line == m_line && m_written.isValid() && m_written.elapsed() < kSameCommandSpacingMs)
            QThread::msleep(static_cast<unsigned long>(kSameCommandSpacingMs - m_written.elapsed()));
    }

    // Called with the file open for the write, before its bytes: from here on a read is a read of them.
    void arm(const QByteArray& path)
    {
        if (m_inotify < 0)
            m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        const int watch
            = m_inotify < 0 ? -1 : ::inotify_add_watch(m_inotify, path.constData(), IN_ACCESS | IN_DONT_FOLLOW);
        if (watch != m_watch && m_watch >= 0)
            ::inotify_rm_watch(m_inotify, m_watch); // the file was replaced since: its old self no longer counts
        m_watch = watch;
        drain(); // reads of what the file held before
    }

    // The line's bytes are in the file: waits for the controller to read them, kTakenWaitMs at most (not at all
    // when the watch could not be made). Whether it read them, and after how long.
    std::pair<bool, int> wrote(const QString& line)
    {
        m_line = line;
        m_written.start();
        if (m_watch < 0)
            return { false, 0 };
        for (;;) {
            const qint64 left = kTakenWaitMs - m_written.elapsed();
            if (left <= 0)
                return { false, static_cast<int>(m_written.elapsed()) };
            pollfd ready { m_inotify, POLLIN, 0 };
            const int polled = ::poll(&ready, 1, static_cast<int>(left));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                return { false, static_cast<int>(m_written.elapsed()) };
            if (polled > 0 && drain())
                return { true, static_cast<int>(m_written.elapsed()) };
        }
    }

private:
    // Reads every queued event; whether one of them was a read of the file.
    bool drain()
    {
        bool read = false;
        alignas(inotify_event) char buffer[4096];
        ssize_t got;
        while ((got = ::read(m_inotify, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                read = read || (event->wd == m_watch && (event->mask & IN_ACCESS));
                at += sizeof(inotify_event) + event->len;
            }
        }
        return read;
    }

    int m_inotify = -1;
    int m_watch = -1;
    QString m_line;
    QElapsedTimer m_written;
};

Checked refuse(const QString& reason)
{
    Checked result;
    result.error = reason;
    return result;
}

} // namespace

Checked check(const QByteArray& jsonBody)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(jsonBody, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return refuse(QStringLiteral("the body must be a JSON object such as {\"command\": \"LAMPUP\"}"));
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() != QLatin1String("command") && it.key() != QLatin1String("argument"))
            return refuse(QStringLiteral("unknown field \"%1\": only \"command\" and \"argument\"").arg(it.key()));
    }
    if (!object.value(QLatin1String("command")).isString())
        return refuse(QStringLiteral("\"command\" must be a text"));
    const QString command = object.value(QLatin1String("command")).toString();
    const QJsonValue argumentValue = object.value(QLatin1String("argument"));
    if (!argumentValue.isUndefined() && !argumentValue.isString())
        return refuse(QStringLiteral("\"argument\" must be a text"));
    const QString argument = argumentValue.toString();
    const bool hasArgument = !argumentValue.isUndefined();

    // The controller's web keywords. What the service takes after each: nothing, where an argument is refused;
    // for a switch, on or off alone (the controller switches off on any word but on); for a text, a model name,
    // the only text the controller takes.
    for (const WebKeywords::Keyword* keyword : WebKeywords::kAll) {
        if (command != QLatin1String(keyword->word))
            continue;
        Checked result;
        switch (keyword->argument) {
        case WebKeywords::Argument::None:
            if (hasArgument)
                return refuse(QStringLiteral("%1 takes no argument").arg(command));
            result.line = command;
            break;
        case WebKeywords::Argument::Switch:
            if (argument != QLatin1String(WebKeywords::kOn) && argument != QLatin1String(WebKeywords::kOff))
                return refuse(QStringLiteral("%1 takes the argument \"%2\" (on) or \"%3\" (off)")
                                  .arg(command, QLatin1String(WebKeywords::kOn), QLatin1String(WebKeywords::kOff)));
            result.line = command + QLatin1Char(' ') + argument;
            break;
        case WebKeywords::Argument::Text: {
            static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9-]{1,%1}$").arg(kMaxModelLength));
            if (!name.match(argument).hasMatch())
                return refuse(QStringLiteral("%1 takes a name of 1 to %2 letters, digits and dashes")
                                  .arg(command)
                                  .arg(kMaxModelLength));
            result.line = command + QLatin1Char(' ') + argument;
            break;
        }
        }
        result.ok = true;
        return result;
    }
    QStringList words;
    for (const WebKeywords::Keyword* keyword : WebKeywords::kAll)
        words << QLatin1String(keyword->word);
    const QString last = words.takeLast();
    return refuse(QStringLiteral("unknown command: use %1 or %2").arg(words.join(QStringLiteral(", ")), last));
}

Outcome write(const QString& line)
{
    static LastCommand last;
    last.waitForTurn(line);

    Outcome outcome;
    const QByteArray path = Paths::resolve(QLatin1String(Paths::kWebCommandFile)).toLocal8Bit();
    const QByteArray content = line.toLatin1() + '\n';
    // Truncated and written in place (never replaced by a rename, which would drop the controller's watch on
    // the file); a link planted in its place is not followed.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) {
        outcome.error
            = QStringLiteral("cannot open the command file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return outcome;
    }
    last.arm(path);
    ssize_t written;
    do {
        written = ::write(fd, content.constData(), static_cast<size_t>(content.size()));
    } while (written < 0 && errno == EINTR);
    const int writeErrno = errno;
    ::close(fd);
    if (written != content.size()) {
        outcome.error = written < 0
            ? QStringLiteral("cannot write the command file: %1").arg(QString::fromLocal8Bit(std::strerror(writeErrno)))
            : QStringLiteral("the command file took only part of the command");
        return outcome;
    }
    const auto [taken, waited] = last.wrote(line);
    outcome.taken = taken;
    outcome.waitedMs = waited;
    return outcome;
}

} // namespace CommandFile
