// The dispatcher's routing, queue and the MCU's device state reports.
#include <QDir>
#include <QFile>

#include "eventhandler_fixture.h"
#include "platform/version.h"

namespace {

// Debug lines go to standard output only; this handler keeps them for the queue test.
QStringList debugLines;
void keepDebugLines(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg)
        debugLines << message;
}

} // namespace

class EventHandlerState : public EventHandlerFixture
{
};

TEST_F(EventHandlerState, RepliesGoToTheSourceAndMcuCommandsAlwaysToTheMcu)
{
    make();
    struct Case
    {
        SOURCE_TYPE_t source;
        Record expected;
    };
    const Case cases[] = {
        { SOURCE_MCU, { "mcu HX4471 v" HX4471_VERSION "\r\n" } },
        { SOURCE_DEBUG, { "debug HX4471 v" HX4471_VERSION "\r\n" } },
        { SOURCE_APP, { "app HX4471 v" HX4471_VERSION "\r\n" } },
        { SOURCE_WEB, {} },
        { static_cast<SOURCE_TYPE_t>(4), {} },
        { static_cast<SOURCE_TYPE_t>(-1), {} },
    };
    for (const Case& c : cases) {
        process(EVENT_IdnQuery, c.source);
        EXPECT_EQ(take(), c.expected) << "source " << c.source;
    }
    for (SOURCE_TYPE_t source : { SOURCE_APP, SOURCE_WEB, SOURCE_DEBUG }) {
        process(EVENT_LogsReset, source);
        EXPECT_EQ(take(), Record { "mcu LOGS:RESET\r\n" }) << "source " << source;
    }
}

TEST_F(EventHandlerState, SpareAndOutOfRangeEventsDoNothing)
{
    make();
    const QByteArray stateBefore = sandbox.readFile(QLatin1String(Paths::kStateFile));
    const int logBefore = logLines().size();
    QSignalSpy anySignal(dispatcher.get(), &eventHandler::eventHandlerUpdateLogs);
    uint16_t payload = 1234;
    for (int value : { 20, 22, 23, 31, 32, 40, 41, 1000, -1 }) {
        process(static_cast<EVENT_TYPE_t>(value), SOURCE_APP, &payload);
        EXPECT_TRUE(take().empty()) << "event " << value;
    }
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kStateFile)), stateBefore);
    EXPECT_EQ(logLines().size(), logBefore);
    EXPECT_EQ(anySignal.size(), 0);
}

TEST_F(EventHandlerState, MissingPayloadIsDroppedNotFollowed)
{
    make();
    for (EVENT_TYPE_t event : { EVENT_BatteryState, EVENT_BatteryVoltage, EVENT_BatteryCurrent, EVENT_CameraType,
             EVENT_CoilerValue, EVENT_McuVersion, EVENT_Thermistor, EVENT_PeriboreDetected, EVENT_McuLogs,
             EVENT_SondeFrequency, EVENT_Model, EVENT_LampValue })
        process(event, SOURCE_MCU, nullptr);
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(state("Battery/State").isValid());
    EXPECT_FALSE(state("Camera/Lamp").isValid());
}

TEST_F(EventHandlerState, QueueIsFirstInFirstOutOneRecordPerCallAndRepliesAtProcessingTime)
{
    make();
    debugLines.clear();
    const QtMessageHandler logging = qInstallMessageHandler(keepDebugLines);

    int16_t count = 8; // the raiser's payload member, overwritten before processing
    dispatcher->eventHandlerAddtoQueue(EVENT_CoilerValue, SOURCE_MCU, &count, 9);
    dispatcher->eventHandlerAddtoQueue(EVENT_CoilerValueQuery, SOURCE_APP, nullptr, 0);
    dispatcher->eventHandlerAddtoQueue(EVENT_BatteryStateQuery, SOURCE_APP, nullptr, 5);
    EXPECT_TRUE(take().empty());
    EXPECT_FALSE(state("Camera/Coiler").isValid());

    count = 16;
    dispatcher->eventHandlerProcessQueue();
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(state("Camera/Coiler").toInt(), 16);
    EXPECT_EQ(debugLines, QStringList { QStringLiteral("Processed next event") });

    dispatcher->eventHandlerProcessQueue();
    EXPECT_EQ(take(), Record { "app CoilerValue 2\r" });
    dispatcher->eventHandlerProcessQueue();
    EXPECT_EQ(take(), Record { "app BatteryState 0\r" });
    EXPECT_EQ(debugLines.size(), 3);

    dispatcher->eventHandlerProcessQueue(); // empty: nothing at all
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(debugLines.size(), 3);
    qInstallMessageHandler(logging);
}

