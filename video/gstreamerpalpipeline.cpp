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
    : GstreamerPipelineBase(statusHandler)
{ }

GStreamerPALPipeline::~GStreamerPALPipeline()
{
    stopVideo();
}

void GStreamerPALPipeline::startVideo()
{
    puts("Starting PAL Video");
    if (!isIdle())
        return;

    GstElement* pipeline = parsePipeline(kLaunchDescription);
    GstElement* source = elementByName(pipeline, kSourceName, kNoSource);
    beginRun(pipeline, source, &GStreamerPALPipeline::gstreamerCallback, this);
    puts("Started PAL Video");
}

void GStreamerPALPipeline::stopVideo()
{
    puts("# Stopping PAL Video");
    if (endRun("alsa EOS", "unref src"))
        puts("# Stopped PAL Video");
}

void GStreamerPALPipeline::pushBuffer(const void* data, unsigned int size)
{
    pushFrame(data, size, kPushPauseUs);
}

gboolean GStreamerPALPipeline::gstreamerCallback(GstBus*, GstMessage* message, void* userData)
{
    printf("Got gstreamer event: %s\n", gst_message_type_get_name(GST_MESSAGE_TYPE(message)));
    return handleBusMessage(static_cast<GStreamerPALPipeline*>(userData), message);
}

void GStreamerPALPipeline::handleNullState()
{
    pthread_mutex_lock(&m_lock);
    const Run run = takeRun();
    const std::string recordingPath = m_recordingPath;
    pthread_mutex_unlock(&m_lock);
    if (!releaseRun(run, "unref pipeline"))
        return;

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
