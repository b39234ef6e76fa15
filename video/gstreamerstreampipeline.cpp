#include "video/gstreamerstreampipeline.h"

#include <cstdio>
#include <stdexcept>

#include "video/error_handler.h"
#include "video/gstreamerpipelinecommon.h"

using namespace GstreamerPipelineCommon;

namespace {

// Everything up to the udpsink's host: PAL capture, the encoder named so that start can set its caps,
// B-frames off (the app's decoder takes baseline), target-bitrate in bit/s, control-rate 1 variable rate.
constexpr char kDescriptionHead[]
    = "v4l2src device=/dev/video0 name=v4l2src ! queue ! videoconvert ! "
      "video/x-raw,width=720,height=576,framerate=25/1 ! queue ! "
      "omxh264enc name=omxh264enc target-bitrate=4000000 control-rate=1 b-frames=0 !  rtph264pay ! "
      "udpsink host=";
constexpr char kPortSetting[] = " port=";
constexpr char kDescriptionTail[] = " sync=false";

constexpr char kSourceName[] = "v4l2src";
constexpr char kNoSource[] = "Unable to connect to v4l2src";
constexpr char kEncoderName[] = "omxh264enc";
constexpr char kNoEncoder[] = "Unable to connect to omxh264enc";

// What the app's decoder takes.
constexpr char kEncodedMediaType[] = "video/x-h264";
constexpr char kProfile[] = "baseline";
constexpr char kLevel[] = "3";

constexpr int kAddressParts = 4;
constexpr unsigned long kMaxAddressPart = 255;
constexpr unsigned long kMaxPort = 65535;

// A decimal number of at most `maxDigits` digits, without a leading zero (a lone "0" is allowed), no
// larger than maxValue.
bool parseDecimal(const std::string& text, size_t maxDigits, unsigned long maxValue, unsigned long* value)
{
    if (text.empty() || text.size() > maxDigits)
        return false;
    if (text.size() > 1 && text[0] == '0')
        return false;
    unsigned long result = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<unsigned long>(c - '0');
    }
    if (result > maxValue)
        return false;
    *value = result;
    return true;
}

} // namespace

GstreamerStreamPipeline::GstreamerStreamPipeline(VideoCaptureStatusHandler* statusHandler)
    : m_statusHandler(statusHandler)
{
    pthread_mutex_init(&m_lock, nullptr);
    gst_init(nullptr, nullptr);
}

GstreamerStreamPipeline::~GstreamerStreamPipeline()
{
    stopStreaming();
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

bool GstreamerStreamPipeline::isValidPeer(const std::string& ip, const std::string& port)
{
    unsigned long value = 0;
    if (!parseDecimal(port, 5, kMaxPort, &value) || value == 0)
        return false;

    size_t begin = 0;
    for (int part = 0; part < kAddressParts; ++part) {
        const size_t dot = ip.find('.', begin);
        const bool last = part == kAddressParts - 1;
        if (last != (dot == std::string::npos))
            return false;
        const size_t end = last ? ip.size() : dot;
        if (!parseDecimal(ip.substr(begin, end - begin), 3, kMaxAddressPart, &value))
            return false;
        begin = end + 1;
    }
    return true;
}

std::string GstreamerStreamPipeline::launchDescription(const std::string& ip, const std::string& port)
{
    return kDescriptionHead + ip + kPortSetting + port + kDescriptionTail;
}

void GstreamerStreamPipeline::startStreaming(std::string ip, std::string port)
{
    puts("# Starting Video Stream");
    pthread_mutex_lock(&m_lock);
    const int state = m_state;
    pthread_mutex_unlock(&m_lock);
    // A request for another peer while a stream runs or stops does not redirect it.
    if (state != kIdle)
        return;
    if (!isValidPeer(ip, port))
        return;

    GstElement* pipeline = parsePipeline(launchDescription(ip, port));
    GstElement* source = elementByName(pipeline, kSourceName, kNoSource);
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline), kEncoderName);
    if (encoder == nullptr) {
        gst_object_unref(source);
        gst_object_unref(pipeline);
        throw std::runtime_error(kNoEncoder);
    }

    GstCaps* caps = gst_caps_new_simple(
        kEncodedMediaType, "profile", G_TYPE_STRING, kProfile, "level", G_TYPE_STRING, kLevel, nullptr);
    g_object_set(encoder, "caps", caps, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(encoder);

    // A failure shows up later as an error message on the bus.
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    addBusWatch(pipeline, &GstreamerStreamPipeline::gstreamerCallback, this);

    pthread_mutex_lock(&m_lock);
    m_pipeline = pipeline;
    m_sourceElement = source;
    m_state = kRunning;
    m_frameCount = 0;
    pthread_mutex_unlock(&m_lock);
    puts("# Started Video Stream");
}

void GstreamerStreamPipeline::stopStreaming()
{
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

    if (hadPipeline && source != nullptr)
        gst_element_send_event(source, gst_event_new_eos());
    if (source != nullptr) {
        gst_object_unref(source);
        puts("unref src stream");
    }
}

void GstreamerStreamPipeline::pushBuffer(const void* data, unsigned int size)
{
    if (!lockForPush(&m_lock)) {
        puts("Wait for record lock timed out");
        return;
    }
    if (m_state == kRunning && m_appSource != nullptr) {
        pushCopy(m_appSource, data, size);
        ++m_frameCount;
    }
    pthread_mutex_unlock(&m_lock);
}

uint64_t GstreamerStreamPipeline::getPosition()
{
    pthread_mutex_lock(&m_lock);
    const uint64_t frames = m_frameCount;
    pthread_mutex_unlock(&m_lock);
    return frames * kMillisecondsPerSecond / kFramesPerSecond;
}

gboolean GstreamerStreamPipeline::gstreamerCallback(GstBus*, GstMessage* message, void* userData)
{
    auto* self = static_cast<GstreamerStreamPipeline*>(userData);
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    printf("STREAM:Got gstreamer event: %s\n", gst_message_type_get_name(type));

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

void GstreamerStreamPipeline::handleNullState()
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
    pthread_mutex_unlock(&m_lock);

    if (source != nullptr)
        gst_object_unref(source);
    removeBusWatch(pipeline);
    gst_object_unref(pipeline);
    puts("unref pipeline stream");
}
