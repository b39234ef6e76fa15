#pragma once

#include <QObject>
#include <QString>

#include <string>

#include "video/error_handler.h"
#include "video/videoCapture.h"

class QTimer;

// The video facade that start-up and the dispatcher drive. Lives on the main thread; the dispatcher's
// connections to it are queued, so every request runs later from the event loop. A pipeline that cannot be
// built is logged at critical level here and left idle: nothing throws into the event loop.
//
// A local output that ends without a stop request (the camera stopped delivering, or an error) is started
// again every kRestartMs until a run lasts that long, with one warning for the whole spell: a camera that
// comes back is shown again without a hand-over.
class VideoLibrary : public QObject
{
    Q_OBJECT

public:
    // Between an unasked end of the local output and its next start, and how long a restarted run must
    // last to end the spell, in milliseconds.
    static constexpr int kRestartMs = 5000;

    VideoLibrary();
    // Stops listening to the capture reports; the pipelines outlive the facade.
    ~VideoLibrary() override;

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
    // Hears the end of every run of the local output: on the main thread, from the bus watch, with the
    // cascades' locks held, so it only arms timers.
    class OutputWatch : public VideoCaptureStatusHandler
    {
    public:
        explicit OutputWatch(VideoLibrary* facade)
            : m_facade(facade)
        { }
        void videoCaptureErrorHandler(bool, std::string) override { }
        void jpegCompleteHandler(int) override { }
        void jpegErrorHandler(int, std::string) override { }
        void videoRecordingCompleteHandler() override { m_facade->videoRunEnded(); }
        void videoShutdownCompleteHandler() override { }
        void cameraDetachedHandler() override { }
        void cameraAttachedHandler() override { }

    private:
        VideoLibrary* m_facade;
    };

    // Starts the PAL output; false when its pipeline cannot be built, which is logged when `report`.
    bool startPal(bool report);
    // A run of the local output ended; one that ended unasked is started again after kRestartMs.
    void videoRunEnded();
    // The restart after an unasked end.
    void restartVideo();

    VideoCapture m_videoCapture;
    OutputWatch m_outputWatch { this };
    // Made at the first unasked end, children of the facade.
    QTimer* m_restartTimer = nullptr;
    QTimer* m_settleTimer = nullptr; // a restarted run that lasts kRestartMs ends the spell
    bool m_videoSpell = false; // the local output ended unasked and has not run kRestartMs since
};
