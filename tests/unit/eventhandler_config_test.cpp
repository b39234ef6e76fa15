// The configuration file and what the dispatcher restores at start-up.
#include "eventhandler_fixture.h"

class EventHandlerConfig : public EventHandlerFixture
{
protected:
    // The lamp maximum, seen as the level that one step from a reported 255 is held to.
    int lampMaximum()
    {
        report(EVENT_LampValue, uint8_t { 255 });
        process(EVENT_LampUp, SOURCE_APP);
        take();
        return state("Camera/Lamp").toInt();
    }
};

TEST_F(EventHandlerConfig, LedCurrentLimitGivesTheLampMaximum)
{
    const QString valid = QStringLiteral("4,LED current limit set to  %1 mA");
    const QString invalid = QStringLiteral("1,Invalid LED current limit detected, using default value  15 mA");
    struct Case
    {
        const char* maxCurrent; // nullptr: no configuration file
        int maximum;
        QString line;
    };
    const Case cases[] = {
        { "15", 50, valid.arg(15) },
        { "10", 33, valid.arg(10) },
        { "20", 67, valid.arg(20) },
        { "1", 3, valid.arg(1) },
        { "30", 100, valid.arg(30) },
        { "5", 17, valid.arg(5) },
        { "0", 50, invalid },
        { "31", 50, invalid },
        { "-5", 50, invalid },
        { "lots", 50, invalid },
        { nullptr, 50, valid.arg(15) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxCurrent ? c.maxCurrent : "no configuration");
        dispatcher.reset();
        sandbox.writeFile(QLatin1String(Paths::kCommandLog), QByteArray());
        QFile::remove(sandbox.path(QLatin1String(Paths::kConfigFile)));
        if (c.maxCurrent)
            writeConfig(QByteArray("[Lamp]\nMaxCurrent=") + c.maxCurrent + "\n");
        make();
        EXPECT_EQ(logCount(QStringLiteral("LED current")), 1);
        EXPECT_TRUE(logLines().contains(c.line)) << logLines().join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(lampMaximum(), c.maximum);
    }
}

TEST_F(EventHandlerConfig, EncoderScaleThatIsNoSensibleNumberGivesOneWarningAndTheDefault)
{
    const QString warning = QStringLiteral("1,Invalid encoder scale detected, using default value  0.125 m per count");
    struct Case
    {
        const char* scale; // Coiler/EncoderScalar; nullptr: absent
        const char* reply; // to CoilerValue? with a count of 8
        bool warned;
    };
    const Case cases[] = {
        { "nan", "CoilerValue 1\r", true },
        { "inf", "CoilerValue 1\r", true },
        { "-inf", "CoilerValue 1\r", true },
        { "1e308", "CoilerValue 1\r", true },
        { "10.5", "CoilerValue 1\r", true },
        { "0", "CoilerValue 1\r", true },
        { "-0.125", "CoilerValue 1\r", true },
        { "lots", "CoilerValue 1\r", true },
        { "", "CoilerValue 1\r", true },
        { "0.25", "CoilerValue 2\r", false },
        { "10", "CoilerValue 80\r", false },
        { nullptr, "CoilerValue 1\r", false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale ? c.scale : "absent");
        dispatcher.reset();
        sandbox.writeFile(QLatin1String(Paths::kCommandLog), QByteArray());
        writeConfig(c.scale ? QByteArray("[Coiler]\nEncoderScalar=") + c.scale + "\n" : QByteArray());
        make();
        report(EVENT_CoilerValue, int16_t { 8 });
        process(EVENT_CoilerValueQuery, SOURCE_APP);
        EXPECT_EQ(take(), Record { std::string("app ") + c.reply });
        EXPECT_EQ(logCount(QStringLiteral("encoder scale")), c.warned ? 1 : 0);
        if (c.warned) {
            EXPECT_TRUE(logLines().contains(warning)) << logLines().join(QLatin1Char('|')).toStdString();
        }
    }
}

TEST_F(EventHandlerConfig, MissingFileGivesTheDefaults)
{
    make();
    report(EVENT_CoilerValue, int16_t { 8 });
    process(EVENT_CoilerValueQuery, SOURCE_APP);
    process(EVENT_ModelQuery, SOURCE_APP);
    EXPECT_EQ(take(), (Record { "app CoilerValue 1\r", "app Model x40\r\n" }));
    EXPECT_EQ(lampMaximum(), 50);
}

TEST_F(EventHandlerConfig, OnlyTheUnknownCommandCountIsRestored)
{
    sandbox.writeFile(QLatin1String(Paths::kStateFile),
        "[Commands]\nUnknown=70000\n[Camera]\nLamp=45\nCoiler=99\n[Battery]\nState=4\nVoltage=7000\n"
        "[Sonde]\nEnabled=1\n");
    make();
    process(EVENT_UnknownCommand, SOURCE_APP);
    EXPECT_EQ(state("Commands/Unknown").toInt(), 4465); // restored as 4464, kept in 16 bits
    for (EVENT_TYPE_t query : { EVENT_LampValueQuery, EVENT_BatteryStateQuery, EVENT_BatteryLevelQuery,
             EVENT_SondeStateQuery, EVENT_CoilerValueQuery })
        process(query, SOURCE_APP);
    EXPECT_EQ(take(),
        (Record { "app LampValue 0\r\n", "app BatteryState 0\r", "app BatteryLevel 0\r", "app SondeState 0\r\n",
            "app CoilerValue 0\r" }));
}
