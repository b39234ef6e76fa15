#pragma once

#include <gst/gst.h>
#include <pthread.h>

#include <cstdint>
#include <string>

class VideoCaptureStatusHandler;

// The local video output: the camera on /dev/video0, encoded to H.264 by the platform's hardware encoder,
// sent as RTP over UDP to 127.0.0.1:8083 for a receiver outside the controller. Stopped by an end-of-stream
// so that the encoder and sender drain before the pipeline is released.
//
// Threads: start, stop, the bus watch and the release run on the main thread (the bus watch sits on the
// default GLib main context, which the Qt event loop dispatches). Only pushBuffer may come from another
// thread (a capture loop); the lock guards the fields against it and is never held while an event is sent,
// an element is released or the status handler is called, so an observer may call back into the facade.
// Progress lines go to standard output directly, not through the controller's logging.
class GStreamerPALPipeline
{
public:
    // The fixed launch description; "v4lsrc" names the camera source that stop sends its end-of-stream to.
    static const char kLaunchDescription[];

    // Idle, reporting to statusHandler (not owned); initialises GStreamer.
    explicit GStreamerPALPipeline(VideoCaptureStatusHandler* statusHandler);
    // Stops a running output; a pipeline still held is then shut down and released at once.
    ~GStreamerPALPipeline();
    GStreamerPALPipeline(const GStreamerPALPipeline&) = delete;
    GStreamerPALPipeline& operator=(const GStreamerPALPipeline&) = delete;

    // Builds and starts the pipeline if idle. Throws std::runtime_error when it cannot be built.
    void startVideo();
    // Sends end-of-stream if running; the release follows when the bus reports it.
    void stopVideo();
    // Hands a copy of one frame to the application source, if running and one is attached; any thread.
    void pushBuffer(const void* data, unsigned int size);
    // Time pushed since the last start, in milliseconds (25 frames per second).
    uint64_t getPosition();

    // The bus watch; userData is the pipeline object.
    static gboolean gstreamerCallback(GstBus* bus, GstMessage* message, void* userData);
    // Releases the pipeline once it has reached the NULL state; only the first call per run does anything.
    void handleNullState();

private:
    pthread_mutex_t m_lock;
    GstElement* m_pipeline = nullptr;
    GstElement* m_appSource = nullptr;
    GstElement* m_sourceElement = nullptr;
    std::string m_recordingPath;
    int m_state = 0;
    uint64_t m_frameCount = 0;
    VideoCaptureStatusHandler* m_statusHandler;
};
