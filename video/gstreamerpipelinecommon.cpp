#include "video/gstreamerpipelinecommon.h"

#include <gst/app/gstappsrc.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "video/error_handler.h"

namespace {

constexpr char kNoPipeline[] = "Unable to create gstreamer pipeline";

// Pipeline states, as both classes keep them.
constexpr int kIdle = 0;
constexpr int kRunning = 1;
constexpr int kStopping = 2;

// The time pushed is counted in frames of the PAL camera's rate.
constexpr unsigned long long kFramesPerSecond = 25;
constexpr unsigned long long kMillisecondsPerSecond = 1000;

// How long a frame push waits for the pipeline's lock, in seconds.
constexpr int kPushLockWaitSeconds = 1;

// Takes the lock, waiting at most kPushLockWaitSeconds on the real-time clock; false when it timed out.
bool lockForPush(pthread_mutex_t* lock)
{
    timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kPushLockWaitSeconds;
    return pthread_mutex_timedlock(lock, &deadline) == 0;
}

// Copies `size` bytes into a new buffer and hands it to the application source (which takes it).
void pushCopy(GstElement* appSource, const void* data, unsigned int size)
{
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (buffer == nullptr)
        return;
    GstMapInfo map;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        std::memcpy(map.data, data, size);
        gst_buffer_unmap(buffer, &map);
    }
    gst_app_src_push_buffer(GST_APP_SRC(appSource), buffer);
}

// Adds the bus watch of a pipeline to the default main context, which the Qt event loop dispatches.
void addBusWatch(GstElement* pipeline, GstBusFunc callback, gpointer userData)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_add_watch(bus, callback, userData);
    gst_object_unref(bus);
}

// Removes the bus watch of a pipeline being released, so that no message of a finished run reaches the
// object once it has built its next pipeline.
void removeBusWatch(GstElement* pipeline)
{
    GstBus* bus = gst_element_get_bus(pipeline);
    if (bus == nullptr)
        return;
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
}

// The error text of a bus error message.
std::string errorText(GstMessage* message)
{
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    std::string text = error != nullptr && error->message != nullptr ? error->message : "";
    if (error != nullptr)
        g_error_free(error);
    g_free(debug);
    return text;
}

} // namespace

namespace GstreamerPipelineCommon {

GstElement* parsePipeline(const std::string& description)
{
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (pipeline != nullptr)
        gst_object_ref_sink(pipeline);
    if (error != nullptr) {
        const std::string text = error->message != nullptr ? error->message : "";
        g_error_free(error);
        // A missing element still leaves a partial pipeline behind.
        if (pipeline != nullptr)
            gst_object_unref(pipeline);
        throw std::runtime_error(text);
    }
    if (pipeline == nullptr)
        throw std::runtime_error(kNoPipeline);
    return pipeline;
}

GstElement* elementByName(GstElement* pipeline, const char* name, const char* failure)
{
    GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
    if (element == nullptr) {
        gst_object_unref(pipeline);
        throw std::runtime_error(failure);
    }
    return element;
}

} // namespace GstreamerPipelineCommon

GstreamerPipelineBase::GstreamerPipelineBase(VideoCaptureStatusHandler* statusHandler)
    : m_statusHandler(statusHandler)
{
    pthread_mutex_init(&m_lock, nullptr);
    gst_init(nullptr, nullptr);
}

