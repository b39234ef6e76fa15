#include "video/module/captureloop.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <iostream>

namespace {
// Camera index 0 is /dev/video0, the camera of the pipelines' descriptions.
constexpr int kCameraIndex = 0;
// PAL: 720x576 at 25 frames per second.
constexpr double kFrameHeight = 576;
constexpr double kFrameWidth = 720;
constexpr double kFrameRate = 25;
} // namespace

extern "C" void hx4471CaptureLoop(hx4471FramePush push, void* context)
{
    cv::VideoCapture camera;
    camera.open(kCameraIndex, cv::CAP_ANY);
    if (!camera.isOpened()) {
        std::cout << "Could not open" << std::endl;
        return;
    }
    std::cout << "capture open";
    camera.set(cv::CAP_PROP_FRAME_HEIGHT, kFrameHeight);
    camera.set(cv::CAP_PROP_FRAME_WIDTH, kFrameWidth);
    camera.set(cv::CAP_PROP_FPS, kFrameRate);

    cv::Mat frame;
    // The first frame only settles the camera; it is not pushed.
    if (!camera.read(frame))
        std::cout << "error" << std::endl;

    while (camera.read(frame)) {
        // Each push copies the bytes, so the next read may overwrite the frame at once. The size is taken
        // from the frame itself (rows x columns x 3 for the camera's 8-bit three-channel frames), so that a
        // frame of another layout is never read past its end.
        if (!frame.isContinuous())
            frame = frame.clone();
        push(context, frame.data, static_cast<unsigned int>(frame.total() * frame.elemSize()));
    }

    std::cout << "Cannot read frame from video" << std::endl;
    camera.release();
    frame.release();
}
