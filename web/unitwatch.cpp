#include "web/unitwatch.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonValue>

#include "platform/paths.h"
#include "platform/textrules.h"

namespace {

// How often the facts are gathered again: a stopped controller shows on the page within a poll or two.
constexpr int kGatherEveryMs = 1000;
// The command log's part read for the facts (its last start and what was logged since): the log grows to
// megabytes between rotations, and is read every second.
constexpr qint64 kCommandLogReadLimit = 1024 * 1024;

QJsonValue orNull(const std::optional<bool>& value)
{
    return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
}

QJsonValue orNull(const QString& text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// A time stamp of the command log as ms since 1970, or null.
QJsonValue logTimeMs(const QString& stamp)
{
    const QDateTime time = QDateTime::fromString(stamp, QLatin1String(TextRules::kLogTimeFormat));
    return time.isValid() ? QJsonValue(static_cast<double>(time.toMSecsSinceEpoch())) : QJsonValue::Null;
}

} // namespace

UnitWatch::UnitWatch()
    : m_thread([this] { run(); })
{ }

UnitWatch::~UnitWatch()
{
    stop();
}

void UnitWatch::stop()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

void UnitWatch::run()
{
    const QString stateFile = Paths::resolve(QLatin1String(Paths::kStateFile));
    McuLink::RewriteJudge judge;
    McuLink::FileStamp last = McuLink::stampOf(stateFile);
    QElapsedTimer clock;
    clock.start();
    qint64 gatheredAt = -kGatherEveryMs;
    UnitFacts::Options options;
    options.warnings = 0;
    options.mcuWatchMs = 0; // watched here, all the time
    options.askService = false; // a process run every second; the page does not show it
    options.commandLogReadLimit = kCommandLogReadLimit;
    options.webPort = 0; // the service itself: it does not ask itself
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        const McuLink::FileStamp now = McuLink::stampOf(stateFile);
        if (now != last) {
            judge.rewritten(clock.elapsed());
            last = now;
        }
        const bool alive = now.exists && judge.alive(clock.elapsed());
        std::optional<UnitFacts::Facts> facts;
        if (clock.elapsed() - gatheredAt >= kGatherEveryMs) {
            facts = UnitFacts::gather(options);
            gatheredAt = clock.elapsed();
        }
        lock.lock();
        if (alive && now.exists)
            m_lastAliveMs = now.modifiedNs / 1000000;
        m_alive = alive;
        if (facts) {
            m_facts = *facts;
            m_gathered = true;
        }
        m_wake.wait_for(lock, std::chrono::milliseconds(McuLink::kWatchStepMs), [this] { return m_stopping; });
    }
}

QJsonObject UnitWatch::unitJson() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_gathered)
        return QJsonObject();
    const UnitFacts::Facts& facts = m_facts;
    const QJsonObject controller { { QStringLiteral("running"), orNull(facts.controller.running) },
        { QStringLiteral("pid"),
            facts.controller.pid ? QJsonValue(static_cast<double>(*facts.controller.pid)) : QJsonValue::Null },
        { QStringLiteral("last_start_ms"), logTimeMs(facts.controller.lastStart) } };
    const QJsonObject mcu { { QStringLiteral("alive"), m_alive },
        { QStringLiteral("last_alive_ms"),
            m_lastAliveMs > 0 ? QJsonValue(static_cast<double>(m_lastAliveMs)) : QJsonValue::Null },
        { QStringLiteral("firmware"), orNull(facts.mcuLink.firmwareVersion) } };
    const QJsonObject tethering { { QStringLiteral("tethered"), orNull(facts.tethering.tethered) },
        { QStringLiteral("phone"), orNull(facts.tethering.phone) },
        { QStringLiteral("interface"), orNull(facts.tethering.interface) } };
    const QJsonObject app { { QStringLiteral("connected"), orNull(facts.app.connected) },
        { QStringLiteral("peer"), orNull(facts.app.peer) } };
    const QJsonObject video { { QStringLiteral("local_output"), orNull(facts.video.localOutput) },
        { QStringLiteral("network_stream"), orNull(facts.video.networkStream) },
        { QStringLiteral("stream_address"), orNull(facts.video.streamAddress) },
        { QStringLiteral("stream_port"), orNull(facts.video.streamPort) } };
    QJsonValue shutdown = QJsonValue::Null;
    if (!facts.controller.shutdownAsked.isEmpty())
        shutdown = QJsonObject { { QStringLiteral("at_ms"), logTimeMs(facts.controller.shutdownAsked) },
            { QStringLiteral("reason"), QStringLiteral("the MCU asked for it") } };
    return QJsonObject { { QStringLiteral("controller"), controller }, { QStringLiteral("mcu"), mcu },
        { QStringLiteral("tethering"), tethering }, { QStringLiteral("app"), app }, { QStringLiteral("video"), video },
        { QStringLiteral("shutdown"), shutdown } };
}
