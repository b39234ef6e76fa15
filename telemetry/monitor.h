#pragma once

#include <QObject>
#include <QString>

#include "platform/faultspell.h"

class QTimer;
class settings;

// The health monitor: has the system's log rotation run once at start, records the processor temperature
// every 10 s, looks for a USB fault every 5 s until the first one, and appends a row of the state file's key
// values to the CSV status log every 30 minutes. Main thread only; each check blocks the event loop while
// its tool runs (at most 1 s, 5 s for the log rotation).
class monitor : public QObject
{
    Q_OBJECT

public:
    // Starts the three timers and runs the log rotation; `store` is the shared state file, not owned.
    monitor(QObject* parent, settings* store);

private slots:
    // Builds one status row from the state file and appends it.
    void monitor_timer_expired();
    // Appends the row to the status log as one time-stamped line, after the header on a new file.
    void monitor_write_file(QString row);
    // One USB fault check; the first fault stops the checks for good.
    void monitor_usb_check();
    // One processor temperature reading, stored under Temperature/Internal.
    void monitor_check_temperature();

private:
    QTimer* m_statusTimer;
    QTimer* m_usbTimer;
    QTimer* m_temperatureTimer;
    settings* m_settings;
    bool m_usbFault;
    FaultSpell m_statusLogSpell; // a status log that cannot be opened (full card, out of descriptors)
};
