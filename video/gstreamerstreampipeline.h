#pragma once

#include <gst/gst.h>

#include <string>

#include "video/gstreamerpipelinecommon.h"

// The camera's video to a peer on the network: the local output's capture and encoding, with the encoder
// held to the baseline profile without B-frames, as RTP over UDP to the host and port of each start
// request. The twin of GStreamerPALPipeline, with the same threads, lock, state machine and getPosition
// (GstreamerPipelineBase); it has no recording to flush and tells no observer when a run ends.
class GstreamerStreamPipeline : public GstreamerPipelineBase
{
public:
    // Idle, reporting to statusHandler (not owned); initialises GStreamer.
    explicit GstreamerStreamPipeline(VideoCaptureStatusHandler* statusHandler);
    // Stops a running stream; a pipeline still held is then shut down and released at once.
    ~GstreamerStreamPipeline();
    GstreamerStreamPipeline(const GstreamerStreamPipeline&) = delete;
    GstreamerStreamPipeline& operator=(const GstreamerStreamPipeline&) = delete;

    // Builds and starts the stream towards ip:port if idle and the peer is valid. Throws
    // std::runtime_error when the pipeline cannot be built.
    void startStreaming(std::string ip, std::string port);
    // Sends end-of-stream if running; the release follows when the bus reports it.
    void stopStreaming();
    // Hands a copy of one frame to the application source, if running and one is attached; any thread.
    void pushBuffer(const void* data, unsigned int size);

    // The bus watch; userData is the pipeline object.
    static gboolean gstreamerCallback(GstBus* bus, GstMessage* message, void* userData);
    // Releases the pipeline once it has reached the NULL state; only the first call per run does anything.
    void handleNullState();

    // Whether ip is a dotted-decimal IPv4 address (four numbers 0 to 255, no leading zeros) and port a
    // decimal number 1 to 65535 (no leading zeros), with nothing else in either. Only such a peer goes into
    // a launch description: anything else could add elements or settings to it, and a leading zero would
    // let the address resolver read the number as octal.
    static bool isValidPeer(const std::string& ip, const std::string& port);
    // The launch description towards a peer: the fixed 228-character head, then the address, the port and
    // the closing sync setting of the udpsink.
    static std::string launchDescription(const std::string& ip, const std::string& port);
};
