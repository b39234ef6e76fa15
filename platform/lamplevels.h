#pragma once

#include <cstdint>

// The lamp's levels, written once: the controller steps the lamp by them, the web page offers them.
namespace LampLevels {

inline constexpr int kStepPercent = 15; // one LAMPUP or LAMPDOWN, in percentage points

// The LED current limit (ConfigKeys::kMaxCurrent) the controller takes, in mA.
inline constexpr int kMinMaxCurrent = 1;
inline constexpr int kFullMaxCurrent = 30; // the LED current at a lamp level of 100 %
inline constexpr uint8_t kDefaultMaximumPercent = 50; // what the default 15 mA gives, and any limit outside

// Whether the configured limit is one the controller takes.
constexpr bool validMaxCurrent(int maxCurrent)
{
    return maxCurrent >= kMinMaxCurrent && maxCurrent <= kFullMaxCurrent;
}

// The highest lamp level in percent for an LED current limit in mA, rounded half up; the default for a limit
// the controller does not take.
constexpr uint8_t maximumPercentFor(int maxCurrent)
{
    return validMaxCurrent(maxCurrent)
        ? static_cast<uint8_t>((maxCurrent * 100 + kFullMaxCurrent / 2) / kFullMaxCurrent)
        : kDefaultMaximumPercent;
}
// The MCU's set value for a lamp level: 90 %, rounded half up (integer arithmetic, so 45 gives 41 exactly). The
// MCU reports the value it was set to, which the controller then takes as the lamp's level.
constexpr int mcuSetValue(int level)
{
    return (level * 9 + 5) / 10;
}

static_assert(maximumPercentFor(15) == kDefaultMaximumPercent, "the default limit gives the default maximum");

} // namespace LampLevels
