// The app's and the web page's commands and queries, and the stream notifications.
#include <QDir>
#include <QFile>
#include <QSettings>

#include "eventhandler_fixture.h"
#include "platform/version.h"
#include "support/wait.h"

class EventHandlerCommands : public EventHandlerFixture
{
};

TEST_F(EventHandlerCommands, QueriesAnswerWithTheirExactLineEnds)
{
    make();
    report(EVENT_BatteryState, int32_t { -7 });
    report(EVENT_BatteryVoltage, uint16_t { 2000 });
    report(EVENT_LampValue, uint8_t { 45 });
    report(EVENT_Thermistor, int16_t { -150 });
    take();

    struct Case
    {
        EVENT_TYPE_t query;
        std::string reply;
    };
    const Case cases[] = {
        { EVENT_BatteryStateQuery, "BatteryState -7\r" },
        { EVENT_BatteryLevelQuery, "BatteryLevel 6260\r" },
        { EVENT_SondeStateQuery, "SondeState 0\r\n" },
        { EVENT_LampValueQuery, "LampValue 45\r\n" },
        { EVENT_CoilerValueQuery, "CoilerValue 0\r" },
        { EVENT_IdnQuery, "HX4471 v" HX4471_VERSION "\r\n" },
        { EVENT_ComputeTempQuery, "Temp:Compute -150\r" },
        { EVENT_PeriboreDetectQuery, "PBR 0\r" },
        { EVENT_ModelQuery, "Model x40\r\n" },
        { EVENT_SondeFrequencyQuery, "SondeFreq 512" },
    };
    for (const Case& c : cases) {
        process(c.query, SOURCE_APP);
        EXPECT_EQ(take(), Record { "app " + c.reply }) << "event " << c.query;
    }
}

