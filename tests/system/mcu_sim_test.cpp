// The real controller with the MCU simulator on ROOT/dev/serial0: what the simulator records is what the
// MCU would see on the wire.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/controllerrun.h"
#include "support/mcu_expectations.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace {

// One line of the simulator's exchange log.
struct Record
{
    double atMs;
    QString kind;
    QByteArray text;
};

// mcu_sim.py on a sandbox root: the pty link at ROOT/dev/serial0, its control folder, log and state in ROOT/mcusim.
class SimulatedMcu
{
public:
    explicit SimulatedMcu(const Sandbox& sandbox)
        : m_folder(sandbox.path(QStringLiteral("/mcusim")))
    {
        m_link = sandbox.path(QLatin1String(Paths::kSerialPort));
        QDir().mkpath(m_folder);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("python3"),
            { QStringLiteral(HX4471_SOURCE_DIR "/sim/mcusim/mcu_sim.py"), QStringLiteral("--link"), m_link,
                QStringLiteral("--control"), m_folder, QStringLiteral("--log"), logPath(), QStringLiteral("--state"),
                m_folder + QStringLiteral("/state.json"), QStringLiteral("--no-drift") });
    }
    ~SimulatedMcu()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(3000);
    }

    // Whether the simulator runs with its link and control FIFO in place.
    bool waitReady()
    {
        return waitUntil([&] {
            return m_process.state() == QProcess::Running && QFileInfo(m_link).isSymLink()
                && QFileInfo::exists(m_folder + QStringLiteral("/control"));
        });
    }

    // Runs a control command through the FIFO.
    bool control(const QByteArray& command)
    {
        QFile fifo(m_folder + QStringLiteral("/control"));
        return fifo.open(QIODevice::WriteOnly) && fifo.write(command + "\n") == command.size() + 1;
    }

    QString logPath() const { return m_folder + QStringLiteral("/exchange.log"); }

    // The records of one kind (RX: from the controller, TX: to it), in order.
    QList<Record> records(const QString& kind) const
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

private:
    QString m_folder;
    QString m_link;
    QProcess m_process;
};

using McuExpectations::kPollCycle;
using McuExpectations::kStartupMessages;

} // namespace

TEST(McuSimulator, ControllerStartsThePollCycleOnTimeAndAnswersErr)
{
    Sandbox sandbox;
    SimulatedMcu mcu(sandbox);
    ASSERT_TRUE(mcu.waitReady());
    ControllerRun controller;
    ASSERT_TRUE(controller.start(sandbox));

    const int wanted = kStartupMessages.size() + kPollCycle.size() + 1;
    ASSERT_TRUE(waitUntil([&] { return mcu.records(QStringLiteral("RX")).size() >= wanted; }, 15000))
        << controller.output().toStdString();
    const QList<Record> received = mcu.records(QStringLiteral("RX"));

    for (int i = 0; i < kStartupMessages.size(); ++i)
        EXPECT_EQ(received[i].text, kStartupMessages[i]) << i;
    // The controller pauses 400 ms after each message. Shortened pauses show in every gap, a late read by the
    // simulator only in one, which the median passes over; a pause left out leaves its gap under 100 ms.
    QList<double> startupTimes;
    for (int i = 0; i < kStartupMessages.size(); ++i)
        startupTimes << received[i].atMs;
    EXPECT_GE(McuExpectations::medianGapMs(startupTimes), 390);
    for (int i = 1; i < kStartupMessages.size(); ++i)
        EXPECT_GE(received[i].atMs - received[i - 1].atMs, 100) << i;

    const QList<Record> cycle = received.mid(kStartupMessages.size(), kPollCycle.size() + 1);
    for (int i = 0; i < kPollCycle.size(); ++i)
        EXPECT_EQ(cycle[i].text, kPollCycle[i]) << i;
    EXPECT_EQ(cycle.last().text, kPollCycle.first());
    // One query every 150 ms. Single gaps are not held to it: the poll timer keeps its schedule, so a tick
    // (or the simulator's read of it) that comes late on a loaded machine is followed by a short gap. A query
    // sent twice breaks the order above; a wrong interval moves the median; a stall shows in the whole cycle.
    QList<double> cycleTimes;
    for (const Record& record : cycle)
        cycleTimes << record.atMs;
    const double median = McuExpectations::medianGapMs(cycleTimes);
    EXPECT_GE(median, 140);
    EXPECT_LE(median, 165);
    EXPECT_LE(cycle.last().atMs - cycle.first().atMs, 2900);

    // The start-up "LOGS?" was answered; the controller keeps the MCU's log text alone in its file.
    QByteArray logsAnswer;
    for (const Record& sent : mcu.records(QStringLiteral("TX"))) {
        if (sent.text.startsWith("LOGS "))
            logsAnswer = sent.text.mid(5).trimmed();
    }
    ASSERT_FALSE(logsAnswer.isEmpty());
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kMcuLog)), logsAnswer);

    // A line with its argument missing is recorded; "ERR?" reads it back, "*CLS" clears it.
    ASSERT_TRUE(mcu.control("send BAT:V"));
    ASSERT_TRUE(mcu.control("err"));
    // The list has no line end: it arrives glued to the front of the next query.
    const auto answered = [&](const QString& list) {
        const QRegularExpression exact(
            QLatin1Char('^') + QRegularExpression::escape(list) + QStringLiteral("(?![0-9,])"));
        for (const Record& record : mcu.records(QStringLiteral("RX"))) {
            if (exact.match(QString::fromUtf8(record.text)).hasMatch())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitUntil([&] { return answered(QStringLiteral("-109")); }, 5000));
    ASSERT_TRUE(mcu.control("send PWR:OT 1"));
    ASSERT_TRUE(mcu.control("err"));
    EXPECT_TRUE(waitUntil([&] { return answered(QStringLiteral("-109, -108")); }, 5000));
    EXPECT_TRUE(controller.isRunning());
}
