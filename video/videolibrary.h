#pragma once

#include <QObject>
#include <QString>

#include <string>

// The video facade that start-up and the dispatcher drive.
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
    // Runs the frame capture loop on the calling thread.
    void startCapture();
    // Starts the local PAL output pipeline.
    void startVideo();
    // Stops the local PAL output pipeline.
    void stopVideo();
    // Starts the network stream pipeline towards a peer.
    void startStreaming(std::string ip, std::string port);
    // The same, from Qt texts.
    void startStreaming(QString ip, QString port);
    // Stops the network stream pipeline.
    void stopStreaming();
    // Drives GPIO 19 high.
    void setGPIO();
    // Runs the shutdown script.
    void sleepyTime();
};