TEST_F(EventHandlerState, BatteryStateIsWrittenEveryTimeAndLoggedOnChange)
{
    make();
    struct Step
    {
        int32_t value;
        bool logged;
    };
    const Step steps[] = { { 0, false }, { 5, true }, { 5, false }, { 300, true }, { 0, true } };
    int expectedLines = 0;
    for (const Step& step : steps) {
        report(EVENT_BatteryState, step.value);
        EXPECT_EQ(state("Battery/State").toInt(), step.value);
        expectedLines += step.logged ? 1 : 0;
        EXPECT_EQ(logCount(QStringLiteral("4,Battery State Changed to: ")), expectedLines) << step.value;
    }
    EXPECT_TRUE(logLines().contains(QStringLiteral("4,Battery State Changed to:  5")));
    EXPECT_TRUE(take().empty());
}

TEST_F(EventHandlerState, BatteryVoltageIsScaledTruncatedAndKeptIn16Bits)
{
    make();
    struct Case
    {
        uint16_t raw;
        int stored;
    };
    const Case cases[] = { { 2000, 6260 }, { 1, 3 }, { 0, 0 }, { 1757, 5499 }, { 65535, 8516 } };
    for (const Case& c : cases) {
        report(EVENT_BatteryVoltage, c.raw);
        EXPECT_EQ(state("Battery/Voltage").toInt(), c.stored) << c.raw;
        process(EVENT_BatteryLevelQuery, SOURCE_APP);
        EXPECT_EQ(take(), Record { "app BatteryLevel " + std::to_string(c.stored) + "\r" });
    }
}

TEST_F(EventHandlerState, ReportsReachTheStateFileWithTheirTypes)
{
    make();
    report(EVENT_BatteryCurrent, uint16_t { 1200 });
    report(EVENT_Thermistor, int16_t { -150 });
    report(EVENT_CoilerValue, uint16_t { 65535 }); // 16 bits read as signed
    report(EVENT_CameraType, int32_t { 3 });
    report(EVENT_CameraType, int32_t { 3 });
    report(EVENT_McuVersion, QStringLiteral("V2.0.7"));
    EXPECT_EQ(state("Battery/Current").toInt(), 1200);
    EXPECT_EQ(state("Temperature/CM3").toDouble(), -1.5);
    EXPECT_EQ(state("Camera/Coiler").toInt(), -1);
    EXPECT_EQ(state("Camera/Type").toInt(), 3);
    EXPECT_EQ(state("MCU/Version").toString(), QStringLiteral("V2.0.7"));
    EXPECT_EQ(logCount(QStringLiteral("4,Camera Type Updated to  3")), 2);
    EXPECT_TRUE(take().empty()); // nothing goes back to the MCU or the app

    process(EVENT_ComputeTempQuery, SOURCE_APP);
    process(EVENT_CoilerValueQuery, SOURCE_APP);
    EXPECT_EQ(take(), (Record { "app Temp:Compute -150\r", "app CoilerValue -0.125\r" }));
}

