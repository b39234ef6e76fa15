#pragma once
// Shared by the video tests: the stand-in environment as scripts/gst-standins-env prints it, GStreamer
// initialised once per process with or without the stand-ins, standard output and error captured, and an
// RTP receiver.

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryFile>
#include <QUdpSocket>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "video/error_handler.h"

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace VideoTest {

// The NAME=value pairs of scripts/gst-standins-env for this build.
inline QList<QPair<QByteArray, QByteArray>> standInEnvironment()
{
    QProcess script;
    script.start(QStringLiteral("sh"),
        { QStringLiteral(HX4471_SOURCE_DIR "/scripts/gst-standins-env"), QStringLiteral("--build"),
            QStringLiteral(HX4471_BINARY_DIR) });
    script.waitForFinished(10000);
    QList<QPair<QByteArray, QByteArray>> variables;
    for (QByteArray line : script.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("export "))
            continue;
        line = line.mid(7);
        const int equals = line.indexOf('=');
        QByteArray value = line.mid(equals + 1);
        if (value.size() >= 2 && value.startsWith('\'') && value.endsWith('\''))
            value = value.mid(1, value.size() - 2);
        variables.append({ line.left(equals), value });
    }
    return variables;
}

// "NAME=value" entries for a child's environment.
inline QStringList standInEnvironmentEntries()
{
    QStringList entries;
    for (const auto& [name, value] : standInEnvironment())
        entries << QString::fromLocal8Bit(name + '=' + value);
    return entries;
}

// Platform: the plugins the tests' environment names (the platform's own elements, tests/environment.cmake).
enum class Elements { StandIns, Platform };

// The environment this process was started with, before a test put the stand-ins' in place.
inline QProcessEnvironment& startEnvironment()
{
    static QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    return environment;
}

// GStreamer reads its plugin environment once per process. Initialises it the requested way if it is not
// yet; false when this process already runs it the other way (the test must then run in a child).
inline bool gstreamerReady(Elements elements)
{
    static int initialised = -1;
    if (initialised < 0) {
        startEnvironment();
        if (elements == Elements::StandIns) {
            for (const auto& [name, value] : standInEnvironment())
                qputenv(name.constData(), value);
        }
        gst_init(nullptr, nullptr);
        initialised = static_cast<int>(elements);
    }
    return initialised == static_cast<int>(elements);
}

// Runs the current test alone in a fresh process of this test program, with the environment this one was
// started with; its exit code.
inline int runCurrentTestInChild()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    child.setProcessEnvironment(startEnvironment());
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--gtest_filter=%1.%2")
                .arg(QLatin1String(info->test_suite_name()), QLatin1String(info->name())) });
    child.waitForFinished(100000);
    return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
}

// Standard output or error of this process, redirected into a file for the capture's lifetime and copied
// back to the real stream at its end (so that nothing the test framework printed meanwhile is lost).
class StreamCapture
{
public:
    explicit StreamCapture(FILE* stream)
        : m_stream(stream)
        , m_fd(fileno(stream))
    {
        m_file.open();
        std::fflush(m_stream);
        m_saved = ::dup(m_fd);
        ::dup2(m_file.handle(), m_fd);
    }
    ~StreamCapture()
    {
        const QByteArray captured = text();
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        std::fwrite(captured.constData(), 1, static_cast<size_t>(captured.size()), m_stream);
        std::fflush(m_stream);
    }
    // Everything written so far.
    QByteArray text()
    {
        std::fflush(m_stream);
        QFile reader(m_file.fileName());
        reader.open(QIODevice::ReadOnly);
        return reader.readAll();
    }
    // What was written after a mark taken with text().size().
    QByteArray since(int mark) { return text().mid(mark); }

private:
    FILE* m_stream;
    int m_fd;
    int m_saved = -1;
    QTemporaryFile m_file;
};

