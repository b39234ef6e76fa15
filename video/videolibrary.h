#pragma once

#include <QObject>
#include <QString>

#include <string>

#include "video/videoCapture.h"

// The video facade that start-up and the dispatcher drive. Lives on the main thread; the dispatcher's
// connections to it are queued, so every request runs later from the event loop. A pipeline that cannot be
// built is logged at critical level here and left idle: nothing throws into the event loop.
class VideoLibrary : public QObject
{
    Q_OBJECT

public:
    VideoLibrary();

signals:
    // Declared, never emitted.
    void startCaptureSignal();

public slots:
    // Arms the single-shot timer that sets GPIO 19 20 s after start-up.
    void initCapture();
    // Runs the frame capture loop on the calling thread, for as long as frames arrive: call it from a
    // capture thread, never from the main thread.
    void startCapture();
    // Starts the local PAL output pipeline.
    void startVideo();
    // Stops the local PAL output pipeline.
    void stopVideo();
    // Starts the network stream pipeline towards a peer.
    void startStreaming(std::string ip, std::string port);
    // The same, from Qt texts: each taken as UTF-8 up to its first NUL.
    void startStreaming(QString ip, QString port);
    // Stops the network stream pipeline.
    void stopStreaming();
    // Drives GPIO 19 high (waits up to 10 s for the script).
    void setGPIO();
    // Runs the shutdown script (waits up to 10 s for it).
    void sleepyTime();

private:
    VideoCapture m_videoCapture;
};
