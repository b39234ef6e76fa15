#pragma once

#include <QObject>

class settings;

// The health monitor: log rotation at start, the processor temperature, the USB fault check and the
// half-hourly status log row.
class monitor : public QObject
{
    Q_OBJECT

public:
    // Rotates the logs and starts the monitor's timers; `store` is the shared state file.
    monitor(QObject* parent, settings* store);

private:
    settings* m_settings;
};
