#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

#include <cstdio>

#include "app/controller.h"
#include "app/eventhandler.h"
#include "app/eventtypes.h"
#include "app/logging.h"
#include "comms/commsexternal.h"
#include "comms/commsinternal.h"
#include "platform/boardscripttable.h"
#include "platform/version.h"
#include "platform/x11threads.h"
#include "video/videolibrary.h"

int controllerMain(int argc, char** argv)
{
    // Every line must reach a pipe or the journal at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    auto* application = new QCoreApplication(argc, argv);
    initX11Threads();
    installCrashHandler(application);
    qInstallMessageHandler(MessageHandler);

    // Each part of the version is an item of its own, as the command log has always shown it: the debug stream
    // puts a blank after every item, so the line reads two blanks after "Starting" and a blank around each dot.
    qInfo() << "Starting " << "HX4471" << "- v" << HX4471_VERSION_MAJOR << "." << HX4471_VERSION_MINOR << "."
            << HX4471_VERSION_PATCH;

    auto* dispatcher = new eventHandler();
    auto* mcuLink = new commsInternal();
    auto* appLink = new commsExternal();
    auto* video = new VideoLibrary();

    qRegisterMetaType<EVENT_TYPE_t>("EVENT_TYPE_t");
    qRegisterMetaType<SOURCE_TYPE_t>("SOURCE_TYPE_t");

    QObject::connect(dispatcher, SIGNAL(eventHandlerSendInternalCmd(QString, SOURCE_TYPE_t)), mcuLink,
                     SLOT(commsInternalSendCommand(QString, SOURCE_TYPE_t)));
    QObject::connect(dispatcher, SIGNAL(eventHandlerUpdateLogs()), mcuLink, SLOT(commsInternalRequestLogs()));
    QObject::connect(dispatcher, SIGNAL(eventHandlerSendExternalCmd(QString)), appLink,
                     SLOT(commsExternalSendCmd(QString)));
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
    QObject::connect(dispatcher, SIGNAL(eventHandlerStopStreaming()), video, SLOT(stopStreaming()),
                     Qt::QueuedConnection);
    QObject::connect(dispatcher, SIGNAL(eventHandlerStartPAL()), video, SLOT(startVideo()), Qt::QueuedConnection);
    const bool stopConnected = static_cast<bool>(QObject::connect(dispatcher, SIGNAL(eventHandlerStopPAL()), video,
                                                                  SLOT(stopVideo()), Qt::QueuedConnection));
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