TEST_F(EventHandlerState, LampValueFromTheMcuIsStoredFromElsewhereAnswered)
{
    make();
    report(EVENT_LampValue, uint8_t { 45 });
    EXPECT_EQ(state("Camera/Lamp").toInt(), 45);
    EXPECT_TRUE(logLines().contains(QStringLiteral("4,Setting Lamp Brightness to  45")));
    EXPECT_TRUE(take().empty());

    report(EVENT_LampValue, uint8_t { 99 }, SOURCE_APP); // payload not read for the app
    EXPECT_EQ(take(), Record { "app LampValue 45\r\n" });
    EXPECT_EQ(logCount(QStringLiteral("4,Setting Lamp Brightness to  45")), 2);
    EXPECT_EQ(state("Camera/Lamp").toInt(), 45);
}

TEST_F(EventHandlerState, ShutdownLogsAndRunsTheShutdownScript)
{
    make();
    process(EVENT_Shutdown);
    EXPECT_EQ(take(), Record { "run HX4471_shutdown.sh " });
    EXPECT_TRUE(QFile::exists(sandbox.path(QStringLiteral("/state/shutdown"))));
    EXPECT_TRUE(logLines().contains(QStringLiteral("2,Shutdown Event Triggered")));
}

TEST_F(EventHandlerState, AccessoryProbeSwitchesTheLampOffAndHoldsItOff)
{
    make();
    report(EVENT_LampValue, uint8_t { 30 });
    report(EVENT_PeriboreDetected, uint8_t { 0 }); // same as before: nothing
    EXPECT_FALSE(state("Peribore/Detected").isValid());

    report(EVENT_PeriboreDetected, uint8_t { 1 });
    EXPECT_EQ(take(), (Record { "run HX4471_gpio_write.sh 21 1", "mcu LAMP:OFF\r\n", "mcu LAMP:SET 0\r\n" }));
    EXPECT_EQ(state("Camera/Lamp").toInt(), 0);
    EXPECT_EQ(state("Peribore/Detected").toInt(), 1);
    report(EVENT_PeriboreDetected, uint8_t { 1 });
    EXPECT_TRUE(take().empty());

    // While the probe is present the lamp events change nothing and write nothing; lamp off still works.
    const QByteArray stateBefore = sandbox.readFile(QLatin1String(Paths::kStateFile));
    report(EVENT_LampValue, uint8_t { 60 });
    report(EVENT_LampValue, uint8_t { 60 }, SOURCE_APP);
    process(EVENT_LampUp, SOURCE_APP);
    process(EVENT_LampDown, SOURCE_APP);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kStateFile)), stateBefore);
    process(EVENT_PeriboreDetectQuery, SOURCE_APP);
    process(EVENT_LampOff, SOURCE_APP);
    EXPECT_EQ(take(), (Record { "app PBR 1\r", "run HX4471_gpio_write.sh 21 1", "mcu LAMP:OFF\r\n" }));

    report(EVENT_PeriboreDetected, uint8_t { 0 });
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(state("Peribore/Detected").toInt(), 0);
    process(EVENT_LampUp, SOURCE_APP); // steps from 0 again
    EXPECT_EQ(take(), (Record { "run HX4471_gpio_write.sh 21 0", "mcu LAMP:SET 14\r\n", "mcu LAMP:ON\r\n" }));
}

TEST_F(EventHandlerState, McuLogsReplaceTheMcuLogFile)
{
    make();
    sandbox.writeFile(QLatin1String(Paths::kMcuLog), "older and longer contents");
    report(EVENT_McuLogs, QStringLiteral("E1;E2;E3"));
    EXPECT_EQ(sandbox.readFile(QLatin1String(Paths::kMcuLog)), QByteArray("E1;E2;E3"));

    QFile::remove(sandbox.path(QLatin1String(Paths::kMcuLog)));
    QDir().mkpath(sandbox.path(QLatin1String(Paths::kMcuLog))); // cannot be opened for writing
    report(EVENT_McuLogs, QStringLiteral("E4"));
    EXPECT_EQ(logCount(QStringLiteral("2,Error Creating MCU Log File")), 1);
}
