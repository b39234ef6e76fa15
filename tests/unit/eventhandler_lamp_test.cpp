// Lamp steps, their set values for the MCU and the lamp power line.
#include "eventhandler_fixture.h"

class EventHandlerLamp : public EventHandlerFixture
{
protected:
    // The lamp levels and MCU set values that steps reach, until a step changes nothing.
    std::vector<std::pair<int, int>> stepAll(EVENT_TYPE_t step)
    {
        std::vector<std::pair<int, int>> reached;
        for (int i = 0; i < 20; ++i) {
            process(step, SOURCE_APP);
            const std::vector<std::string> mcu = takeMcu();
            if (mcu.empty())
                break;
            EXPECT_EQ(mcu.size(), 2u);
            EXPECT_EQ(mcu.back(), "LAMP:ON\r\n");
            const int setValue = std::stoi(mcu.front().substr(std::string("LAMP:SET ").size()));
            reached.emplace_back(state("Camera/Lamp").toInt(), setValue);
        }
        return reached;
    }
};

TEST_F(EventHandlerLamp, StepsUpReachTheMaximumOfTheCurrentLimit)
{
    using Levels = std::vector<std::pair<int, int>>;
    struct Case
    {
        const char* maxCurrent; // nullptr: no configuration file
        Levels levels;
    };
    const Case cases[] = {
        { "1", { { 3, 3 } } },
        { "5", { { 15, 14 }, { 17, 15 } } },
        { "10", { { 15, 14 }, { 30, 27 }, { 33, 30 } } },
        { "15", { { 15, 14 }, { 30, 27 }, { 45, 41 }, { 50, 45 } } },
        { nullptr, { { 15, 14 }, { 30, 27 }, { 45, 41 }, { 50, 45 } } },
        { "31", { { 15, 14 }, { 30, 27 }, { 45, 41 }, { 50, 45 } } },
        { "30", { { 15, 14 }, { 30, 27 }, { 45, 41 }, { 60, 54 }, { 75, 68 }, { 90, 81 }, { 100, 90 } } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxCurrent ? c.maxCurrent : "no configuration");
        dispatcher.reset();
        writeConfig(c.maxCurrent ? QByteArray("[Lamp]\nMaxCurrent=") + c.maxCurrent + "\n" : QByteArray());
        make();
        EXPECT_EQ(stepAll(EVENT_LampUp), c.levels);
        // At the maximum a step still powers the lamp and writes the level, but tells the MCU nothing.
        process(EVENT_LampUp, SOURCE_APP);
        EXPECT_EQ(take(), Record { "run HX4471_gpio_write.sh 21 0" });
        EXPECT_EQ(state("Camera/Lamp").toInt(), c.levels.back().first);
    }
}

TEST_F(EventHandlerLamp, StepsDownEndWithThePowerLineOff)
{
    make();
    stepAll(EVENT_LampUp);
    EXPECT_EQ(
        stepAll(EVENT_LampDown), (std::vector<std::pair<int, int>> { { 35, 32 }, { 20, 18 }, { 5, 5 }, { 0, 0 } }));

    report(EVENT_LampValue, uint8_t { 15 });
    take();
    process(EVENT_LampDown, SOURCE_APP);
    EXPECT_EQ(take(),
        (Record { "run HX4471_gpio_write.sh 21 0", "mcu LAMP:SET 0\r\n", "mcu LAMP:ON\r\n",
            "run HX4471_gpio_write.sh 21 1" }));
    EXPECT_EQ(sandbox.state(QStringLiteral("gpio/21")).trimmed(), QByteArray("1"));

    // At 0: no script, no MCU command, the level is written all the same.
    process(EVENT_LampDown, SOURCE_APP);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(state("Camera/Lamp").toInt(), 0);
}

TEST_F(EventHandlerLamp, FirstStepIsLoggedWithItsSetValue)
{
    make();
    process(EVENT_LampUp, SOURCE_WEB);
    EXPECT_EQ(take(), (Record { "run HX4471_gpio_write.sh 21 0", "mcu LAMP:SET 14\r\n", "mcu LAMP:ON\r\n" }));
    EXPECT_EQ(logLines().last(), QStringLiteral("4,Setting Lamp Brightness to  15 % (Scaled  14 %)"));
    const int lines = logLines().size();
    report(EVENT_LampValue, uint8_t { 50 });
    process(EVENT_LampUp, SOURCE_APP);
    EXPECT_EQ(logLines().size(), lines + 1); // the lamp value report's line only
}

TEST_F(EventHandlerLamp, LevelsReportedOffTheGridOrAboveTheMaximum)
{
    struct Case
    {
        uint8_t reported;
        EVENT_TYPE_t step;
        Record expected;
        int level;
    };
    const Record toMaximum { "run HX4471_gpio_write.sh 21 0", "mcu LAMP:SET 45\r\n", "mcu LAMP:ON\r\n" };
    const Case cases[] = {
        { 10, EVENT_LampDown,
            { "run HX4471_gpio_write.sh 21 0", "mcu LAMP:SET 0\r\n", "mcu LAMP:ON\r\n",
                "run HX4471_gpio_write.sh 21 1" },
            0 },
        { 40, EVENT_LampUp, toMaximum, 50 },
        { 80, EVENT_LampUp, toMaximum, 50 },
        { 80, EVENT_LampDown, toMaximum, 50 },
        { 200, EVENT_LampUp, toMaximum, 50 },
        { 200, EVENT_LampDown, toMaximum, 50 },
        { 255, EVENT_LampUp, toMaximum, 50 },
        { 7, EVENT_LampUp, { "run HX4471_gpio_write.sh 21 0", "mcu LAMP:SET 20\r\n", "mcu LAMP:ON\r\n" }, 22 },
    };
    make();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.reported) + (c.step == EVENT_LampUp ? " up" : " down"));
        report(EVENT_LampValue, c.reported);
        take();
        process(c.step, SOURCE_APP);
        EXPECT_EQ(take(), c.expected);
        EXPECT_EQ(state("Camera/Lamp").toInt(), c.level);
    }
}
