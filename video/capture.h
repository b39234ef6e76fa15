#pragma once

#include "video/error_handler.h"
#include "video/gstreamerpalpipeline.h"
#include "video/gstreamerstreampipeline.h"

// The one camera of the process: both pipelines and the head of the capture-status chain. Both pipelines
// report to the status cascade held here; the facades' cascades register on it. Created once by the first
// VideoCapture and never freed.
class capture
{
public:
    // The status cascade first, then the pipelines, which report to it (and initialise GStreamer).
    capture();
    capture(const capture&) = delete;
    capture& operator=(const capture&) = delete;

    // The frame capture loop: reads camera index 0 with OpenCV and hands every frame but the first to both
    // pipelines' pushBuffer, until a read fails. It blocks its thread for as long as frames arrive, so it is
    // meant for a capture thread of its own (a QThread started by whoever wires it), never the main thread
    // with the event loop; the pipelines' timed locks are what make that thread safe against the main
    // thread's start, stop and bus handling.
    void startCapture();

    // The capture object's status cascade, the one both pipelines report to.
    CascadedCaptureStatusHandler* statusHandler();
    // The local PAL output.
    GStreamerPALPipeline* palPipeline();
    // The network stream.
    GstreamerStreamPipeline* streamPipeline();

private:
    CascadedCaptureStatusHandler m_statusHandler;
    GStreamerPALPipeline m_palPipeline;
    GstreamerStreamPipeline m_streamPipeline;
};

// The process's one capture object: null until the first VideoCapture is made, then never reset or freed.
extern capture* capturePipeline;
