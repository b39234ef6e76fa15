// The real controller with the MCU simulator on ROOT/dev/serial0: what the simulator records is what the
// MCU would see on the wire.
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/controllerrun.h"
#include "support/mcu_expectations.h"
#include "support/sandbox.h"
#include "support/simulatedmcu.h"
#include "support/wait.h"

using McuExpectations::kPollCycle;
using McuExpectations::kStartupMessages;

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
    const QList<SimulatedMcu::Record> received = mcu.records(QStringLiteral("RX"));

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

    const QList<SimulatedMcu::Record> cycle = received.mid(kStartupMessages.size(), kPollCycle.size() + 1);
    for (int i = 0; i < kPollCycle.size(); ++i)
        EXPECT_EQ(cycle[i].text, kPollCycle[i]) << i;
    EXPECT_EQ(cycle.last().text, kPollCycle.first());
    // One query every 150 ms. Single gaps are not held to it: the poll timer keeps its schedule, so a tick
    // (or the simulator's read of it) that comes late on a loaded machine is followed by a short gap. A query
    // sent twice breaks the order above; a wrong interval moves the median; a stall shows in the whole cycle.
    QList<double> cycleTimes;
    for (const SimulatedMcu::Record& record : cycle)
        cycleTimes << record.atMs;
    const double median = McuExpectations::medianGapMs(cycleTimes);
    EXPECT_GE(median, 140);
    EXPECT_LE(median, 165);
    EXPECT_LE(cycle.last().atMs - cycle.first().atMs, 2900);

    // The start-up "LOGS?" was answered; the controller keeps the MCU's log text alone in its file.
    QByteArray logsAnswer;
    for (const SimulatedMcu::Record& sent : mcu.records(QStringLiteral("TX"))) {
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
        for (const SimulatedMcu::Record& record : mcu.records(QStringLiteral("RX"))) {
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
