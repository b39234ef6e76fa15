#include "video/gstreamerpalpipeline.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "video/error_handler.h"
#include "video/gstreamerpipelinecommon.h"

using namespace GstreamerPipelineCommon;

// 720x576 at 25 frames per second is PAL; target-bitrate is in bit/s, control-rate 1 is variable rate.
// The two blanks before rtph264pay are part of the unit's description.
const char GStreamerPALPipeline::kLaunchDescription[]
    = "v4l2src device=/dev/video0 name=v4lsrc ! queue ! videoconvert ! "
      "video/x-raw,width=720,height=576,framerate=25/1 ! queue ! "
      "omxh264enc target-bitrate=4000000 control-rate=1 !  rtph264pay ! "
      "udpsink host=127.0.0.1 port=8083 sync=false";

namespace {
constexpr char kSourceName[] = "v4lsrc";
constexpr char kNoSource[] = "Unable to connect to v4lsrc";
// A frame push pauses this long, in microseconds, holding the lock: it paces a capture loop.
constexpr useconds_t kPushPauseUs = 1000;
} // namespace

GStreamerPALPipeline::GStreamerPALPipeline(VideoCaptureStatusHandler* statusHandler)
    : m_statusHandler(statusHandler)
{
    pthread_mutex_init(&m_lock, nullptr);
    gst_init(nullptr, nullptr);
}

GStreamerPALPipeline::~GStreamerPALPipeline()
{
    stopVideo();
    // The bus watch points at this object: a pipeline still draining must not outlive it.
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

void GStreamerPALPipeline::startVideo()
{
    puts("Starting PAL Video");
    pthread_mutex_lock(&m_lock);
    const int state = m_state;
    pthread_mutex_unlock(&m_lock);
    if (state != kIdle)
        return;

    GstElement* pipeline = parsePipeline(kLaunchDescription);
    GstElement* source = elementByName(pipeline, kSourceName, kNoSource);

    // A failure shows up later as an error message on the bus.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    addBusWatch(pipeline, &GStreamerPALPipeline::gstreamerCallback, this);

    pthread_mutex_lock(&m_lock);
    m_pipeline = pipeline;
    m_sourceElement = source;
    m_state = kRunning;
    m_frameCount = 0;
    pthread_mutex_unlock(&m_lock);
    puts("Started PAL Video");
}

void GStreamerPALPipeline::stopVideo()
{
    puts("# Stopping PAL Video");
    pthread_mutex_lock(&m_lock);
    if (m_state != kRunning) {
        pthread_mutex_unlock(&m_lock);
        return;
    }
    GstElement* source = m_sourceElement;
    m_sourceElement = nullptr;
    const bool hadPipeline = m_pipeline != nullptr;
    if (hadPipeline)
        m_state = kStopping;
    pthread_mutex_unlock(&m_lock);

    if (hadPipeline && source != nullptr) {
        puts("alsa EOS");
        gst_element_send_event(source, gst_event_new_eos());
    }
    if (source != nullptr) {
        gst_object_unref(source);
        puts("unref src");
    }
    puts("# Stopped PAL Video");
}

void GStreamerPALPipeline::pushBuffer(const void* data, unsigned int size)
{
    if (!lockForPush(&m_lock)) {
        puts("Wait for record lock timed out");
        return;
    }
    if (m_state == kRunning && m_appSource != nullptr) {
        pushCopy(m_appSource, data, size);
        ++m_frameCount;
        usleep(kPushPauseUs);
    }
    pthread_mutex_unlock(&m_lock);
}

uint64_t GStreamerPALPipeline::getPosition()
{
    pthread_mutex_lock(&m_lock);
    const uint64_t frames = m_frameCount;
    pthread_mutex_unlock(&m_lock);
    return frames * kMillisecondsPerSecond / kFramesPerSecond;
}

gboolean GStreamerPALPipeline::gstreamerCallback(GstBus*, GstMessage* message, void* userData)
{
    auto* self = static_cast<GStreamerPALPipeline*>(userData);
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    printf("Got gstreamer event: %s\n", gst_message_type_get_name(type));

    if (type == GST_MESSAGE_ERROR && self->m_statusHandler != nullptr)
        self->m_statusHandler->videoCaptureErrorHandler(false, errorText(message));

    if (type == GST_MESSAGE_EOS || type == GST_MESSAGE_ERROR) {
        pthread_mutex_lock(&self->m_lock);
        GstElement* pipeline = self->m_pipeline != nullptr ? GST_ELEMENT(gst_object_ref(self->m_pipeline)) : nullptr;
        pthread_mutex_unlock(&self->m_lock);
        if (pipeline != nullptr) {
            if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_SUCCESS)
                self->handleNullState();
            gst_object_unref(pipeline);
        }
    }

    if (isNullStateChange(message))
        self->handleNullState();
    return TRUE;
}

void GStreamerPALPipeline::handleNullState()
{
    pthread_mutex_lock(&m_lock);
    if (m_pipeline == nullptr) {
        pthread_mutex_unlock(&m_lock);
        return;
    }
    m_state = kIdle;
    GstElement* pipeline = m_pipeline;
    m_pipeline = nullptr;
    // After an error the source element is still held: stop never ran for this pipeline.
    GstElement* source = m_sourceElement;
    m_sourceElement = nullptr;
    const std::string recordingPath = m_recordingPath;
    pthread_mutex_unlock(&m_lock);

    if (source != nullptr)
        gst_object_unref(source);
    removeBusWatch(pipeline);
    gst_object_unref(pipeline);
    puts("unref pipeline");

    // The recording, if there was one, must be on storage before anyone is told the run is complete.
    const int file = open(recordingPath.c_str(), O_RDWR);
    if (file >= 0) {
        fsync(file);
        close(file);
    } else {
        fflush(stdout);
        perror("Open for flush\n");
    }

    if (m_statusHandler != nullptr)
        m_statusHandler->videoRecordingCompleteHandler();
}
