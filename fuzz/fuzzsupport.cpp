#include "fuzz/fuzzsupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "events/eventtypes.h"
#include "platform/paths.h"

namespace Fuzz {

namespace {

void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) { }

QTemporaryDir& rootDir()
{
    // Removed when the fuzzer ends.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/hx4471-fuzz-XXXXXX"));
    return dir;
}

} // namespace

void requireOwnNetwork()
{
    // The interfaces of this process's own network namespace (sysfs may still show the machine's).
    QFile devices(QStringLiteral("/proc/self/net/dev"));
    QStringList interfaces;
    if (devices.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = devices.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const int colon = line.indexOf(':');
            if (colon > 0)
                interfaces << QString::fromLatin1(line.left(colon).trimmed());
        }
    }
    if (interfaces != QStringList { QStringLiteral("lo") }) {
        std::fprintf(stderr, "fuzz: run me in a network namespace of my own (unshare -n, lo up); see scripts/fuzz\n");
        std::exit(2);
    }
}

void init()
{
    if (QCoreApplication::instance() != nullptr)
        return;
    static int argc = 1;
    static char name[] = "hx4471-fuzz";
    static char* argv[] = { name, nullptr };
    // Lives as long as the fuzzer: libFuzzer never returns from its loop.
    static QCoreApplication application(argc, argv);
    qInstallMessageHandler(dropMessage);
    qRegisterMetaType<EVENT_TYPE_t>("EVENT_TYPE_t");
    qRegisterMetaType<SOURCE_TYPE_t>("SOURCE_TYPE_t");
    if (!rootDir().isValid())
        std::abort();
    Paths::setRoot(rootDir().path());
    QDir().mkpath(Paths::resolve(QLatin1String(Paths::kBinDir)));
    QDir().mkpath(QFileInfo(Paths::resolve(QLatin1String(Paths::kWebCommandFile))).path());
    // The board scripts the targets reach do nothing here; a target that reads one's output writes its own.
    for (const char* script : { "HX4471_gpio_read.sh", "HX4471_gpio_write.sh", "HX4471_shutdown.sh",
             "HX4471_sonde_en_write.sh", "HX4471_stream_start.sh", "HX4471_stream_stop.sh" }) {
        const QString path = QLatin1String(Paths::kBinDir) + QLatin1String(script);
        writeFile(path, "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(root() + path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Tools found on PATH (ifconfig among them) come from here first.
    QDir().mkpath(root() + QStringLiteral("/tools"));
    qputenv("PATH", (root() + QStringLiteral("/tools:") + QString::fromLocal8Bit(qgetenv("PATH"))).toLocal8Bit());
}

QString root()
{
    return Paths::root();
}

void writeFile(const QString& unitPath, const QByteArray& data)
{
    const QString path = root() + unitPath;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        std::abort();
    file.write(data);
}

void writeCatTool(const QString& toolPath, const QString& unitPath)
{
    writeFile(toolPath, QStringLiteral("#!/bin/sh\nexec cat '%1'\n").arg(root() + unitPath).toLocal8Bit());
    QFile::setPermissions(root() + toolPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void pump()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void wire(QObject* dispatcher, QObject* mcuLink, QObject* appLink)
{
    if (mcuLink != nullptr) {
        QObject::connect(dispatcher, SIGNAL(eventHandlerSendInternalCmd(QString, SOURCE_TYPE_t)), mcuLink,
            SLOT(commsInternalSendCommand(QString, SOURCE_TYPE_t)));
        QObject::connect(dispatcher, SIGNAL(eventHandlerUpdateLogs()), mcuLink, SLOT(commsInternalRequestLogs()));
        QObject::connect(mcuLink, SIGNAL(commsInternalEvent(EVENT_TYPE_t, SOURCE_TYPE_t, void*)), dispatcher,
            SLOT(eventHandlerProcess(EVENT_TYPE_t, SOURCE_TYPE_t, void*)));
    }
    if (appLink != nullptr) {
        QObject::connect(
            dispatcher, SIGNAL(eventHandlerSendExternalCmd(QString)), appLink, SLOT(commsExternalSendCmd(QString)));
        QObject::connect(dispatcher, SIGNAL(eventHandlerNullParams()), appLink, SLOT(commsExternalNullParams()));
        QObject::connect(appLink, SIGNAL(commsExternalEvent(EVENT_TYPE_t, SOURCE_TYPE_t, void*)), dispatcher,
            SLOT(eventHandlerProcess(EVENT_TYPE_t, SOURCE_TYPE_t, void*)));
    }
}

} // namespace Fuzz
