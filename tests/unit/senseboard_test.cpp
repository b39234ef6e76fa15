#include <QFile>

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "platform/paths.h"
#include "support/sandbox.h"
#include "telemetry/senseboard.h"
#include "telemetry/settings.h"

class SensorBoard : public ::testing::Test
{
protected:
    void SetUp() override
    {
        sandbox.activate();
        store = std::make_unique<settings>(nullptr);
        board = std::make_unique<SenseBoard>(nullptr, store.get());
    }
    // The 20 s timer's slot, driven directly.
    void runCycle() { QMetaObject::invokeMethod(board.get(), "processADC", Qt::DirectConnection); }
    QString stateFile() const { return sandbox.path(QLatin1String(Paths::kStateFile)); }

    Sandbox sandbox;
    std::unique_ptr<settings> store;
    std::unique_ptr<SenseBoard> board;
};

TEST_F(SensorBoard, ThermistorCountsInterpolateAndExtrapolate)
{
    const struct
    {
        int count;
        int hundredths;
    } cases[] = {
        // Table entries, both ends included.
        { 241, -2500 },
        { 236, -2000 },
        { 201, 0 },
        { 188, 500 },
        { 128, 2500 },
        { 7, 11500 },
        // Between entries, truncated toward the table entry below the count.
        { 200, 39 },
        { 230, -1571 },
        { 8, 11250 },
        { 129, 2467 },
        // Past entry 0 along the line of entries 0 and 1, up to full scale.
        { 242, -2600 },
        { 250, -3400 },
        { 255, -3900 },
        // Below the table's warm end: no reading.
        { 6, -9999 },
        { 0, -9999 },
        { -1, -9999 },
        // Counts an 8-bit ADC cannot give are taken as full scale rather than overflowing.
        { 256, -3900 },
        { INT_MAX, -3900 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(board->convertTemperature(c.count, 0), c.hundredths) << "count " << c.count;
    // There is no other table.
    EXPECT_EQ(board->convertTemperature(128, 1), SenseBoard::kNoTemperature);
}

TEST_F(SensorBoard, CountsToMillivoltsAndMilliamps)
{
    const struct
    {
        int count;
        double factor;
        int millivolts;
    } voltages[] = {
        { 255, 12.82, 42306 },
        { 200, 8.27, 21402 },
        { 200, 1.0, 2588 },
        { 100, 1.0, 1294 },
        { 100, 8.27, 10701 },
        { 1, 1.0, 12 },
        { 0, 8.27, 0 },
        // Outside the 8-bit range: the nearest end, never an overflow of count * 3300.
        { 256, 1.0, 3300 },
        { INT_MAX, 12.82, 42306 },
        { -5, 8.27, 0 },
    };
    for (const auto& v : voltages)
        EXPECT_EQ(board->convertVoltage(v.count, v.factor), v.millivolts) << "count " << v.count << " x" << v.factor;

    const struct
    {
        int millivolts;
        int led;
        int intersage;
    } currents[] = {
        { 1294, 26, 129 },
        { 0, 0, 0 },
        { 3300, 66, 330 },
        // Halves round upward: 0.5 and 1.5 mA; just below a half rounds down.
        { 25, 1, 3 },
        { 24, 0, 2 },
        { 75, 2, 8 },
        { 15, 0, 2 },
        { 4, 0, 0 },
    };
    for (const auto& c : currents) {
        EXPECT_EQ(board->convertCurrentLEDs(c.millivolts), c.led) << c.millivolts << " mV";
        EXPECT_EQ(board->convertCurrentIntersage(c.millivolts), c.intersage) << c.millivolts << " mV";
    }
}

TEST_F(SensorBoard, ScriptOutputParsesAsHexadecimal)
{
    const struct
    {
        QByteArray output;
        unsigned int count;
    } cases[] = {
        { "0xf1", 241 },
        { "f1", 241 },
        { "  0xf1\n", 241 },
        { "0XF1\r\n", 241 },
        { "\tf1 ", 241 },
        { "ff\n", 255 },
        { "0x7", 7 },
        { "0x00\n", 0 },
        // Everything after a NUL byte is ignored.
        { QByteArray("0xf1\0 junk", 10), 241 },
        // Garbage and empty output give 0.
        { "", 0 },
        { "\n", 0 },
        { "garbage\n", 0 },
        { "0x", 0 },
        { "f1 22\n", 0 },
        { "-1\n", 0 },
        { "12.5\n", 0 },
        // Not an 8-bit count: no reading.
        { "0x100\n", 0 },
        { "12abc\n", 0 },
        { "ffffffffff\n", 0 },
    };
    for (const auto& c : cases) {
        sandbox.setState(QStringLiteral("adc/0x12"), c.output);
        EXPECT_EQ(board->read_i2c(0x12), c.count) << '"' << c.output.toStdString() << '"';
    }
    // The register goes to the script in lower-case hexadecimal without leading zeros.
    board->read_i2c(1);
    board->read_i2c(0x1a);
    const QStringList calls = sandbox.calls();
    ASSERT_GE(calls.size(), 2);
    EXPECT_EQ(calls.mid(calls.size() - 2),
        (QStringList { QStringLiteral("HX4471_bb_read.sh 0x1"), QStringLiteral("HX4471_bb_read.sh 0x1a") }));
}

TEST_F(SensorBoard, OneCycleStoresTheNineChannels)
{
    const struct
    {
        const char* reg;
        QByteArray output;
    } registers[] = {
        { "0x12", "0xc8\n" },
        { "0x15", "0xf1\n" },
        { "0x11", "0xff\n" },
        { "0x1", "0xc8\n" },
        { "0x13", "0x64\n" },
        { "0x14", "0x00\n" },
        { "0x7", "0x64\n" },
        { "0x10", "0x64\n" },
        { "0x16", "garbage\n" },
    };
    for (const auto& r : registers)
        sandbox.setState(QStringLiteral("adc/") + QLatin1String(r.reg), r.output);
    // Nothing is read at construction.
    EXPECT_TRUE(sandbox.calls().isEmpty());

    runCycle();

    const struct
    {
        const char* key;
        int value;
    } expected[] = {
        { "Temperature/Boost", 39 },
        { "Temperature/LED", -2500 },
        { "Voltage/Inter", 42306 },
        { "Voltage/Encoder", 21402 },
        { "Voltage/Camera", 10701 },
        { "Voltage/Sonde", 0 },
        { "Current/LedOut", 26 },
        { "Current/Inter", 129 },
        { "Current/LedPeribore", 0 },
    };
    for (const auto& e : expected)
        EXPECT_EQ(sandbox.stateValue(QLatin1String(e.key)).toString(), QString::number(e.value)) << e.key;
}

TEST_F(SensorBoard, EachChannelIsStoredBeforeTheNextRegisterIsRead)
{
    // The script notes its register and how many values the state file holds at that moment.
    sandbox.writeScript(QStringLiteral("/home/pi/HX4471/bin/HX4471_bb_read.sh"),
        QStringLiteral("echo \"$1 $(grep -c = '%1')\" >>'%2/order.log'; echo 0x80").arg(stateFile(), sandbox.root()));
    runCycle();
    // The registers in their order, and the file growing along (it is written on the store's own thread,
    // at most one write behind the store): from the software version alone to every channel.
    QStringList registers;
    int last = 0;
    for (const QByteArray& line : sandbox.readFile(QStringLiteral("/order.log")).split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() != 2)
            continue;
        registers << QString::fromLatin1(fields[0]);
        EXPECT_GE(fields[1].toInt(), last) << line.constData();
        last = fields[1].toInt();
    }
    EXPECT_EQ(registers.join(QLatin1Char(' ')), QStringLiteral("0x12 0x15 0x11 0x1 0x13 0x14 0x7 0x10 0x16"));
    EXPECT_EQ(QString::fromLatin1(sandbox.readFile(QLatin1String(Paths::kStateFile))).count(QLatin1Char('=')), 10);
}

TEST_F(SensorBoard, AMissingScriptStoresNoReadings)
{
    QFile::remove(sandbox.binFile(QStringLiteral("HX4471_bb_read.sh")));
    runCycle();
    for (const char* key : { "Temperature/Boost", "Temperature/LED" })
        EXPECT_EQ(sandbox.stateValue(QLatin1String(key)).toString(), QStringLiteral("-9999")) << key;
    for (const char* key : { "Voltage/Inter", "Voltage/Encoder", "Voltage/Camera", "Voltage/Sonde", "Current/LedOut",
             "Current/Inter", "Current/LedPeribore" })
        EXPECT_EQ(sandbox.stateValue(QLatin1String(key)).toString(), QStringLiteral("0")) << key;
}
