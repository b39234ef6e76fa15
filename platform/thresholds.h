#pragma once

// The bands the controller holds the unit's readings to, written once: the controller warns in the command
// log when a reading leaves its band, hx4471-status and the web page mark a reading outside it.
namespace Thresholds {

// A reading above overAbove is over, one below underBelow is under, one strictly between them is normal.
struct Band
{
    int underBelow;
    int overAbove;
};

// The scaled battery voltage (Battery/Voltage), in mV.
inline constexpr Band kBatteryVoltageMv { 5500, 8600 };
// The battery current reading (Battery/Current), in mA; nothing is drawn at 0, so there is no lower limit.
inline constexpr Band kBatteryCurrentMa { 0, 1500 };
// The compute module's temperature, in hundredths of a degree Celsius.
inline constexpr Band kComputeTemperatureCentiC { -1000, 7000 };

} // namespace Thresholds
