#include "video/videoCapture.h"

#include <utility>

#include "video/capture.h"

VideoCapture::VideoCapture()
{
    if (capturePipeline == nullptr)
        capturePipeline = new capture();
    m_statusHandler = new CascadedCaptureStatusHandler();
    capturePipeline->statusHandler()->registerObserver(m_statusHandler);
}

VideoCapture::~VideoCapture()
{
    stopVideo();
    stopStreaming();
}

bool VideoCapture::start()
{
    capturePipeline->startCapture();
    return true;
}

void VideoCapture::startVideo()
{
    capturePipeline->palPipeline()->startVideo();
}

void VideoCapture::stopVideo()
{
    capturePipeline->palPipeline()->stopVideo();
}

void VideoCapture::startStreaming(std::string ip, std::string port)
{
    capturePipeline->streamPipeline()->startStreaming(std::move(ip), std::move(port));
}

void VideoCapture::stopStreaming()
{
    capturePipeline->streamPipeline()->stopStreaming();
}

bool VideoCapture::videoEndedUnasked() const
{
    return capturePipeline->palPipeline()->lastRunEndedUnasked();
}

CascadedCaptureStatusHandler* VideoCapture::statusHandler() const
{
    return m_statusHandler;
}
