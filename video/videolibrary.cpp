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
{
    m_videoCapture.statusHandler()->registerObserver(&m_outputWatch);
}

VideoLibrary::~VideoLibrary()
{
    m_videoCapture.statusHandler()->removeObserver(&m_outputWatch);
}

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

bool VideoLibrary::startPal(bool report)
{
    try {
        m_videoCapture.startVideo();
        return true;
    } catch (const std::exception& error) {
        if (report)
            qCritical() << LogTexts::kLocalOutputFailed << error.what();
        else
            qDebug() << "PAL Video not started again:" << error.what();
        return false;
    }
}

void VideoLibrary::startVideo()
{
    if (m_restartTimer != nullptr)
        m_restartTimer->stop();
    if (startPal(true) && m_videoSpell)
        m_settleTimer->start();
}

void VideoLibrary::stopVideo()
{
    // Asked to stop: no restart of a run that ended unasked before.
    if (m_restartTimer != nullptr) {
        m_restartTimer->stop();
        m_settleTimer->stop();
    }
    m_videoCapture.stopVideo();
}

void VideoLibrary::videoRunEnded()
{
    if (!m_videoCapture.videoEndedUnasked())
        return;
    if (m_restartTimer == nullptr) {
        m_restartTimer = new QTimer(this);
        m_restartTimer->setSingleShot(true);
        m_restartTimer->setInterval(kRestartMs);
        connect(m_restartTimer, &QTimer::timeout, this, &VideoLibrary::restartVideo);
        m_settleTimer = new QTimer(this);
        m_settleTimer->setSingleShot(true);
        m_settleTimer->setInterval(kRestartMs);
        connect(m_settleTimer, &QTimer::timeout, this, [this] {
            m_videoSpell = false;
            qInfo() << "PAL Video running again";
        });
    }
    m_settleTimer->stop();
    if (!m_videoSpell) {
        m_videoSpell = true;
        qWarning() << "PAL Video ended without a stop request, starting it again every" << kRestartMs / 1000 << "s";
    }
    m_restartTimer->start();
}

void VideoLibrary::restartVideo()
{
    if (startPal(false))
        m_settleTimer->start();
    else
        m_restartTimer->start();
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
