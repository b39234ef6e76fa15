#pragma once

#include <string>

class CascadedCaptureStatusHandler;

// A handle on the process's one capture object (capturePipeline): every operation acts on it, so any number
// of VideoCapture objects share one camera, one pair of pipelines and one observer chain. Each has its own
// status cascade, registered on the capture object's; components that want capture-status callbacks
// register on it.
class VideoCapture
{
public:
    // Creates the capture object if there is none yet, then this handle's cascade, registered on it.
    VideoCapture();
    // Stops the PAL output, then the stream; frees nothing (the capture object and cascades outlive it).
    virtual ~VideoCapture();
    VideoCapture(const VideoCapture&) = delete;
    VideoCapture& operator=(const VideoCapture&) = delete;

    // Runs the frame capture loop on the calling thread to its end; true.
    bool start();
    // Starts the PAL output; throws std::runtime_error when its pipeline cannot be built.
    void startVideo();
    // Stops the PAL output.
    void stopVideo();
    // Starts the stream towards ip:port; throws std::runtime_error when its pipeline cannot be built.
    void startStreaming(std::string ip, std::string port);
    // Stops the stream.
    void stopStreaming();
    // Whether the PAL output's last run ended without a stop request (its camera stopped, or an error).
    bool videoEndedUnasked() const;

    // This handle's status cascade (never freed), where observers register.
    CascadedCaptureStatusHandler* statusHandler() const;

private:
    CascadedCaptureStatusHandler* m_statusHandler;
};