// Receives RTP datagrams on 127.0.0.1:port and keeps what the checks need.
class RtpReceiver
{
public:
    explicit RtpReceiver(quint16 port)
    {
        m_bound = m_socket.bind(QHostAddress::LocalHost, port);
        QObject::connect(&m_socket, &QUdpSocket::readyRead, [this] { readAll(); });
    }
    bool bound() const { return m_bound; }

    int packets = 0;
    int notVersion2 = 0;
    std::set<int> payloadTypes;
    std::set<int> nalTypes;
    // profile_idc of the first SPS seen, -1 before.
    int spsProfile = -1;

    // Whether the stream carried a sequence and a picture parameter set and an IDR picture.
    bool sawDecodableStart() const { return nalTypes.count(7) && nalTypes.count(8) && nalTypes.count(5); }

private:
    static constexpr int kHeaderSize = 12;
    static constexpr int kFuA = 28;
    static constexpr int kStapA = 24;
    static constexpr int kSps = 7;

    void readAll()
    {
        while (m_socket.hasPendingDatagrams()) {
            QByteArray datagram(static_cast<int>(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(datagram.data(), datagram.size());
            take(reinterpret_cast<const unsigned char*>(datagram.constData()), datagram.size());
        }
    }
    void take(const unsigned char* data, int size)
    {
        ++packets;
        if (size <= kHeaderSize + 1 || (data[0] >> 6) != 2) {
            ++notVersion2;
            return;
        }
        payloadTypes.insert(data[1] & 0x7f);
        const int csrcBytes = 4 * (data[0] & 0x0f);
        const unsigned char* payload = data + kHeaderSize + csrcBytes;
        const int payloadSize = size - kHeaderSize - csrcBytes;
        if (payloadSize < 2)
            return;
        const int type = payload[0] & 0x1f;
        if (type == kFuA) {
            nalTypes.insert(payload[1] & 0x1f);
        } else if (type == kStapA) {
            for (int at = 1; at + 3 <= payloadSize;) {
                const int length = (payload[at] << 8) | payload[at + 1];
                if (length == 0 || at + 2 + length > payloadSize)
                    break;
                nal(payload + at + 2, length);
                at += 2 + length;
            }
        } else {
            nal(payload, payloadSize);
        }
    }
    void nal(const unsigned char* unit, int size)
    {
        const int type = unit[0] & 0x1f;
        nalTypes.insert(type);
        if (type == kSps && size > 1 && spsProfile < 0)
            spsProfile = unit[1];
    }

    QUdpSocket m_socket;
    bool m_bound = false;
};

// Records the capture-status reports of a pipeline.
class StatusRecorder : public VideoCaptureStatusHandler
{
public:
    void videoCaptureErrorHandler(bool flag, std::string text) override
    {
        errors.push_back(std::string(flag ? "true" : "false") + "," + text);
    }
    void jpegCompleteHandler(int) override { }
    void jpegErrorHandler(int, std::string) override { }
    void videoRecordingCompleteHandler() override { ++recordingsComplete; }
    void videoShutdownCompleteHandler() override { }
    void cameraDetachedHandler() override { }
    void cameraAttachedHandler() override { }

    std::vector<std::string> errors;
    int recordingsComplete = 0;
};

} // namespace VideoTest

// Runs the rest of the test with GStreamer set up the requested way, in a child process if this one is
// already set up the other way.
#define HX4471_VIDEO_TEST_WITH(elements)                                                                               \
    do {                                                                                                               \
        if ((elements) == VideoTest::Elements::StandIns && !HX4471_WITH_STANDINS)                                      \
            GTEST_SKIP() << "the GStreamer stand-ins are not built (HX4471_BUILD_SIM is off)";                         \
        if (!VideoTest::gstreamerReady(elements)) {                                                                    \
            EXPECT_EQ(VideoTest::runCurrentTestInChild(), 0);                                                          \
            return;                                                                                                    \
        }                                                                                                              \
    } while (false)
