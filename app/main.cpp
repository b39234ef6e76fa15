#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QTimer>

#include <malloc.h>

#include <cstdio>

#include "app/controller.h"
#include "app/eventhandler.h"
#include "app/logging.h"
#include "comms/commsexternal.h"
#include "comms/commsinternal.h"
#include "events/eventtypes.h"
#include "platform/boardscripttable.h"
#include "platform/lifetime.h"
#include "platform/lockfiles.h"
#include "platform/logtexts.h"
#include "platform/paths.h"
#include "platform/version.h"
#include "platform/x11threads.h"
#include "video/videolibrary.h"

int controllerMain(int argc, char** argv)
{
    // Every line must reach a pipe or the journal at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // One heap for every thread, set before any thread starts: glibc's default of an arena per thread (up to
    // eight per core) keeps the memory of each video run's streaming threads after they end, so a unit
    // that hands over between phone and local output grows by megabytes at each hand-over.
    mallopt(M_ARENA_MAX, 1);

    // One controller per unit: a second would poll the same serial line and open a second app link.
    // Taken before anything of the unit is touched, and held until the process ends.
    LockFiles::InstanceLock instance;
    const QString lockPath = Paths::resolve(QLatin1String(Paths::kInstanceLock));
    qint64 holder = 0;
    switch (instance.acquire(lockPath, &holder)) {
    case LockFiles::InstanceLock::Result::Acquired:
        break;
    case LockFiles::InstanceLock::Result::HeldByAnother:
        std::fprintf(stderr,
            "Another controller is already running on this unit (process %lld, lock %s); not starting\n",
            static_cast<long long>(holder), QFile::encodeName(lockPath).constData());
        return kAlreadyRunningExitCode;
    case LockFiles::InstanceLock::Result::Unavailable:
        // Start-up stops for nothing else either; the state store will report the folder itself.
        std::fprintf(stderr, "Controller lock %s cannot be made; starting without it\n",
            QFile::encodeName(lockPath).constData());
        break;
    }

    auto* application = new QCoreApplication(argc, argv);
    initX11Threads();
    installCrashHandler(application);
    qInstallMessageHandler(MessageHandler);

    // Each part of the version is an item of its own, as the command log has always shown it: the debug stream
    // puts a blank after every item, so the line reads two blanks after "Starting" and a blank around each dot.
    qInfo() << LogTexts::kStarting << LogTexts::kProduct << "- v" << HX4471_VERSION_MAJOR << "." << HX4471_VERSION_MINOR
            << "." << HX4471_VERSION_PATCH;

    auto* dispatcher = new eventHandler();
    auto* mcuLink = new commsInternal();
    auto* appLink = new commsExternal();
    auto* video = new VideoLibrary();
    // The controller's objects: never deleted, they live until the process ends.
    for (const QObject* object : { static_cast<QObject*>(dispatcher), static_cast<QObject*>(mcuLink),
             static_cast<QObject*>(appLink), static_cast<QObject*>(video) })
        Lifetime::untilExit(object);

    qRegisterMetaType<EVENT_TYPE_t>("EVENT_TYPE_t");
    qRegisterMetaType<SOURCE_TYPE_t>("SOURCE_TYPE_t");

    QObject::connect(dispatcher, SIGNAL(eventHandlerSendInternalCmd(QString, SOURCE_TYPE_t)), mcuLink,
        SLOT(commsInternalSendCommand(QString, SOURCE_TYPE_t)));
    QObject::connect(dispatcher, SIGNAL(eventHandlerUpdateLogs()), mcuLink, SLOT(commsInternalRequestLogs()));
    QObject::connect(
        dispatcher, SIGNAL(eventHandlerSendExternalCmd(QString)), appLink, SLOT(commsExternalSendCmd(QString)));
    QObject::connect(dispatcher, SIGNAL(eventHandlerNullParams()), appLink, SLOT(commsExternalNullParams()));
    QObject::connect(mcuLink, SIGNAL(commsInternalEvent(EVENT_TYPE_t, SOURCE_TYPE_t, void*)), dispatcher,
        SLOT(eventHandlerProcess(EVENT_TYPE_t, SOURCE_TYPE_t, void*)));
    QObject::connect(appLink, SIGNAL(commsExternalEvent(EVENT_TYPE_t, SOURCE_TYPE_t, void*)), dispatcher,
        SLOT(eventHandlerProcess(EVENT_TYPE_t, SOURCE_TYPE_t, void*)));
    QObject::connect(appLink, SIGNAL(commsExternalSetIP(QString)), dispatcher, SLOT(eventHandlerSetIPAddress(QString)));
    QObject::connect(appLink, SIGNAL(commsExternalSetPort(QString)), dispatcher, SLOT(eventHandlerSetPort(QString)));
    QObject::connect(appLink, SIGNAL(commsExternalStartStream(QString, QString)), video,
        SLOT(startStreaming(QString, QString)), Qt::QueuedConnection);
    QObject::connect(dispatcher, SIGNAL(eventHandlerStartStreaming(QString, QString)), video,
        SLOT(startStreaming(QString, QString)), Qt::QueuedConnection);
    QObject::connect(
        dispatcher, SIGNAL(eventHandlerStopStreaming()), video, SLOT(stopStreaming()), Qt::QueuedConnection);
    QObject::connect(dispatcher, SIGNAL(eventHandlerStartPAL()), video, SLOT(startVideo()), Qt::QueuedConnection);
    const bool stopConnected = static_cast<bool>(
        QObject::connect(dispatcher, SIGNAL(eventHandlerStopPAL()), video, SLOT(stopVideo()), Qt::QueuedConnection));
    qDebug() << "stop connection state:" << stopConnected;

    mcuLink->commsInternalInit();
    video->initCapture();
    QTimer::singleShot(2500, appLink, SLOT(commsExternalInit()));

    Board::run(nullptr, Board::kStartGstreamer);
    Board::run(nullptr, Board::kStartUsbMonitor);

    video->startVideo();

    const int exitCode = QCoreApplication::exec();
    delete application;
    return exitCode;
}
