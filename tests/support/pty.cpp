#include "support/pty.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/wait.h"

namespace {

// A message ends after CR LF or LF CR; returns the end of the message that starts at from, or -1.
int messageEnd(const QByteArray& bytes, int from)
{
    for (int i = from; i + 1 < bytes.size(); ++i) {
        const char a = bytes.at(i);
        const char b = bytes.at(i + 1);
        if ((a == '\n' && b == '\r') || (a == '\r' && b == '\n'))
            return i + 2;
    }
    return -1;
}

} // namespace

Pty::Pty()
    : m_start(std::chrono::steady_clock::now())
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
        return;
    }
    char name[128] = {};
    if (::ptsname_r(m_master, name, sizeof name) != 0) {
        ::close(m_master);
        m_master = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // Reads wait in poll() and writes carry their own deadline.
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slaveHold = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);

    termios settings {};
    if (::tcgetattr(m_master, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::cfsetispeed(&settings, B115200);
        ::cfsetospeed(&settings, B115200);
        ::tcsetattr(m_master, TCSANOW, &settings);
    }
    m_reader = std::thread([this] { readLoop(); });
}

Pty::~Pty()
{
    removeLink();
    m_stop = true;
    if (m_reader.joinable())
        m_reader.join();
    if (m_slaveHold >= 0)
        ::close(m_slaveHold);
    if (m_master >= 0)
        ::close(m_master);
}

bool Pty::isOpen() const
{
    return m_master >= 0;
}

QString Pty::slavePath() const
{
    return m_slavePath;
}

bool Pty::linkAt(const QString& linkPath) const
{
    QFile::remove(linkPath);
    m_linkPath = linkPath;
    return QFile::link(m_slavePath, linkPath);
}

void Pty::removeLink()
{
    if (!m_linkPath.isEmpty() && QFile::symLinkTarget(m_linkPath) == m_slavePath)
        QFile::remove(m_linkPath);
    m_linkPath.clear();
}

void Pty::hangUp()
{
    removeLink();
    m_stop = true;
    if (m_reader.joinable())
        m_reader.join();
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

bool Pty::write(const QByteArray& bytes, int timeoutMs)
{
    if (m_master < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(m_master, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (written > 0) {
            done += static_cast<int>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd entry { m_master, POLLOUT, 0 };
        ::poll(&entry, 1, 10);
    }
    return true;
}

void Pty::readLoop()
{
    char buffer[4096];
    while (!m_stop) {
        pollfd entry { m_master, POLLIN, 0 };
        if (::poll(&entry, 1, 10) <= 0 || !(entry.revents & POLLIN)) {
            // POLLHUP without a slave open would spin; the held slave fd prevents it, the pause covers the rest.
            if (entry.revents & (POLLHUP | POLLERR))
                ::usleep(5000);
            continue;
        }
        const ssize_t count = ::read(m_master, buffer, sizeof buffer);
        if (count <= 0) {
            ::usleep(5000);
            continue;
        }
        const qint64 at = elapsedMs();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_chunks.emplace_back(m_received.size(), at);
        m_received.append(buffer, static_cast<int>(count));
    }
}

QByteArray Pty::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

QList<Pty::Message> Pty::messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QList<Message> result;
    size_t chunk = 0;
    int from = 0;
    while (from < m_received.size()) {
        while (chunk + 1 < m_chunks.size() && m_chunks[chunk + 1].first <= from)
            ++chunk;
        int end = messageEnd(m_received, from);
        if (end < 0)
            end = m_received.size();
        result.append(Message { m_chunks[chunk].second, m_received.mid(from, end - from) });
        from = end;
    }
    return result;
}

void Pty::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_received.clear();
    m_chunks.clear();
}

bool Pty::waitForReceived(const QByteArray& text, int timeoutMs) const
{
    return waitUntil([&] { return received().contains(text); }, timeoutMs);
}

bool Pty::waitForMessages(int count, int timeoutMs) const
{
    return waitUntil(
        [&] {
            const QList<Message> all = messages();
            int complete = all.size();
            if (!all.isEmpty() && messageEnd(all.last().text, 0) < 0)
                --complete;
            return complete >= count;
        },
        timeoutMs);
}

qint64 Pty::elapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start).count();
}
