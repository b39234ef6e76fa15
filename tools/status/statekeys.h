#pragma once

// The state-file and configuration keys hx4471-status reads, as the controller writes them. Kept in one
// place so that the command follows the controller's key table.
namespace StateKeys {

inline constexpr char kSoftwareVersion[] = "Compute/SoftwareVersion";
inline constexpr char kBatteryVoltage[] = "Battery/Voltage";
inline constexpr char kBatteryCurrent[] = "Battery/Current";
inline constexpr char kBatteryState[] = "Battery/State";
inline constexpr char kCameraType[] = "Camera/Type";
inline constexpr char kCameraCoiler[] = "Camera/Coiler";
inline constexpr char kCameraCoilerOffset[] = "Camera/CoilerOffset";
inline constexpr char kCameraLamp[] = "Camera/Lamp";
inline constexpr char kMcuVersion[] = "MCU/Version";
inline constexpr char kSondeEnabled[] = "Sonde/Enabled";
inline constexpr char kSondeFrequency[] = "Sonde/Frequency";
inline constexpr char kTemperatureCM3[] = "Temperature/CM3";
inline constexpr char kTemperatureInternal[] = "Temperature/Internal";
inline constexpr char kTemperatureBoost[] = "Temperature/Boost";
inline constexpr char kTemperatureLed[] = "Temperature/LED";
inline constexpr char kPeriboreDetected[] = "Peribore/Detected";
inline constexpr char kVoltageInter[] = "Voltage/Inter";
inline constexpr char kVoltageEncoder[] = "Voltage/Encoder";
inline constexpr char kVoltageCamera[] = "Voltage/Camera";
inline constexpr char kVoltageSonde[] = "Voltage/Sonde";
inline constexpr char kCurrentLedOut[] = "Current/LedOut";
inline constexpr char kCurrentInter[] = "Current/Inter";
inline constexpr char kCurrentLedPeribore[] = "Current/LedPeribore";

} // namespace StateKeys

// The configuration file's key that the cable length needs.
namespace ConfigKeys {
inline constexpr char kEncoderScalar[] = "Coiler/EncoderScalar";
} // namespace ConfigKeys
