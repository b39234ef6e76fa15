#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

class Sandbox;

// mcu_sim.py on a sandbox root: its pty linked at ROOT/dev/serial0, its control folder, exchange log and
// state in ROOT/mcusim. What it records is what the MCU would see on the wire.
class SimulatedMcu
{
public:
    // One line of the simulator's exchange log.
    struct Record
    {
        double atMs; // on the simulator's own clock
        QString kind; // RX: from the controller, TX: to it, NOTE, CTL
        QByteArray text;
    };

    // Starts the simulator; extra arguments are added to its command line. Each simulator of a test keeps
    // its own exchange log (its clock starts with it).
    explicit SimulatedMcu(const Sandbox& sandbox, const QStringList& extraArguments = {},
        const QString& logName = QStringLiteral("exchange.log"));
    // Ends it (SIGTERM, then SIGKILL): its pty goes, as an MCU line that is pulled.
    ~SimulatedMcu();

    // Whether the simulator runs with its link and control FIFO in place.
    bool waitReady();
    // Ends the simulator and waits for it.
    void stop();
    // Runs a control command through the FIFO.
    bool control(const QByteArray& command);
    QString logPath() const;
    // The records of one kind, in order.
    QList<Record> records(const QString& kind) const;
    // The queries of the poll cycle the controller sent, in order.
    QList<Record> polls() const;

private:
    QString m_folder;
    QString m_link;
    QString m_logName;
    QProcess m_process;
};
