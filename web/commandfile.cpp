#include "web/commandfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include "platform/paths.h"

namespace CommandFile {

namespace {

// What a keyword takes as its second word.
enum class Argument {
    None, // nothing: an argument is refused
    OnOff, // "1" (on) or "0" (off): the controller switches off on any word but "1"; the page sends these two
    Model, // a model name, checked below
};

struct Keyword
{
    const char* word;
    Argument argument;
};

// The controller's web keywords, upper case, matched exactly by it.
constexpr Keyword kKeywords[] = {
    { "SONDE", Argument::OnOff },
    { "LAMPUP", Argument::None },
    { "LAMPDOWN", Argument::None },
    { "LAMPOFF", Argument::None },
    { "RESET", Argument::None },
    { "LOGRST", Argument::None },
    { "MODEL", Argument::Model },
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

    for (const Keyword& keyword : kKeywords) {
        if (command != QLatin1String(keyword.word))
            continue;
        Checked result;
        switch (keyword.argument) {
        case Argument::None:
            if (hasArgument)
                return refuse(QStringLiteral("%1 takes no argument").arg(command));
            result.line = command;
            break;
        case Argument::OnOff:
            if (argument != QLatin1String("1") && argument != QLatin1String("0"))
                return refuse(QStringLiteral("%1 takes the argument \"1\" (on) or \"0\" (off)").arg(command));
            result.line = command + QLatin1Char(' ') + argument;
            break;
        case Argument::Model: {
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
    return refuse(QStringLiteral("unknown command: use SONDE, LAMPUP, LAMPDOWN, LAMPOFF, RESET, LOGRST or MODEL"));
}

QString write(const QString& line)
{
    static QString lastLine;
    static QElapsedTimer lastWritten;
    if (line == lastLine && lastWritten.isValid() && lastWritten.elapsed() < kSameCommandSpacingMs)
        QThread::msleep(static_cast<unsigned long>(kSameCommandSpacingMs - lastWritten.elapsed()));
    lastLine = line;
    lastWritten.start();

    const QByteArray path = Paths::resolve(QLatin1String(Paths::kWebCommandFile)).toLocal8Bit();
    const QByteArray content = line.toLatin1() + '\n';
    // Truncated and written in place (never replaced by a rename, which would drop the controller's watch on
    // the file); a link planted in its place is not followed.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0)
        return QStringLiteral("cannot open the command file: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    ssize_t written;
    do {
        written = ::write(fd, content.constData(), static_cast<size_t>(content.size()));
    } while (written < 0 && errno == EINTR);
    const int writeErrno = errno;
    ::close(fd);
    if (written != content.size()) {
        return written < 0
            ? QStringLiteral("cannot write the command file: %1").arg(QString::fromLocal8Bit(std::strerror(writeErrno)))
            : QStringLiteral("the command file took only part of the command");
    }
    return QString();
}

} // namespace CommandFile
