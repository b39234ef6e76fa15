// The video facade's board scripts and the one capture object behind every VideoCapture.
#include <QTimer>

#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "support/wait.h"
#include "video/capture.h"
#include "video/videolibrary.h"

namespace {
class ErrorRecorder : public VideoCaptureStatusHandler
{
public:
    void videoCaptureErrorHandler(bool flag, std::string text) override
    {
        errors.push_back(std::to_string(flag) + "," + text);
    }
    void jpegCompleteHandler(int) override { }
    void jpegErrorHandler(int, std::string) override { }
    void videoRecordingCompleteHandler() override { }
    void videoShutdownCompleteHandler() override { }
    void cameraDetachedHandler() override { }
    void cameraAttachedHandler() override { }
    std::vector<std::string> errors;
};
} // namespace

TEST(VideoFacade, InitCaptureSetsGpio19OnceFromASingleShot20sTimer)
{
    Sandbox sandbox;
    sandbox.activate();
    VideoLibrary video;
    video.initCapture();

    const QList<QTimer*> timers = video.findChildren<QTimer*>();
    ASSERT_EQ(timers.size(), 1);
    QTimer* timer = timers.first();
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 20000);
    EXPECT_FALSE(sandbox.calls().contains(QStringLiteral("HX4471_gpio_write.sh 19 1")));

    // Let it expire now rather than in 20 s.
    timer->start(1);
    const QString gpio19 = QStringLiteral("HX4471_gpio_write.sh 19 1");
    ASSERT_TRUE(waitUntil([&] { return sandbox.calls().contains(gpio19); }));
    EXPECT_FALSE(waitUntil([&] { return sandbox.calls().count(gpio19) > 1; }, 300));
    EXPECT_FALSE(timer->isActive());
}

TEST(VideoFacade, SleepyTimeRunsTheShutdownScript)
{
    Sandbox sandbox;
    sandbox.activate();
    VideoLibrary video;
    video.sleepyTime();
    EXPECT_EQ(sandbox.calls(), QStringList { QStringLiteral("HX4471_shutdown.sh ") });
}

TEST(VideoFacade, EveryVideoCaptureSharesOneCaptureObjectAndHearsItsReports)
{
    VideoCapture first;
    capture* shared = capturePipeline;
    ASSERT_NE(shared, nullptr);
    VideoCapture second;
    EXPECT_EQ(capturePipeline, shared);

    ErrorRecorder firstObserver;
    ErrorRecorder secondObserver;
    first.statusHandler()->registerObserver(&firstObserver);
    second.statusHandler()->registerObserver(&secondObserver);
    capturePipeline->statusHandler()->videoCaptureErrorHandler(false, "Internal data stream error.");
    first.statusHandler()->removeObserver(&firstObserver);
    second.statusHandler()->removeObserver(&secondObserver);

    EXPECT_EQ(firstObserver.errors, std::vector<std::string> { "0,Internal data stream error." });
    EXPECT_EQ(secondObserver.errors, std::vector<std::string> { "0,Internal data stream error." });
}
