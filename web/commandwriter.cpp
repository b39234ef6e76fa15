#include "web/commandwriter.h"

CommandWriter::CommandWriter()
    : m_thread([this] { run(); })
{ }

CommandWriter::~CommandWriter()
{
    stop();
}

void CommandWriter::submit(const QString& line, Done done)
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            m_queue.emplace_back(line, std::move(done));
            m_wake.notify_one();
            return;
        }
    }
    CommandFile::Outcome outcome;
    outcome.error = QStringLiteral("the web service is stopping");
    done(outcome);
}

void CommandWriter::stop()
{
    std::deque<std::pair<QString, Done>> left;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
    }
    if (m_thread.joinable())
        m_thread.join();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        left.swap(m_queue);
    }
    CommandFile::Outcome outcome;
    outcome.error = QStringLiteral("the web service is stopping");
    for (auto& job : left)
        job.second(outcome);
}

void CommandWriter::run()
{
    for (;;) {
        std::pair<QString, Done> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job.second(CommandFile::write(job.first));
    }
}
