#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <QString>

#include "web/commandfile.h"

// Writes the page's commands on a thread of its own, one after the other, so that the wait for the
// controller to take each (up to a second) never holds the HTTP thread: every other request is served
// meanwhile.
class CommandWriter
{
public:
    using Done = std::function<void(const CommandFile::Outcome&)>;

    CommandWriter();
    ~CommandWriter();
    CommandWriter(const CommandWriter&) = delete;
    CommandWriter& operator=(const CommandWriter&) = delete;

    // Queues the line; done is called on the writer's thread with what became of it (or with an error once
    // the writer stops before it got to the line).
    void submit(const QString& line, Done done);
    // Ends the thread after the line it is writing; the lines still queued are answered with an error.
    void stop();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<QString, Done>> m_queue;
    bool m_stopping = false;
    std::thread m_thread;
};
