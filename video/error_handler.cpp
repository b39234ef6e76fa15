#include "video/error_handler.h"

CascadedCaptureStatusHandler::CascadedCaptureStatusHandler()
{
    pthread_mutex_init(&m_lock, nullptr);
}

CascadedCaptureStatusHandler::~CascadedCaptureStatusHandler()
{
    pthread_mutex_destroy(&m_lock);
}

// The walk runs under the lock, in the set's order: ascending addresses. Each observer gets its own copy of
// a text, as the call by value gives it.
void CascadedCaptureStatusHandler::forEach(const std::function<void(VideoCaptureStatusHandler*)>& call)
{
    pthread_mutex_lock(&m_lock);
    for (VideoCaptureStatusHandler* observer : m_observers)
        call(observer);
    pthread_mutex_unlock(&m_lock);
}

void CascadedCaptureStatusHandler::videoCaptureErrorHandler(bool flag, std::string text)
{
    forEach([&](VideoCaptureStatusHandler* observer) { observer->videoCaptureErrorHandler(flag, text); });
}

void CascadedCaptureStatusHandler::jpegCompleteHandler(int number)
{
    forEach([&](VideoCaptureStatusHandler* observer) { observer->jpegCompleteHandler(number); });
}

void CascadedCaptureStatusHandler::jpegErrorHandler(int number, std::string text)
{
    forEach([&](VideoCaptureStatusHandler* observer) { observer->jpegErrorHandler(number, text); });
}

void CascadedCaptureStatusHandler::videoRecordingCompleteHandler()
{
    forEach([](VideoCaptureStatusHandler* observer) { observer->videoRecordingCompleteHandler(); });
}

void CascadedCaptureStatusHandler::videoShutdownCompleteHandler()
{
    forEach([](VideoCaptureStatusHandler* observer) { observer->videoShutdownCompleteHandler(); });
}

void CascadedCaptureStatusHandler::cameraDetachedHandler()
{
    forEach([](VideoCaptureStatusHandler* observer) { observer->cameraDetachedHandler(); });
}

void CascadedCaptureStatusHandler::cameraAttachedHandler()
{
    forEach([](VideoCaptureStatusHandler* observer) { observer->cameraAttachedHandler(); });
}

void CascadedCaptureStatusHandler::registerObserver(VideoCaptureStatusHandler* observer)
{
    // A null observer would crash the next fan-out.
    if (observer == nullptr)
        return;
    pthread_mutex_lock(&m_lock);
    m_observers.insert(observer);
    pthread_mutex_unlock(&m_lock);
}

void CascadedCaptureStatusHandler::removeObserver(VideoCaptureStatusHandler* observer)
{
    pthread_mutex_lock(&m_lock);
    m_observers.erase(observer);
    pthread_mutex_unlock(&m_lock);
}

CascadedPlaybackStatusHandler::CascadedPlaybackStatusHandler()
{
    pthread_mutex_init(&m_lock, nullptr);
}

CascadedPlaybackStatusHandler::~CascadedPlaybackStatusHandler()
{
    pthread_mutex_destroy(&m_lock);
}

void CascadedPlaybackStatusHandler::forEach(const std::function<void(VideoPlaybackStatusHandler*)>& call)
{
    pthread_mutex_lock(&m_lock);
    for (VideoPlaybackStatusHandler* observer : m_observers)
        call(observer);
    pthread_mutex_unlock(&m_lock);
}

void CascadedPlaybackStatusHandler::videoPlaybackErrorHandler(std::string text)
{
    forEach([&](VideoPlaybackStatusHandler* observer) { observer->videoPlaybackErrorHandler(text); });
}

void CascadedPlaybackStatusHandler::videoPlaybackPausedHandler()
{
    forEach([](VideoPlaybackStatusHandler* observer) { observer->videoPlaybackPausedHandler(); });
}

void CascadedPlaybackStatusHandler::videoPlaybackRunningHandler()
{
    forEach([](VideoPlaybackStatusHandler* observer) { observer->videoPlaybackRunningHandler(); });
}

void CascadedPlaybackStatusHandler::videoShutdownCompleteHandler()
{
    forEach([](VideoPlaybackStatusHandler* observer) { observer->videoShutdownCompleteHandler(); });
}

void CascadedPlaybackStatusHandler::registerObserver(VideoPlaybackStatusHandler* observer)
{
    // A null observer would crash the next fan-out.
    if (observer == nullptr)
        return;
    pthread_mutex_lock(&m_lock);
    m_observers.insert(observer);
    pthread_mutex_unlock(&m_lock);
}

void CascadedPlaybackStatusHandler::removeObserver(VideoPlaybackStatusHandler* observer)
{
    pthread_mutex_lock(&m_lock);
    m_observers.erase(observer);
    pthread_mutex_unlock(&m_lock);
}