TEST_F(EventHandlerCommands, CoilerDistanceAddsTheStoredOffsetAndKeepsSixDigits)
{
    struct Case
    {
        const char* offset; // Camera/CoilerOffset in the state file, nullptr: absent
        int16_t count;
        const char* scale; // Coiler/EncoderScalar, nullptr: absent
        std::string reply;
    };
    const Case cases[] = {
        { nullptr, 99, nullptr, "CoilerValue 12.375\r" },
        { nullptr, 0, nullptr, "CoilerValue 0\r" },
        { "0", -28, nullptr, "CoilerValue -3.5\r" },
        { "1234567", 0, nullptr, "CoilerValue 1.23457e+06\r" },
        { "1.5", 100, nullptr, "CoilerValue 14\r" },
        { "0", -20, nullptr, "CoilerValue -2.5\r" },
        { "not a number", 8, nullptr, "CoilerValue 1\r" },
        { "2", 100, "0.01", "CoilerValue 3\r" },
        { "2", 100, "garbage", "CoilerValue 14.5\r" }, // unreadable scale: the default
        { "0", 32767, "1e-7", "CoilerValue 0.0032767\r" },
        { "0", 1, "1e-7", "CoilerValue 1e-07\r" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        dispatcher.reset();
        sandbox.writeFile(QLatin1String(Paths::kStateFile),
            c.offset ? QByteArray("[Camera]\nCoilerOffset=") + c.offset + "\n" : QByteArray());
        writeConfig(c.scale ? QByteArray("[Coiler]\nEncoderScalar=") + c.scale + "\n" : QByteArray());
        make();
        report(EVENT_CoilerValue, c.count);
        process(EVENT_CoilerValueQuery, SOURCE_APP);
        EXPECT_EQ(take(), Record { "app " + c.reply });
    }
}

TEST_F(EventHandlerCommands, CoilerSetZeroesTheMcuAndStoresTheOffset)
{
    make();
    report(EVENT_CoilerValue, int16_t { 100 });
    process(EVENT_CoilerSet, SOURCE_APP, nullptr);
    EXPECT_EQ(take(), Record { "mcu COILER:ZERO\r\n" });
    EXPECT_EQ(state("Camera/Coiler").toString(), QStringLiteral("0"));
    EXPECT_EQ(state("Camera/CoilerOffset").toDouble(), 0.0);
    EXPECT_TRUE(logLines().contains(QStringLiteral("4,Coiler offset set to  0 m")));

    report(EVENT_CoilerSet, 2.25, SOURCE_APP);
    EXPECT_EQ(take(), Record { "mcu COILER:ZERO\r\n" });
    EXPECT_EQ(state("Camera/CoilerOffset").toDouble(), 2.25);
    EXPECT_TRUE(logLines().contains(QStringLiteral("4,Coiler offset set to  2.25 m")));
    // The count stays until the MCU reports its new one.
    process(EVENT_CoilerValueQuery, SOURCE_APP);
    EXPECT_EQ(take(), Record { "app CoilerValue 14.75\r" });
}

TEST_F(EventHandlerCommands, SondeSwitchesTheLineAndTellsTheMcuWhateverTheSource)
{
    make();
    struct Case
    {
        EVENT_TYPE_t event;
        SOURCE_TYPE_t source;
        Record expected;
        int enabled;
        const char* line;
    };
    const Case cases[] = {
        { EVENT_SondeOn, SOURCE_MCU, { "run HX4471_sonde_en_write.sh 43 1", "mcu SONDE:ON\r\n" }, 1,
            "4,Sonde Turned On" },
        { EVENT_SondeOff, SOURCE_APP, { "run HX4471_sonde_en_write.sh 43 0", "mcu SONDE:OFF\r\n" }, 0,
            "4,Sonde Turned Off" },
        { EVENT_SondeOn, SOURCE_WEB, { "run HX4471_sonde_en_write.sh 43 1", "mcu SONDE:ON\r\n" }, 1,
            "4,Sonde Turned On" },
    };
    for (const Case& c : cases) {
        process(c.event, c.source);
        EXPECT_EQ(take(), c.expected);
        EXPECT_EQ(state("Sonde/Enabled").toInt(), c.enabled);
        EXPECT_EQ(sandbox.state(QStringLiteral("sonde")).trimmed().toInt(), c.enabled);
        EXPECT_EQ(logLines().last(), QLatin1String(c.line));
        process(EVENT_SondeStateQuery, SOURCE_APP);
        EXPECT_EQ(take(), Record { "app SondeState " + std::to_string(c.enabled) + "\r\n" });
    }
}

TEST_F(EventHandlerCommands, SondeFrequencyIsKeptInTheStateFileAndNotSentToTheMcu)
{
    make();
    report(EVENT_SondeFrequency, QStringLiteral("33k"), SOURCE_APP);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(state("Sonde/Frequency").toString(), QStringLiteral("33k"));
    dispatcher.reset();
    make();
    process(EVENT_SondeFrequencyQuery, SOURCE_APP);
    EXPECT_EQ(take(), Record { "app SondeFreq 33k" });
}

TEST_F(EventHandlerCommands, ModelPersistsInTheConfigurationFile)
{
    writeConfig("[Lamp]\nMaxCurrent=20\n");
    make();
    report(EVENT_Model, QStringLiteral("x60"), SOURCE_APP);
    EXPECT_TRUE(take().empty());
    process(EVENT_ModelQuery, SOURCE_APP);
    EXPECT_EQ(take(), Record { "app Model x60\r\n" });

    // In the file at once, before the event loop runs again (the unit may be switched off right after);
    // the other keys stay.
    const QByteArray written = sandbox.readFile(QLatin1String(Paths::kConfigFile));
    EXPECT_TRUE(written.contains("[Coiler]\nModel=x60\n")) << written.toStdString();
    EXPECT_TRUE(written.contains("[Lamp]\nMaxCurrent=20\n")) << written.toStdString();
    dispatcher.reset();
    make();
    process(EVENT_ModelQuery, SOURCE_APP);
    EXPECT_EQ(take(), Record { "app Model x60\r\n" });
}

TEST_F(EventHandlerCommands, AModelThatCannotBeWrittenIsLoggedAndWrittenLater)
{
    make();
    const QString config = sandbox.path(QLatin1String(Paths::kConfigFile));
    // A file that cannot be replaced: a folder in its place.
    const auto block = [&] {
        QFile::remove(config);
        ASSERT_TRUE(QDir().mkpath(config));
    };
    const auto unblock = [&] { ASSERT_TRUE(QDir(config).removeRecursively()); };
    const auto fileHolds = [&](const QByteArray& model) {
        return sandbox.readFile(QLatin1String(Paths::kConfigFile)).contains("Model=" + model + "\n");
    };
    const QString failed = QStringLiteral("1,Model could not be written to the configuration file, trying again:");

    // Retried on the timer once the folder takes writes again; logged once.
    block();
    report(EVENT_Model, QStringLiteral("x60"), SOURCE_APP);
    EXPECT_EQ(logCount(failed), 1);
    process(EVENT_ModelQuery, SOURCE_APP);
    EXPECT_EQ(take(), Record { "app Model x60\r\n" });
    EXPECT_FALSE(waitUntil([&] { return logCount(failed) > 1; }, 6000));
    unblock();
    EXPECT_TRUE(waitUntil([&] { return fileHolds("x60"); }, 15000));
    EXPECT_EQ(logCount(QStringLiteral("4,Model written to the configuration file")), 1);

    // Written at the next change, the newest name.
    block();
    report(EVENT_Model, QStringLiteral("x70"), SOURCE_APP);
    unblock();
    report(EVENT_Model, QStringLiteral("x80"), SOURCE_APP);
    EXPECT_TRUE(fileHolds("x80"));
    EXPECT_EQ(logCount(failed), 2);
    EXPECT_FALSE(waitUntil([&] { return !fileHolds("x80"); }, 5500));
}

TEST_F(EventHandlerCommands, LogsResetAsksTheMcuAndFetchesTheLogs)
{
    make();
    QSignalSpy fetch(dispatcher.get(), &eventHandler::eventHandlerUpdateLogs);
    process(EVENT_LogsReset, SOURCE_WEB);
    EXPECT_EQ(take(), Record { "mcu LOGS:RESET\r\n" });
    EXPECT_EQ(fetch.size(), 1);
}

TEST_F(EventHandlerCommands, UnknownCommandCountWrapsIn16Bits)
{
    struct Case
    {
        const char* stored;
        int written;
    };
    for (const Case& c : { Case { nullptr, 1 }, Case { "5", 6 }, Case { "65535", 0 }, Case { "70000", 4465 } }) {
        dispatcher.reset();
        sandbox.writeFile(QLatin1String(Paths::kStateFile),
            c.stored ? QByteArray("[Commands]\nUnknown=") + c.stored + "\n" : QByteArray());
        make();
        process(EVENT_UnknownCommand, SOURCE_APP);
        EXPECT_EQ(state("Commands/Unknown").toInt(), c.written) << (c.stored ? c.stored : "absent");
        EXPECT_TRUE(take().empty());
    }
}

TEST_F(EventHandlerCommands, LampOffKeepsTheLevelForTheNextStep)
{
    make();
    report(EVENT_LampValue, uint8_t { 45 });
    process(EVENT_LampOff, SOURCE_APP);
    EXPECT_EQ(take(), (Record { "run HX4471_gpio_write.sh 21 1", "mcu LAMP:OFF\r\n" }));
    EXPECT_EQ(state("Camera/Lamp").toInt(), -1);
    EXPECT_EQ(sandbox.state(QStringLiteral("gpio/21")).trimmed(), QByteArray("1"));
    process(EVENT_LampValueQuery, SOURCE_APP);
    EXPECT_EQ(take(), Record { "app LampValue 45\r\n" });
    process(EVENT_LampUp, SOURCE_APP);
    EXPECT_EQ(take(), (Record { "run HX4471_gpio_write.sh 21 0", "mcu LAMP:SET 45\r\n", "mcu LAMP:ON\r\n" }));
}

TEST_F(EventHandlerCommands, PalAndStreamNotificationsDriveTheVideoSignals)
{
    make();
    QSignalSpy startPal(dispatcher.get(), &eventHandler::eventHandlerStartPAL);
    QSignalSpy stopPal(dispatcher.get(), &eventHandler::eventHandlerStopPAL);
    QSignalSpy stopStreaming(dispatcher.get(), &eventHandler::eventHandlerStopStreaming);
    QSignalSpy startStreaming(dispatcher.get(), &eventHandler::eventHandlerStartStreaming);
    QSignalSpy nullParams(dispatcher.get(), &eventHandler::eventHandlerNullParams);

    process(EVENT_PALStop, SOURCE_APP);
    EXPECT_EQ(stopPal.size(), 1);
    EXPECT_EQ(logLines().last(), QStringLiteral("4,PAL Output Stopped"));
    process(EVENT_PALStart, SOURCE_APP);
    EXPECT_EQ(startPal.size(), 1);
    EXPECT_EQ(logLines().last(), QStringLiteral("4,PAL Output Started"));

    process(EVENT_StreamStart, SOURCE_APP);
    EXPECT_EQ(logLines().mid(logLines().size() - 2),
        (QStringList { QStringLiteral("4,EVENT_StreamStart"),
            QStringLiteral("4,Stream Started at  \"192.167.0.0\" : \"8001\"") }));
    EXPECT_EQ(nullParams.size(), 0);
    dispatcher->eventHandlerSetPort(QString());
    process(EVENT_StreamStart, SOURCE_APP);
    EXPECT_EQ(nullParams.size(), 1);
    EXPECT_EQ(logLines().last(), QStringLiteral("4,EVENT_StreamStart"));

    const int lines = logLines().size();
    process(EVENT_StreamStop, SOURCE_APP); // nothing sets the streaming flag
    EXPECT_EQ(stopStreaming.size(), 0);
    EXPECT_EQ(logLines().size(), lines);
    EXPECT_EQ(startStreaming.size(), 0);
    EXPECT_TRUE(take().empty());
}
