#pragma once

#include <pthread.h>

#include <functional>
#include <set>
#include <string>

// What the video classes report about capture and encoding. A producer holds one pointer to such an
// observer; the cascade below lets several parties listen.
class VideoCaptureStatusHandler
{
public:
    virtual ~VideoCaptureStatusHandler() = default;
    // A pipeline error; the flag is false for every error the pipelines report, the text is GStreamer's.
    virtual void videoCaptureErrorHandler(bool, std::string) = 0;
    // A still picture with this number was written.
    virtual void jpegCompleteHandler(int) = 0;
    // A still picture with this number failed, with the reason.
    virtual void jpegErrorHandler(int, std::string) = 0;
    // A run of the local output ended and its pipeline was released.
    virtual void videoRecordingCompleteHandler() = 0;
    // The video side has shut down.
    virtual void videoShutdownCompleteHandler() = 0;
    // The camera went away.
    virtual void cameraDetachedHandler() = 0;
    // The camera came (back).
    virtual void cameraAttachedHandler() = 0;
};

// What a player reports. Complete, but nothing in the controller plays video.
class VideoPlaybackStatusHandler
{
public:
    virtual ~VideoPlaybackStatusHandler() = default;
    // Playback failed, with the reason.
    virtual void videoPlaybackErrorHandler(std::string) = 0;
    // Playback paused.
    virtual void videoPlaybackPausedHandler() = 0;
    // Playback runs.
    virtual void videoPlaybackRunningHandler() = 0;
    // The player has shut down.
    virtual void videoShutdownCompleteHandler() = 0;
};

// Passes every capture report on to its registered observers, in ascending order of their addresses.
// The observers are not owned; each must stay alive while registered. The mutex is held for the whole of
// every call and is not recursive: an observer must not call back into the cascade that is calling it
// (calling into another cascade is fine; the controller's chain always locks the capture object's cascade
// before the facade's). Safe against a frame-pushing thread registering or removing meanwhile.
class CascadedCaptureStatusHandler : public VideoCaptureStatusHandler
{
public:
    // An empty cascade.
    CascadedCaptureStatusHandler();
    // Discards the set; the observers themselves are untouched.
    ~CascadedCaptureStatusHandler() override;
    CascadedCaptureStatusHandler(const CascadedCaptureStatusHandler&) = delete;
    CascadedCaptureStatusHandler& operator=(const CascadedCaptureStatusHandler&) = delete;

    // Forwards to every observer.
    void videoCaptureErrorHandler(bool, std::string) override;
    // Forwards to every observer.
    void jpegCompleteHandler(int) override;
    // Forwards to every observer.
    void jpegErrorHandler(int, std::string) override;
    // Forwards to every observer.
    void videoRecordingCompleteHandler() override;
    // Forwards to every observer.
    void videoShutdownCompleteHandler() override;
    // Forwards to every observer.
    void cameraDetachedHandler() override;
    // Forwards to every observer.
    void cameraAttachedHandler() override;

    // Adds an observer (non-null); registering it again changes nothing.
    virtual void registerObserver(VideoCaptureStatusHandler*);
    // Removes an observer; one that is not registered changes nothing.
    virtual void removeObserver(VideoCaptureStatusHandler*);

private:
    void forEach(const std::function<void(VideoCaptureStatusHandler*)>& call);

    std::set<VideoCaptureStatusHandler*, std::less<VideoCaptureStatusHandler*>> m_observers;
    pthread_mutex_t m_lock;
};

// The same cascade over playback reports.
class CascadedPlaybackStatusHandler : public VideoPlaybackStatusHandler
{
public:
    // An empty cascade.
    CascadedPlaybackStatusHandler();
    // Discards the set; the observers themselves are untouched.
    ~CascadedPlaybackStatusHandler() override;
    CascadedPlaybackStatusHandler(const CascadedPlaybackStatusHandler&) = delete;
    CascadedPlaybackStatusHandler& operator=(const CascadedPlaybackStatusHandler&) = delete;

    // Forwards to every observer.
    void videoPlaybackErrorHandler(std::string) override;
    // Forwards to every observer.
    void videoPlaybackPausedHandler() override;
    // Forwards to every observer.
    void videoPlaybackRunningHandler() override;
    // Forwards to every observer.
    void videoShutdownCompleteHandler() override;

    // Adds an observer (non-null); registering it again changes nothing.
    virtual void registerObserver(VideoPlaybackStatusHandler*);
    // Removes an observer; one that is not registered changes nothing.
    virtual void removeObserver(VideoPlaybackStatusHandler*);

private:
    void forEach(const std::function<void(VideoPlaybackStatusHandler*)>& call);

    std::set<VideoPlaybackStatusHandler*, std::less<VideoPlaybackStatusHandler*>> m_observers;
    pthread_mutex_t m_lock;
};
