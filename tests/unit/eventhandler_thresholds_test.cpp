// Threshold warnings: once when a value leaves its band, again only after it came back.
#include "eventhandler_fixture.h"

class EventHandlerThresholds : public EventHandlerFixture
{
protected:
    // The warning lines (type 1) of the command log, without their type.
    QStringList warnings() const
    {
        QStringList out;
        for (const QString& line : logLines())
            if (line.startsWith(QLatin1String("1,")))
                out << line.mid(2);
        return out;
    }
};

TEST_F(EventHandlerThresholds, WarningsFollowTheBandsWithHysteresis)
{
    struct Case
    {
        const char* name;
        EVENT_TYPE_t event;
        std::vector<int> values; // raw payloads: the voltage is scaled by 3.13 first
        QStringList warnings;
    };
    const Case cases[] = {
        // 2780 -> 8701, 2812 -> 8801, 2556 -> 8000, 1757 -> 5499, 2875 -> 8998, 1597 -> 4998
        { "voltage over, back, over", EVENT_BatteryVoltage, { 2780, 2812, 2556, 2780 },
            { "Battery Voltage Over Threshold ( 8701 )", "Battery Voltage Over Threshold ( 8701 )" } },
        { "voltage under after start", EVENT_BatteryVoltage, { 1757, 1757 },
            { "Battery Voltage Under Threshold ( 5499 )" } },
        { "voltage over then under at once", EVENT_BatteryVoltage, { 2875, 1597 },
            { "Battery Voltage Over Threshold ( 8998 )", "Battery Voltage Under Threshold ( 4998 )" } },
        { "current", EVENT_BatteryCurrent, { 0, 1501, 1500, 1502, 1499, 1500, 1501, 0, 1600 },
            { "Battery Current Over Threshold ( 1501 )", "Battery Current Over Threshold ( 1501 )" } },
        { "current zero keeps the state", EVENT_BatteryCurrent, { 1501, 0, 1700, 1, 1700 },
            { "Battery Current Over Threshold ( 1501 )", "Battery Current Over Threshold ( 1700 )" } },
        { "temperature", EVENT_Thermistor, { 7000, -1000, 7001, 7000, 7500, 6999, -1001, -1000, -1500, -999, -1001 },
            { "Compute Module Temperature Over Threshold ( 7001 )",
                "Compute Module Temperature Under Threshold ( -1001 )",
                "Compute Module Temperature Under Threshold ( -1001 )" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dispatcher.reset();
        sandbox.writeFile(QLatin1String(Paths::kCommandLog), QByteArray());
        make();
        for (int value : c.values) {
            if (c.event == EVENT_Thermistor)
                report(c.event, static_cast<int16_t>(value));
            else
                report(c.event, static_cast<uint16_t>(value));
        }
        EXPECT_EQ(warnings(), c.warnings);
        EXPECT_TRUE(take().empty()); // only logged: nothing switched, nobody told
    }
}

TEST_F(EventHandlerThresholds, VoltageAndCurrentAreWrittenEveryTime)
{
    make();
    report(EVENT_BatteryVoltage, uint16_t { 2780 });
    EXPECT_EQ(state("Battery/Voltage").toInt(), 8701);
    report(EVENT_BatteryVoltage, uint16_t { 2780 });
    report(EVENT_BatteryCurrent, uint16_t { 65535 });
    EXPECT_EQ(state("Battery/Current").toInt(), 65535);
    report(EVENT_Thermistor, int16_t { 7001 });
    EXPECT_EQ(state("Temperature/CM3").toDouble(), 70.01);
}
