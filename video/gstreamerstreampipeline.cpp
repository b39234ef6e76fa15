#include "video/gstreamerstreampipeline.h"

#include <QDebug>
#include <QString>

#include <cstdio>
#include <stdexcept>

#include "platform/textrules.h"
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
    : GstreamerPipelineBase(statusHandler)
{ }

GstreamerStreamPipeline::~GstreamerStreamPipeline()
{
    stopStreaming();
}

bool GstreamerStreamPipeline::isValidPeer(const std::string& ip, const std::string& port)
{
    unsigned long value = 0;
    if (!parseDecimal(port, 5, kMaxPort, &value) || value == 0)
        return false;

    return TextRules::isDottedQuad(QString::fromStdString(ip));
}

std::string GstreamerStreamPipeline::launchDescription(const std::string& ip, const std::string& port)
{
    return kDescriptionHead + ip + kPortSetting + port + kDescriptionTail;
}

void GstreamerStreamPipeline::startStreaming(std::string ip, std::string port)
{
    puts("# Starting Video Stream");
    // A request for another peer while a stream runs or stops does not redirect it.
    if (!isIdle())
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

    beginRun(pipeline, source, &GstreamerStreamPipeline::gstreamerCallback, this);
    puts("# Started Video Stream");
}

void GstreamerStreamPipeline::stopStreaming()
{
    endRun(nullptr, "unref src stream");
}

void GstreamerStreamPipeline::pushBuffer(const void* data, unsigned int size)
{
    // No pause after a push: the local output already paces a capture loop that feeds both.
    pushFrame(data, size, 0);
}

gboolean GstreamerStreamPipeline::gstreamerCallback(GstBus*, GstMessage* message, void* userData)
{
    printf("STREAM:Got gstreamer event: %s\n", gst_message_type_get_name(GST_MESSAGE_TYPE(message)));
    return handleBusMessage(static_cast<GstreamerStreamPipeline*>(userData), message);
}

void GstreamerStreamPipeline::handleNullState()
{
    pthread_mutex_lock(&m_lock);
    const Run run = takeRun();
    pthread_mutex_unlock(&m_lock);
    // Nobody restarts the stream: the one who asked for it must hear that it is gone.
    if (releaseRun(run, "unref pipeline stream") && lastRunEndedUnasked())
        qWarning() << "Video Stream ended without a stop request";
}
