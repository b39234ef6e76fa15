// The network stream through the facade, on the stand-in camera and encoder.
#include <gtest/gtest.h>

#include "link/video_support.h"
#include "support/wait.h"
#include "video/videolibrary.h"

using namespace VideoTest;

namespace {
constexpr int kStreamWaitMs = 15000;
// profile_idc of H.264's baseline profile.
constexpr int kBaselineProfile = 66;
} // namespace

TEST(VideoStream, StreamsBaselineH264ToTheFirstPeerAndStopsThroughEndOfStream)
{
    HX4471_VIDEO_TEST_WITH(Elements::StandIns);
    RtpReceiver peer(8083);
    RtpReceiver otherPeer(8084);
    ASSERT_TRUE(peer.bound() && otherPeer.bound());
    StreamCapture out(stdout);
    VideoLibrary video;

    // Only the part before the NUL is the address.
    video.startStreaming(QString::fromUtf8("127.0.0.1\0junk", 14), QStringLiteral("8083"));
    EXPECT_EQ(out.text(), QByteArray("# Starting Video Stream\n# Started Video Stream\n"));

    // A second peer does not redirect the running stream.
    int mark = out.text().size();
    video.startStreaming(QStringLiteral("127.0.0.1"), QStringLiteral("8084"));
    EXPECT_EQ(out.since(mark), QByteArray("# Starting Video Stream\n"));

    ASSERT_TRUE(waitUntil([&] { return peer.sawDecodableStart(); }, kStreamWaitMs)) << peer.packets << " packets";
    EXPECT_EQ(peer.spsProfile, kBaselineProfile);
    EXPECT_EQ(peer.notVersion2, 0);
    EXPECT_EQ(otherPeer.packets, 0);

    mark = out.text().size();
    video.stopStreaming();
    EXPECT_EQ(out.since(mark), QByteArray("unref src stream\n"));
    ASSERT_TRUE(waitUntil([&] { return out.since(mark).contains("unref pipeline stream\n"); }, kStreamWaitMs));
    EXPECT_TRUE(out.since(mark).contains("STREAM:Got gstreamer event: eos\nunref pipeline stream\n"))
        << out.since(mark).toStdString();

    // Idle: stop prints nothing; a refused peer builds nothing.
    mark = out.text().size();
    video.stopStreaming();
    video.startStreaming(QStringLiteral("127.0.0.1 "), QStringLiteral("8084"));
    video.startStreaming(QStringLiteral("127.0.0.1"), QStringLiteral("65536"));
    EXPECT_EQ(out.since(mark), QByteArray("# Starting Video Stream\n# Starting Video Stream\n"));
}

TEST(VideoStream, AStreamThatEndsByItselfIsWarnedOfAndAStoppedOneIsNot)
{
    HX4471_VIDEO_TEST_WITH(Elements::StandIns);
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous
        = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
              if (type == QtWarningMsg)
                  warnings << text;
          });
    RtpReceiver peer(8083);
    StreamCapture out(stdout);
    VideoLibrary video;
    const QString ended = QStringLiteral("Video Stream ended without a stop request");

    // A camera that stops after 10 frames.
    qputenv("HX4471_CAMERA_FRAMES", "10");
    video.startStreaming(QStringLiteral("127.0.0.1"), QStringLiteral("8083"));
    qunsetenv("HX4471_CAMERA_FRAMES");
    EXPECT_TRUE(waitUntil([&] { return out.text().contains("unref pipeline stream\n"); }, kStreamWaitMs));
    EXPECT_EQ(warnings, QStringList { ended });

    int mark = out.text().size();
    video.startStreaming(QStringLiteral("127.0.0.1"), QStringLiteral("8083"));
    ASSERT_TRUE(waitUntil([&] { return peer.packets > 20; }, kStreamWaitMs));
    video.stopStreaming();
    EXPECT_TRUE(waitUntil([&] { return out.since(mark).contains("unref pipeline stream\n"); }, kStreamWaitMs));
    qInstallMessageHandler(previous);
    EXPECT_EQ(warnings, QStringList { ended });
}
