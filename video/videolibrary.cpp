#include "video/videolibrary.h"

VideoLibrary::VideoLibrary() : QObject(nullptr) {}

void VideoLibrary::initCapture() {}
void VideoLibrary::startCapture() {}
void VideoLibrary::startVideo() {}
void VideoLibrary::stopVideo() {}
void VideoLibrary::startStreaming(std::string ip, std::string port)
{
    (void)ip;
    (void)port;
}
void VideoLibrary::startStreaming(QString ip, QString port)
{
    startStreaming(ip.toStdString(), port.toStdString());
}
void VideoLibrary::stopStreaming() {}
void VideoLibrary::setGPIO() {}
void VideoLibrary::sleepyTime() {}
