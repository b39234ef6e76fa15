#pragma once

#include <gst/gst.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <string>

class VideoCaptureStatusHandler;

// What the two pipeline classes share to build a pipeline from a launch description.
namespace GstreamerPipelineCommon {

// Builds a pipeline from a launch description and takes the one reference to it. Throws
// std::runtime_error with the parser's message, or with "Unable to create gstreamer pipeline" when the
// parser gives nothing; a partly built pipeline is released first.
GstElement* parsePipeline(const std::string& description);

// Looks an element up by name; throws std::runtime_error with `failure` (after releasing the pipeline)
// when it is not there.
GstElement* elementByName(GstElement* pipeline, const char* name, const char* failure);

} // namespace GstreamerPipelineCommon

// The lock, the state machine (idle, running, stopping), the bus handling, the release and the frame push of
// the local output and the network stream. Each pipeline class adds its launch description, its messages and
// what the end of its run leaves to do; the bus watch reaches that class's own handleNullState through a
// template, so neither class has virtual operations.
//
// Threads: everything except the frame push runs on the main thread (the bus watch sits on the default GLib
// main context, which the Qt event loop dispatches); a capture loop may push frames from its own thread. The
// lock guards the fields against it and is never held while an event is sent, an element is released or the
// status handler is called, so an observer may call back into the facade.
class GstreamerPipelineBase
{
public:
    GstreamerPipelineBase(const GstreamerPipelineBase&) = delete;
    GstreamerPipelineBase& operator=(const GstreamerPipelineBase&) = delete;

    // Time pushed since the last start, in milliseconds (25 frames per second).
    uint64_t getPosition();
    // Whether the last run released ended without a stop request: its stream ended (the camera stopped
    // delivering) or an error ended it while it ran.
    bool lastRunEndedUnasked();

protected:
    // What a run holds: the pipeline and the camera source element, each an owned reference.
    struct Run
    {
        GstElement* pipeline = nullptr;
        GstElement* source = nullptr;
    };

    // Idle, reporting to statusHandler (not owned); initialises the lock and GStreamer.
    explicit GstreamerPipelineBase(VideoCaptureStatusHandler* statusHandler);
    // Shuts down and releases a pipeline still held once the pipeline class has stopped it: the bus watch
    // points at the object, so a pipeline still draining must not outlive it.
    ~GstreamerPipelineBase();

    // Whether no run is held or stopping.
    bool isIdle();
    // Sets a freshly built pipeline playing, watches its bus with busWatch(userData) and holds it as running
    // with the frame count at 0.
    void beginRun(GstElement* pipeline, GstElement* source, GstBusFunc busWatch, gpointer userData);
    // If running: sends end-of-stream to the source element (printing endOfStreamLine first, when given),
    // releases the source and prints unrefLine, and leaves the state stopping. False when not running.
    bool endRun(const char* endOfStreamLine, const char* unrefLine);
    // Hands a copy of one frame to the application source if running and one is attached, then pauses
    // pauseUs microseconds holding the lock (none when 0); any thread.
    void pushFrame(const void* data, unsigned int size, useconds_t pauseUs);

    // The bus watch after the pipeline class has printed its line: reports an error to the status handler,
    // sets the pipeline to NULL on end-of-stream or error, and runs self->handleNullState() when the NULL
    // state is reached. Keeps the watch installed.
    template <class Pipeline> static gboolean handleBusMessage(Pipeline* self, GstMessage* message);

    // With the lock held: takes the run out of the object and goes idle, noting whether it ended unasked;
    // an empty Run when none is held.
    Run takeRun();
    // Without the lock: releases a run that takeRun gave and prints unrefLine. False for an empty Run.
    static bool releaseRun(const Run& run, const char* unrefLine);

    // Guards every field here and the pipeline class's own.
    pthread_mutex_t m_lock;
    VideoCaptureStatusHandler* const m_statusHandler;

private:
    // Reports a bus error message to the status handler.
    void reportError(GstMessage* message);
    // For end-of-stream or error: a new reference to the pipeline held, if any; otherwise null.
    GstElement* pipelineToShutDown(GstMessage* message);
    // Whether a bus message is a state change to NULL, from whichever element.
    static bool isNullStateChange(GstMessage* message);

    GstElement* m_pipeline = nullptr;
    // The application source pushBuffer feeds; nothing in this system attaches one.
    GstElement* m_appSource = nullptr;
    GstElement* m_sourceElement = nullptr;
    int m_state = 0;
    uint64_t m_frameCount = 0;
    bool m_lastRunEndedUnasked = false;
};

template <class Pipeline> gboolean GstreamerPipelineBase::handleBusMessage(Pipeline* self, GstMessage* message)
{
    self->reportError(message);
    if (GstElement* pipeline = self->pipelineToShutDown(message)) {
        if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS)
            self->handleNullState();
        gst_object_unref(pipeline);
    }
    if (isNullStateChange(message))
        self->handleNullState();
    return TRUE;
}