GstreamerPipelineBase::~GstreamerPipelineBase()
{
    pthread_mutex_lock(&m_lock);
    GstElement* pipeline = m_pipeline;
    GstElement* source = m_sourceElement;
    m_pipeline = nullptr;
    m_sourceElement = nullptr;
    m_state = kIdle;
    pthread_mutex_unlock(&m_lock);
    if (source != nullptr)
        gst_object_unref(source);
    if (pipeline != nullptr) {
        removeBusWatch(pipeline);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
    pthread_mutex_destroy(&m_lock);
}

bool GstreamerPipelineBase::isIdle()
{
    pthread_mutex_lock(&m_lock);
    const int state = m_state;
    pthread_mutex_unlock(&m_lock);
    return state == kIdle;
}

void GstreamerPipelineBase::beginRun(GstElement* pipeline, GstElement* source, GstBusFunc busWatch, gpointer userData)
{
    // A failure shows up later as an error message on the bus.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    addBusWatch(pipeline, busWatch, userData);

    pthread_mutex_lock(&m_lock);
    m_pipeline = pipeline;
    m_sourceElement = source;
    m_state = kRunning;
    m_frameCount = 0;
    pthread_mutex_unlock(&m_lock);
}

bool GstreamerPipelineBase::endRun(const char* endOfStreamLine, const char* unrefLine)
{
    pthread_mutex_lock(&m_lock);
    if (m_state != kRunning) {
        pthread_mutex_unlock(&m_lock);
        return false;
    }
    GstElement* source = m_sourceElement;
    m_sourceElement = nullptr;
    const bool hadPipeline = m_pipeline != nullptr;
    if (hadPipeline)
        m_state = kStopping;
    pthread_mutex_unlock(&m_lock);

    if (hadPipeline && source != nullptr) {
        if (endOfStreamLine != nullptr)
            puts(endOfStreamLine);
        gst_element_send_event(source, gst_event_new_eos());
    }
    if (source != nullptr) {
        gst_object_unref(source);
        puts(unrefLine);
    }
    return true;
}

void GstreamerPipelineBase::pushFrame(const void* data, unsigned int size, useconds_t pauseUs)
{
    if (!lockForPush(&m_lock)) {
        puts("Wait for record lock timed out");
        return;
    }
    if (m_state == kRunning && m_appSource != nullptr) {
        pushCopy(m_appSource, data, size);
        ++m_frameCount;
        if (pauseUs > 0)
            usleep(pauseUs);
    }
    pthread_mutex_unlock(&m_lock);
}

uint64_t GstreamerPipelineBase::getPosition()
{
    pthread_mutex_lock(&m_lock);
    const uint64_t frames = m_frameCount;
    pthread_mutex_unlock(&m_lock);
    return frames * kMillisecondsPerSecond / kFramesPerSecond;
}

bool GstreamerPipelineBase::lastRunEndedUnasked()
{
    pthread_mutex_lock(&m_lock);
    const bool unasked = m_lastRunEndedUnasked;
    pthread_mutex_unlock(&m_lock);
    return unasked;
}

GstreamerPipelineBase::Run GstreamerPipelineBase::takeRun()
{
    Run run;
    if (m_pipeline == nullptr)
        return run;
    // A stop request leaves the state stopping until the end-of-stream is back; still running, the run
    // ended by itself.
    m_lastRunEndedUnasked = m_state == kRunning;
    m_state = kIdle;
    run.pipeline = m_pipeline;
    m_pipeline = nullptr;
    // After an error the source element is still held: stop never ran for this pipeline.
    run.source = m_sourceElement;
    m_sourceElement = nullptr;
    return run;
}

bool GstreamerPipelineBase::releaseRun(const Run& run, const char* unrefLine)
{
    if (run.pipeline == nullptr)
        return false;
    if (run.source != nullptr)
        gst_object_unref(run.source);
    removeBusWatch(run.pipeline);
    gst_object_unref(run.pipeline);
    // The pipeline's buffers were freed in the arenas of its streaming threads, which glibc keeps for
    // reuse; without this a hand-over leaves the controller tens of MB larger for good.
    ::malloc_trim(0);
    puts(unrefLine);
    return true;
}

void GstreamerPipelineBase::reportError(GstMessage* message)
{
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR && m_statusHandler != nullptr)
        m_statusHandler->videoCaptureErrorHandler(false, errorText(message));
}

GstElement* GstreamerPipelineBase::pipelineToShutDown(GstMessage* message)
{
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    if (type != GST_MESSAGE_EOS && type != GST_MESSAGE_ERROR)
        return nullptr;
    pthread_mutex_lock(&m_lock);
    GstElement* pipeline = m_pipeline != nullptr ? GST_ELEMENT(gst_object_ref(m_pipeline)) : nullptr;
    pthread_mutex_unlock(&m_lock);
    return pipeline;
}

bool GstreamerPipelineBase::isNullStateChange(GstMessage* message)
{
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_STATE_CHANGED)
        return false;
    GstState oldState = GST_STATE_VOID_PENDING;
    GstState newState = GST_STATE_VOID_PENDING;
    gst_message_parse_state_changed(message, &oldState, &newState, nullptr);
    return newState == GST_STATE_NULL;
}
