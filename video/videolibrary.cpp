#include "video/videolibrary.h"

#include <QDebug>
#include <QTimer>

#include <exception>

#include "platform/boardscripttable.h"
#include "platform/logtexts.h"

namespace {
// GPIO 19 goes high this long after start-up, in milliseconds.
constexpr int kGpioDelayMs = 20000;

// A byte string up to its first NUL, as the pipelines take their peer.
std::string untilNul(const QString& text)
{
    return std::string(text.toUtf8().constData());
}
} // namespace

VideoLibrary::VideoLibrary()
    : QObject(nullptr)
{ }

void VideoLibrary::initCapture()
{
    // Owned by the facade, which lives as long as the process.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, SIGNAL(timeout()), this, SLOT(setGPIO()));
    timer->start(kGpioDelayMs);
}

void VideoLibrary::startCapture()
{
    try {
        m_videoCapture.start();
    } catch (const std::exception& error) {
        qCritical() << "Frame capture failed:" << error.what();
    }
}

void VideoLibrary::startVideo()
{
    try {
        m_videoCapture.startVideo();
    } catch (const std::exception& error) {
        qCritical() << LogTexts::kLocalOutputFailed << error.what();
    }
}

void VideoLibrary::stopVideo()
{
    m_videoCapture.stopVideo();
}

void VideoLibrary::startStreaming(std::string ip, std::string port)
{
    try {
        m_videoCapture.startStreaming(ip, port);
    } catch (const std::exception& error) {
        qCritical() << "Video Stream not started:" << error.what();
    }
}

void VideoLibrary::startStreaming(QString ip, QString port)
{
    std::string address = untilNul(ip);
    std::string portText = untilNul(port);
    startStreaming(address, portText);
}

void VideoLibrary::stopStreaming()
{
    m_videoCapture.stopStreaming();
}

void VideoLibrary::setGPIO()
{
    Board::run(this, Board::kGpio19, { QLatin1String(Board::kHigh) });
}

void VideoLibrary::sleepyTime()
{
    Board::run(this, Board::kPowerDown);
}
