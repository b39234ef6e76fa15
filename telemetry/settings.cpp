#include "telemetry/settings.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSettings>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/filereplace.h"
#include "platform/initext.h"
#include "platform/lockfiles.h"
#include "platform/paths.h"
#include "platform/startupfiles.h"
#include "platform/statekeys.h"
#include "platform/version.h"

namespace {

// The state file's path, once a lock file that a killed controller left on it is gone: reading the last
// run's values takes that lock and would wait half a minute for a dead one to age out.
QString stateFileReadyToOpen()
{
    const QString path = Paths::resolve(QLatin1String(Paths::kStateFile));
    LockFiles::removeIfStale(path + QLatin1String(Paths::kStoreLockSuffix));
    // New files of stores that a power loss cut short: nothing reads them, and each would stay for good.
    for (const QString& name : FileReplace::removeLeftovers(path))
        qInfo().noquote() << "Removed the temporary file of an unfinished store:" << name;
    return path;
}

// Every live writer, for waitUntilStored().
std::mutex writersMutex;
std::set<StateFileWriter*> writers;

} // namespace

// The thread that writes the state file: it takes the latest snapshot handed over, writes it whole and
// waits for the next. Snapshots handed over while it writes replace one another, so the file is at most one
// write behind the store and never goes back to an older state. A failed write is logged once per spell
// (through the process's message handler, which takes its own lock) and the next snapshot tries again.
class StateFileWriter
{
public:
    explicit StateFileWriter(const QString& path)
        : m_path(path)
        , m_thread([this] { run(); })
    {
        const std::lock_guard<std::mutex> lock(writersMutex);
        writers.insert(this);
    }

    ~StateFileWriter()
    {
        {
            const std::lock_guard<std::mutex> lock(writersMutex);
            writers.erase(this);
        }
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        m_thread.join(); // after the last snapshot is written
    }

    // Main thread: the whole state as it is now; the QMap's data is shared, not copied, until it changes.
    void hand(const QMap<QString, QVariant>& snapshot)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_pending = snapshot;
        }
        m_wake.notify_one();
    }

    void waitUntilIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_pending && !m_writing; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_pending || m_stopping; });
            if (!m_pending)
                return;
            QMap<QString, QVariant> snapshot = std::move(*m_pending);
            m_pending.reset();
            m_writing = true;
            lock.unlock();
            write(snapshot);
            snapshot.clear();
            lock.lock();
            m_writing = false;
            m_idle.notify_all();
        }
    }

    // Writer thread.
    void write(const QMap<QString, QVariant>& snapshot)
    {
        QString reason;
        if (FileReplace::replace(m_path, IniText::text(snapshot), &reason)) {
            if (m_failing)
                qInfo() << "State file stored again";
            m_failing = false;
            return;
        }
        if (!m_failing)
            qWarning().noquote() << "State file not stored:" << reason;
        m_failing = true;
    }

    const QString m_path;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::optional<QMap<QString, QVariant>> m_pending; // m_mutex
    bool m_writing = false; // m_mutex
    bool m_stopping = false; // m_mutex
    bool m_failing = false; // writer thread only
    std::thread m_thread; // last: started once the members above are made
};

settings::settings(QObject* parent)
    : QObject(parent)
    , m_path(stateFileReadyToOpen())
    , m_writer(std::make_unique<StateFileWriter>(m_path))
{
    // The controller's objects are never deleted: its last stores reach the file when the loop ends.
    if (QCoreApplication::instance() != nullptr)
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [] { waitUntilStored(); });

    // The last run's values stay, read as QSettings reads them (which takes its lock once); a file over the
    // bound is not read, and the first store replaces it.
    if (StartupFiles::readableAtStart(m_path)) {
        const QSettings lastRun(m_path, QSettings::IniFormat);
        for (const QString& key : lastRun.allKeys())
            m_values.insert(key, lastRun.value(key));
    }
    const QString version = QStringLiteral("V%1.%2.%3")
                                .arg(QLatin1String(HX4471_VERSION_MAJOR), QLatin1String(HX4471_VERSION_MINOR),
                                    QLatin1String(HX4471_VERSION_PATCH));
    settingsSetValue(QLatin1String(StateKeys::kSoftwareVersion), version);
}

settings::~settings() = default;

void settings::waitUntilStored()
{
    const std::lock_guard<std::mutex> lock(writersMutex);
    for (StateFileWriter* writer : writers)
        writer->waitUntilIdle();
}

void settings::settingsSetValue(const QString& key, const QString& value)
{
    store(key, value);
}

void settings::settingsSetValue(const QString& key, int value)
{
    store(key, value);
}

void settings::settingsSetValue(const QString& key, unsigned short value)
{
    store(key, static_cast<int>(value));
}

void settings::settingsSetValue(const QString& key, double value)
{
    store(key, value);
}

QVariant settings::settingsGetValue(const QString& key, const QString& defaultValue)
{
    return m_values.value(key, defaultValue);
}

void settings::store(const QString& key, const QVariant& value)
{
    m_values.insert(key, value);
    m_writer->hand(m_values);
}
