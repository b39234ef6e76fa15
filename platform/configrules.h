#pragma once

#include <cmath>

#include "platform/configkeys.h"

// Rules of the configuration file's calibration values, written once: the controller applies them at
// start-up, and the companions that show what it does take them from here.
namespace ConfigRules {

// Metres of cable per coiler count when the file gives none, or none that makes sense.
inline constexpr double kDefaultEncoderScale = ConfigKeys::kDefaultEncoderScalar;
// Metres per count above which no reel's encoder lies: the MCU's 32767 counts would be 327 km of cable.
inline constexpr double kMaxEncoderScale = 10.0;

// Whether a scale from the file is a finite number of metres per count, above 0 and at most the bound.
inline bool isSensibleEncoderScale(double scale)
{
    return std::isfinite(scale) && scale > 0 && scale <= kMaxEncoderScale;
}

} // namespace ConfigRules
