// The local PAL output on the stand-in camera and encoder: RTP packets of H.264 on 127.0.0.1:8083, the
// end-of-stream stop and release, bus errors; and its start without the stand-ins.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "link/video_support.h"
#include "support/wait.h"
#include "video/capture.h"
#include "video/gstreamerpalpipeline.h"
#include "video/videolibrary.h"

using namespace VideoTest;

namespace {
constexpr quint16 kLocalPort = 8083;
// rtph264pay's dynamic payload type.
constexpr int kH264PayloadType = 96;
// Time for the stand-ins to come up and send a key frame, in milliseconds.
constexpr int kStreamWaitMs = 15000;
} // namespace

TEST(VideoPalOutput, SendsH264OverRtpAndStopsThroughEndOfStream)
{
    HX4471_VIDEO_TEST_WITH(Elements::StandIns);
    RtpReceiver receiver(kLocalPort);
    ASSERT_TRUE(receiver.bound());
    StatusRecorder status;
    StreamCapture errors(stderr);
    StreamCapture out(stdout);
    GStreamerPALPipeline pal(&status);

    pal.startVideo();
    EXPECT_EQ(out.text(), QByteArray("Starting PAL Video\nStarted PAL Video\n"));
    ASSERT_TRUE(waitUntil([&] { return receiver.sawDecodableStart() && receiver.packets >= 50; }, kStreamWaitMs))
        << receiver.packets << " packets";
    EXPECT_EQ(receiver.notVersion2, 0);
    EXPECT_EQ(receiver.payloadTypes, std::set<int> { kH264PayloadType });

    const int beforeStop = out.text().size();
    pal.stopVideo();
    EXPECT_EQ(out.since(beforeStop), QByteArray("# Stopping PAL Video\nalsa EOS\nunref src\n# Stopped PAL Video\n"));

    // Still draining: a start now is ignored, and so is another stop.
    const int whileStopping = out.text().size();
    pal.startVideo();
    pal.stopVideo();
    EXPECT_EQ(out.since(whileStopping), QByteArray("Starting PAL Video\n# Stopping PAL Video\n"));
    EXPECT_EQ(status.recordingsComplete, 0);

    ASSERT_TRUE(waitUntil([&] { return status.recordingsComplete == 1; }, kStreamWaitMs));
    const QByteArray afterStop = out.since(whileStopping);
    EXPECT_TRUE(afterStop.contains("Got gstreamer event: eos\nunref pipeline\n")) << afterStop.toStdString();
    EXPECT_EQ(afterStop.count("unref pipeline"), 1);
    EXPECT_TRUE(errors.text().contains("Open for flush\n: No such file or directory\n")) << errors.text().toStdString();
    EXPECT_TRUE(status.errors.empty());

    // Idle again: stop does nothing, a start builds a new run that sends again.
    const int afterRelease = out.text().size();
    pal.stopVideo();
    const int packetsBefore = receiver.packets;
    pal.startVideo();
    EXPECT_EQ(out.since(afterRelease), QByteArray("# Stopping PAL Video\nStarting PAL Video\nStarted PAL Video\n"));
    ASSERT_TRUE(waitUntil([&] { return receiver.packets > packetsBefore + 20; }, kStreamWaitMs));
    pal.stopVideo();
    ASSERT_TRUE(waitUntil([&] { return status.recordingsComplete == 2; }, kStreamWaitMs));
}

TEST(VideoPalOutput, BusErrorIsReportedOnceWithFlagFalseAndLeavesTheOutputIdle)
{
    HX4471_VIDEO_TEST_WITH(Elements::StandIns);
    StatusRecorder status;
    StreamCapture out(stdout);
    GStreamerPALPipeline pal(&status);

    qputenv("HX4471_CAMERA_MISSING", "1");
    pal.startVideo();
    qunsetenv("HX4471_CAMERA_MISSING");
    EXPECT_TRUE(out.text().startsWith("Starting PAL Video\nStarted PAL Video\n"));

    ASSERT_TRUE(waitUntil([&] { return status.recordingsComplete == 1; }, kStreamWaitMs)) << out.text().toStdString();
    // Nothing more arrives for that run.
    EXPECT_FALSE(waitUntil([&] { return status.errors.size() > 1 || status.recordingsComplete > 1; }, 300));
    EXPECT_EQ(status.errors, std::vector<std::string> { "false,Cannot identify device '/dev/video0'." });
    EXPECT_EQ(out.text().count("Got gstreamer event: error\n"), 1);

    // Idle: a new start builds again.
    const int mark = out.text().size();
    RtpReceiver receiver(kLocalPort);
    pal.startVideo();
    EXPECT_EQ(out.since(mark), QByteArray("Starting PAL Video\nStarted PAL Video\n"));
    ASSERT_TRUE(waitUntil([&] { return receiver.sawDecodableStart(); }, kStreamWaitMs));
    pal.stopVideo();
    ASSERT_TRUE(waitUntil([&] { return status.recordingsComplete == 2; }, kStreamWaitMs));
}

