#include "telemetry/senseboard.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <cmath>

#include "platform/boardscripttable.h"
#include "platform/statekeys.h"
#include "platform/textrules.h"
#include "telemetry/settings.h"

namespace {

constexpr int kReadIntervalMs = 20000;

// ADC reference of the board, mV.
constexpr int kReferenceMillivolts = 3300;

// ADC counts of the thermistor divider, entry i at -2500 + 500 * i hundredths of degC; the count falls as
// the temperature rises.
constexpr std::array<uint32_t, SenseBoard::kThermistorEntries> kThermistorCounts = { 241, 236, 229, 221, 212, 201, 188,
    174, 159, 143, 128, 112, 98, 85, 73, 62, 53, 45, 38, 32, 27, 23, 19, 16, 14, 12, 10, 9, 7 };
constexpr int kTableStart = -2500; // 1/100 degC at entry 0
constexpr int kTableStep = 500; // 1/100 degC per entry
constexpr int kThermistorTable = 0;

// mA per mV at the sense inputs.
constexpr double kIntersageMilliampsPerMillivolt = 0.1;
constexpr double kLedMilliampsPerMillivolt = 0.02;

enum class Conversion { Temperature, Voltage, LedCurrent, IntersageCurrent };

struct Channel
{
    int reg;
    Conversion conversion;
    double factor; // voltage divider factor; 1.0 for the current sense inputs
    const char* key;
};

// One read cycle, in the order the channels are read and stored.
constexpr Channel kChannels[] = {
    { 0x12, Conversion::Temperature, 0.0, StateKeys::kTemperatureBoost },
    { 0x15, Conversion::Temperature, 0.0, StateKeys::kTemperatureLed },
    { 0x11, Conversion::Voltage, 12.82, StateKeys::kVoltageInter },
    { 0x01, Conversion::Voltage, 8.27, StateKeys::kVoltageEncoder },
    { 0x13, Conversion::Voltage, 8.27, StateKeys::kVoltageCamera },
    { 0x14, Conversion::Voltage, 8.27, StateKeys::kVoltageSonde },
    { 0x07, Conversion::LedCurrent, 1.0, StateKeys::kCurrentLedOut },
    { 0x10, Conversion::IntersageCurrent, 1.0, StateKeys::kCurrentInter },
    { 0x16, Conversion::LedCurrent, 1.0, StateKeys::kCurrentLedPeribore },
};

int tableTemperature(int entry)
{
    return kTableStart + kTableStep * entry;
}

// Rounds to the nearest integer, halves upward.
int roundHalfUp(double value)
{
    return static_cast<int>(std::floor(value + 0.5));
}

} // namespace

SenseBoard::SenseBoard(QObject* parent, settings* store)
    : QObject(parent)
    , m_settings(store)
    , m_thermistorTable(kThermistorCounts)
{
    connect(&m_readTimer, &QTimer::timeout, this, &SenseBoard::processADC);
    // The first reading comes one interval after start-up, none at construction.
    m_readTimer.start(kReadIntervalMs);
}

unsigned int SenseBoard::read_i2c(int reg)
{
    const QString registerText = QStringLiteral("0x") + QString::number(reg, 16);
    QByteArray output = Board::run(this, Board::kReadSensorBoard, { registerText });
    output = TextRules::upToNul(output);

    bool ok = false;
    const unsigned int count = QString::fromLatin1(output).trimmed().toUInt(&ok, 16);
    // The board's ADC has 8 bits: a larger number is not a reading and counts as no reading at all, so the
    // conversions never see it.
    if (!ok || count > static_cast<unsigned int>(kFullScale))
        return 0;
    return count;
}

int SenseBoard::convertVoltage(int count, double factor) const
{
    const int bounded = std::clamp(count, 0, kFullScale);
    const int inputMillivolts = bounded * kReferenceMillivolts / kFullScale;
    return static_cast<int>(inputMillivolts * factor);
}

int SenseBoard::convertTemperature(int count, int table) const
{
    if (table != kThermistorTable)
        return kNoTemperature;
    const int bounded = std::min(count, kFullScale);
    for (int i = 1; i < kThermistorEntries; ++i) {
        const int entryCount = static_cast<int>(m_thermistorTable[i]);
        if (entryCount > bounded)
            continue;
        if (entryCount == bounded)
            return tableTemperature(i);
        // Between entry i and the colder entry i-1; above entry 0's count this extrapolates along the
        // line of entries 0 and 1.
        const int span = static_cast<int>(m_thermistorTable[i - 1]) - entryCount;
        return tableTemperature(i) - (kTableStep * (bounded - entryCount)) / span;
    }
    return kNoTemperature;
}

int SenseBoard::convertCurrentIntersage(int millivolts) const
{
    return roundHalfUp(millivolts * kIntersageMilliampsPerMillivolt);
}

int SenseBoard::convertCurrentLEDs(int millivolts) const
{
    return roundHalfUp(millivolts * kLedMilliampsPerMillivolt);
}

void SenseBoard::processADC()
{
    for (const Channel& channel : kChannels) {
        const int count = static_cast<int>(read_i2c(channel.reg));
        int value = 0;
        switch (channel.conversion) {
        case Conversion::Temperature:
            value = convertTemperature(count, kThermistorTable);
            break;
        case Conversion::Voltage:
            value = convertVoltage(count, channel.factor);
            break;
        case Conversion::LedCurrent:
            value = convertCurrentLEDs(convertVoltage(count, channel.factor));
            break;
        case Conversion::IntersageCurrent:
            value = convertCurrentIntersage(convertVoltage(count, channel.factor));
            break;
        }
        m_settings->settingsSetValue(QLatin1String(channel.key), value);
    }
}
