#pragma once

// The keys of the configuration file (Paths::kConfigFile) and what the controller takes
// when one is missing, written once: the controller reads and writes them, the web page and hx4471-status
// show them with the same defaults. A technician edits the file by hand, so the keys never change.
namespace ConfigKeys {

// Metres of cable per coiler count.
inline constexpr char kEncoderScalar[] = "Coiler/EncoderScalar";
inline constexpr double kDefaultEncoderScalar = 0.125;

// The LED current limit, in mA; it sets the lamp's highest level.
inline constexpr char kMaxCurrent[] = "Lamp/MaxCurrent";
inline constexpr int kDefaultMaxCurrent = 15;

// The unit's model name, as the app and the page set it.
inline constexpr char kModel[] = "Coiler/Model";
inline constexpr char kDefaultModel[] = "x40";

} // namespace ConfigKeys
