#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QJsonObject>

#include "platform/mculink.h"
#include "tools/status/unitfacts.h"

// What the unit's parts are doing, kept up to date on a thread of its own so that a state request costs the
// HTTP thread no watching and no reading: the state file's stamp is looked at every McuLink::kWatchStepMs and
// fed to McuLink's judge (the rule hx4471-status applies over its one-off watch), and the facts hx4471-status
// gathers are gathered again every second.
class UnitWatch
{
public:
    UnitWatch();
    ~UnitWatch();
    UnitWatch(const UnitWatch&) = delete;
    UnitWatch& operator=(const UnitWatch&) = delete;

    // The parts as the page shows them: {"controller", "mcu", "tethering", "app", "video", "shutdown"}, times
    // in ms since 1970. Empty until the first gathering is done.
    QJsonObject unitJson() const;

    // Ends the thread.
    void stop();

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_gathered = false;
    UnitFacts::Facts m_facts;
    bool m_alive = false;
    qint64 m_lastAliveMs = 0; // the last rewrite seen while the link was alive, ms since 1970; 0: none yet
    std::thread m_thread;
};
