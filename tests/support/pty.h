#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// A pseudo-terminal pair for link tests: the test holds the master and plays the peer (the MCU), the code
// under test opens the slave, usually through a symlink at ROOT/dev/serial0. Raw mode, 115200 baud. A
// reader thread collects every byte written to the slave with its arrival time, so that a peer that blocks
// its event loop (the MCU link's start-up sleeps) is still timed as the wire sees it.
class Pty
{
public:
    // One message the code under test wrote: the bytes up to and including a CR LF or LF CR pair, and the
    // arrival time of its first byte in ms on the clock of elapsedMs().
    struct Message
    {
        qint64 atMs;
        QByteArray text;
    };

    // Opens the master, sets raw mode and 115200 baud, and keeps the slave open so the master never
    // sees a hang-up while the code under test opens and closes it.
    Pty();
    ~Pty();

    // Whether the pair was created.
    bool isOpen() const;
    // The slave's device path, e.g. /dev/pts/7.
    QString slavePath() const;
    // Makes (or replaces) a symlink at linkPath that points to the slave; it is removed again with the pair.
    bool linkAt(const QString& linkPath) const;

    // Closes the master, as an MCU's end that goes away (an adapter pulled): the slave's user sees a hang-up.
    // The link goes first: the slave's number is free once the pair is closed, and a controller trying the
    // link again must not open the next pseudo-terminal given that number (another test's).
    void hangUp();

    // Writes the bytes to the master as one write where possible; false when they are not all written in time.
    bool write(const QByteArray& bytes, int timeoutMs = 1000);

    // Everything received so far.
    QByteArray received() const;
    // What was received, split into messages after each CR LF or LF CR pair; a trailing part without a
    // line end is the last message.
    QList<Message> messages() const;
    // Forgets what was received.
    void clear();
    // Runs the event loop until the received bytes contain the text; returns whether they do.
    bool waitForReceived(const QByteArray& text, int timeoutMs = 5000) const;
    // Runs the event loop until at least count complete messages have been received.
    bool waitForMessages(int count, int timeoutMs = 5000) const;
    // ms since the pair was opened (steady clock): the clock of Message::atMs.
    qint64 elapsedMs() const;

private:
    // Removes the link made by linkAt while it still points to this pair.
    void removeLink();
    void readLoop();

    int m_master = -1;
    int m_slaveHold = -1;
    QString m_slavePath;
    mutable QString m_linkPath;
    std::chrono::steady_clock::time_point m_start;
    mutable std::mutex m_mutex;
    QByteArray m_received;
    std::vector<std::pair<int, qint64>> m_chunks; // offset in m_received of each read, and its arrival time
    std::atomic<bool> m_stop { false };
    std::thread m_reader;
};
