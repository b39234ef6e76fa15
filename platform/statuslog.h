#pragma once

#include <iterator>

#include <QString>
#include <QVariant>

#include "platform/statekeys.h"

// The status log (Paths::kStatusLog): one CSV row every 30 minutes, written by the health monitor and read by
// the web page's plot. Its header, written as the first line of a new log, names the columns, and the page
// finds its columns by these names, so they never change.
namespace StatusLog {

inline constexpr char kHeader[]
    = "timestamp,battery voltage [mV],battery current [mA],internal temperature [Deg C],"
      "cm3 temperature [Deg C],coiler value,led current [mA],interstage current [mA],"
      "peribore led current [mA],sonde state,lamp value [%],encoder temperature [Deg C],peribore status";

// The first column of the header: a row's time stamp (TextRules::kLogTimeFormat).
inline constexpr char kTimeColumn[] = "timestamp";

// How many columns the header names.
constexpr int columnCount()
{
    int columns = 1;
    for (const char* c = kHeader; *c != '\0'; ++c)
        columns += *c == ',' ? 1 : 0;
    return columns;
}
inline constexpr int kColumns = columnCount();

// How a stored value is written into a row.
enum class Field { Integer, Text, Hundredths };

struct RowField
{
    const char* key; // the state key the column takes its value from
    const char* defaultValue; // what is written while the state holds no value
    Field format;
};

// A row after its time stamp, in the order of kHeader's columns: the health monitor writes it every 30
// minutes, the web page draws the same fields live.
inline constexpr RowField kRowFields[] = {
    { StateKeys::kBatteryVoltage, "0", Field::Integer },
    { StateKeys::kBatteryCurrent, "0", Field::Integer },
    { StateKeys::kTemperatureInternal, "0", Field::Text },
    { StateKeys::kTemperatureCM3, "0", Field::Text },
    { StateKeys::kCameraCoiler, "0", Field::Integer },
    { StateKeys::kCurrentLedOut, "0", Field::Integer },
    { StateKeys::kCurrentInter, "0", Field::Integer },
    { StateKeys::kCurrentLedPeribore, "0", Field::Integer },
    { StateKeys::kSondeEnabled, "0", Field::Integer },
    { StateKeys::kCameraLamp, "0", Field::Integer },
    { StateKeys::kTemperatureBoost, "0", Field::Hundredths },
    { StateKeys::kPeriboreDetected, "false", Field::Integer },
};
static_assert(std::size(kRowFields) + 1 == kColumns, "a row has a field for every column after its time");

// A stored value as its column writes it.
QString formatField(const QVariant& value, Field format);

} // namespace StatusLog