TEST(VideoPalOutput, FramesPushedFromACaptureThreadAreDroppedWithoutAnApplicationSource)
{
    HX4471_VIDEO_TEST_WITH(Elements::StandIns);
    StatusRecorder status;
    StreamCapture out(stdout);
    GStreamerPALPipeline pal(&status);
    pal.startVideo();

    // 25 PAL frames of 8-bit BGR, pushed from another thread while the main thread keeps its loop going.
    const std::vector<unsigned char> frame(720 * 576 * 3, 0x80);
    std::atomic<int> pushed { 0 };
    std::thread pusher([&] {
        for (int i = 0; i < 25; ++i) {
            pal.pushBuffer(frame.data(), static_cast<unsigned int>(frame.size()));
            ++pushed;
        }
    });
    EXPECT_TRUE(waitUntil([&] { return pushed == 25; }, 10000));
    pusher.join();

    // The launch description has no application source: no frame is counted.
    EXPECT_EQ(pal.getPosition(), 0u);
    EXPECT_FALSE(out.text().contains("Wait for record lock timed out"));
    pal.stopVideo();
    ASSERT_TRUE(waitUntil([&] { return status.recordingsComplete == 1; }, kStreamWaitMs));
    EXPECT_EQ(pal.getPosition(), 0u);
}

TEST(VideoFrameCapture, WithoutACameraTheLoopSaysSoAndReturns)
{
    HX4471_VIDEO_TEST_WITH(Elements::StandIns);
    qputenv("HX4471_CAMERA_MISSING", "1");
    StreamCapture out(stdout);
    {
        VideoLibrary video;
        video.startCapture();
    }
    qunsetenv("HX4471_CAMERA_MISSING");
    EXPECT_TRUE(out.text().contains("Could not open\n")) << out.text().toStdString();
    EXPECT_FALSE(out.text().contains("capture open"));
}

TEST(VideoFrameCapture, ReadsUntilTheCameraStopsDeliveringThenReturns)
{
    HX4471_VIDEO_TEST_WITH(Elements::StandIns);
    // A camera that is unplugged after 10 frames.
    qputenv("HX4471_CAMERA_FRAMES", "10");
    StreamCapture out(stdout);
    {
        VideoLibrary video;
        video.startCapture();
    }
    qunsetenv("HX4471_CAMERA_FRAMES");
    // Both pipelines idle: every frame is dropped and nothing else is said.
    EXPECT_TRUE(out.text().contains("capture openCannot read frame from video\n")) << out.text().toStdString();
    EXPECT_FALSE(out.text().contains("Could not open"));
    EXPECT_FALSE(out.text().contains("Wait for record lock timed out"));
    EXPECT_EQ(capturePipeline->palPipeline()->getPosition(), 0u);
}

TEST(VideoPalOutputWithoutStandIns, StartFailsCleanlyAndTheFacadeLogsIt)
{
    HX4471_VIDEO_TEST_WITH(Elements::Platform);
    StatusRecorder status;
    {
        StreamCapture out(stdout);
        GStreamerPALPipeline pal(&status);
        try {
            pal.startVideo();
            ADD_FAILURE() << "the local output started without an encoder";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("omxh264enc"), std::string::npos) << error.what();
        }
        pal.stopVideo();
        EXPECT_EQ(out.text(), QByteArray("Starting PAL Video\n# Stopping PAL Video\n"));
    }

    static QStringList criticals;
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
              if (type == QtCriticalMsg)
                  criticals << text;
          });
    {
        VideoLibrary video;
        video.startVideo();
        video.startVideo();
    }
    qInstallMessageHandler(previous);
    ASSERT_EQ(criticals.size(), 2);
    EXPECT_TRUE(criticals.first().startsWith(QStringLiteral("PAL Video not started: ")))
        << criticals.first().toStdString();
    EXPECT_TRUE(criticals.first().contains(QStringLiteral("omxh264enc")));
    EXPECT_TRUE(status.errors.empty());
}
