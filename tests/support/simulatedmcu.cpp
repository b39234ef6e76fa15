#include "support/simulatedmcu.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include "platform/paths.h"
#include "support/mcu_expectations.h"
#include "support/sandbox.h"
#include "support/wait.h"

SimulatedMcu::SimulatedMcu(const Sandbox& sandbox, const QStringList& extraArguments, const QString& logName)
    : m_folder(sandbox.path(QStringLiteral("/mcusim")))
    , m_link(sandbox.path(QLatin1String(Paths::kSerialPort)))
    , m_logName(logName)
{
    QDir().mkpath(m_folder);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("python3"),
        QStringList { QStringLiteral(HX4471_SOURCE_DIR "/sim/mcusim/mcu_sim.py"), QStringLiteral("--link"), m_link,
            QStringLiteral("--control"), m_folder, QStringLiteral("--log"), logPath(), QStringLiteral("--state"),
            m_folder + QStringLiteral("/state.json"), QStringLiteral("--no-drift") }
            + extraArguments);
}

SimulatedMcu::~SimulatedMcu()
{
    stop();
}

void SimulatedMcu::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    m_process.waitForFinished(3000);
}

bool SimulatedMcu::waitReady()
{
    return waitUntil([&] {
        return m_process.state() == QProcess::Running && QFileInfo(m_link).isSymLink()
            && QFileInfo::exists(m_folder + QStringLiteral("/control"));
    });
}

bool SimulatedMcu::control(const QByteArray& command)
{
    QFile fifo(m_folder + QStringLiteral("/control"));
    return fifo.open(QIODevice::WriteOnly) && fifo.write(command + "\n") == command.size() + 1;
}

QString SimulatedMcu::logPath() const
{
    return m_folder + QLatin1Char('/') + m_logName;
}

QList<SimulatedMcu::Record> SimulatedMcu::records(const QString& kind) const
{
    QList<Record> result;
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return result;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 3 || QString::fromLatin1(fields[1]) != kind)
            continue;
        const QJsonArray text = QJsonDocument::fromJson("[" + fields[2] + "]").array();
        result.append(Record { fields[0].toDouble(), kind, text.at(0).toString().toUtf8() });
    }
    return result;
}

QList<SimulatedMcu::Record> SimulatedMcu::polls() const
{
    QList<Record> result;
    for (const Record& record : records(QStringLiteral("RX"))) {
        if (McuExpectations::kPollCycle.contains(record.text))
            result.append(record);
    }
    return result;
}
