// The report path's baselines: reads MCU report lines ("COILER:VALUE N") from a serial device and stores
// each value in the state file, with nothing else in between.
//   hx4471-bench-store settings ROOT DEVICE   one store through the controller's settings class
//   hx4471-bench-store bare ROOT DEVICE       a bare rewrite of the bytes that class writes: the file written
//                                             anew beside the old one, synced, and renamed over it
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/statekeys.h"
#include "telemetry/settings.h"

namespace {
constexpr char kReport[] = "COILER:VALUE ";

// The state file's bytes with the coiler line's value replaced, as the settings class would write them.
QByteArray withCoiler(const QByteArray& file, const QByteArray& value)
{
    const QByteArray key("\nCoiler=");
    const int at = file.indexOf(key);
    if (at < 0)
        return file;
    const int start = at + key.size();
    const int end = file.indexOf('\n', start);
    QByteArray result = file;
    result.replace(start, (end < 0 ? file.size() : end) - start, value);
    return result;
}

bool bareStore(const QString& path, const QByteArray& bytes)
{
    const QByteArray target = path.toLocal8Bit();
    const QByteArray temporary = target + ".bench";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())) == bytes.size();
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    return written && synced && ::rename(temporary.constData(), target.constData()) == 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "settings") != 0 && std::strcmp(argv[1], "bare") != 0)) {
        std::fprintf(stderr, "usage: %s settings|bare ROOT DEVICE\n", argv[0]);
        return 2;
    }
    QCoreApplication application(argc, argv);
    Paths::setRoot(QString::fromLocal8Bit(argv[2]));
    const bool bare = std::strcmp(argv[1], "bare") == 0;

    const int fd = ::open(argv[3], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[3]);
        return 1;
    }
    termios mode {};
    if (::tcgetattr(fd, &mode) == 0) {
        ::cfmakeraw(&mode);
        ::tcsetattr(fd, TCSANOW, &mode);
    }

    settings store(nullptr);
    store.settingsSetValue(QLatin1String(StateKeys::kCameraCoiler), 0);
    const QString path = Paths::resolve(QLatin1String(Paths::kStateFile));
    QByteArray file;
    if (bare) {
        QFile current(path);
        if (current.open(QIODevice::ReadOnly))
            file = current.readAll();
    }

    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return 0;
        pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
                line.pop_back();
            if (line.compare(0, sizeof kReport - 1, kReport) != 0)
                continue;
            const std::string value = line.substr(sizeof kReport - 1);
            if (bare)
                bareStore(path, withCoiler(file, QByteArray::fromStdString(value)));
            else
                store.settingsSetValue(QLatin1String(StateKeys::kCameraCoiler), std::stoi(value));
        }
    }
}
