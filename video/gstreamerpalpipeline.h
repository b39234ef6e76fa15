#pragma once

#include <gst/gst.h>

#include <string>

#include "video/gstreamerpipelinecommon.h"

// The local video output: the camera on /dev/video0, encoded to H.264 by the platform's hardware encoder,
// sent as RTP over UDP to 127.0.0.1:8083 for a receiver outside the controller. Stopped by an end-of-stream
// so that the encoder and sender drain before the pipeline is released.
//
// Threads, lock, state machine and getPosition as GstreamerPipelineBase keeps them; this class adds the fixed
// launch description, its progress lines and, at the end of each run, the flush of the recording and the
// run-complete callback. Progress lines go to standard output directly, not through the controller's logging.
class GStreamerPALPipeline : public GstreamerPipelineBase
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

    // The bus watch; userData is the pipeline object.
    static gboolean gstreamerCallback(GstBus* bus, GstMessage* message, void* userData);
    // Releases the pipeline once it has reached the NULL state; only the first call per run does anything.
    void handleNullState();

private:
    // File flushed to storage after a run; guarded by m_lock. Nothing in this system sets it.
    std::string m_recordingPath;
};
