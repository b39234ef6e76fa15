#pragma once

// Every key of the state file (/home/pi/HX4471/bin/HX4471.ini), as "group/name": the controller's writers
// and readers and the companions that read the file all take the keys from here. The keys are what a stored
// file and every reader outside the controller rely on, so they never change. Units and types are the
// writer's.
namespace StateKeys {

inline constexpr char kSoftwareVersion[] = "Compute/SoftwareVersion"; // text, "V" and the controller's version

// From the MCU, through the dispatcher.
inline constexpr char kBatteryVoltage[] = "Battery/Voltage"; // 16-bit unsigned, mV (scaled from the MCU's reading)
inline constexpr char kBatteryCurrent[] = "Battery/Current"; // 16-bit unsigned, mA
inline constexpr char kBatteryState[] = "Battery/State"; // integer, the MCU's state code
inline constexpr char kCameraType[] = "Camera/Type"; // integer, the MCU's camera type code
inline constexpr char kCameraCoiler[] = "Camera/Coiler"; // integer cable count; the text "0" after a reset
inline constexpr char kCameraLamp[] = "Camera/Lamp"; // integer, percent; -1 while switched off
inline constexpr char kMcuVersion[] = "MCU/Version"; // text, the MCU's firmware version
inline constexpr char kTemperatureCM3[] = "Temperature/CM3"; // double, degC
inline constexpr char kPeriboreDetected[] = "Peribore/Detected"; // 16-bit unsigned, 1 while the probe is present

// From the app and the web page, through the dispatcher.
inline constexpr char kCameraCoilerOffset[] = "Camera/CoilerOffset"; // double, m
inline constexpr char kSondeEnabled[] = "Sonde/Enabled"; // integer, 1 on, 0 off
inline constexpr char kSondeFrequency[] = "Sonde/Frequency"; // text, as the app sent it
inline constexpr char kCommandsUnknown[] = "Commands/Unknown"; // 16-bit unsigned count

// From the health monitor.
inline constexpr char kTemperatureInternal[] = "Temperature/Internal"; // text, degC as the firmware tool prints it

// From the sensor board: integers, hundredths of degC, mV and mA.
inline constexpr char kTemperatureBoost[] = "Temperature/Boost";
inline constexpr char kTemperatureLed[] = "Temperature/LED";
inline constexpr char kVoltageInter[] = "Voltage/Inter";
inline constexpr char kVoltageEncoder[] = "Voltage/Encoder";
inline constexpr char kVoltageCamera[] = "Voltage/Camera";
inline constexpr char kVoltageSonde[] = "Voltage/Sonde";
inline constexpr char kCurrentLedOut[] = "Current/LedOut";
inline constexpr char kCurrentInter[] = "Current/Inter";
inline constexpr char kCurrentLedPeribore[] = "Current/LedPeribore";

} // namespace StateKeys

// Values of the state file with a meaning of their own, which its readers take as the writer means them.
namespace StateValues {

// Camera/Lamp while the lamp is switched off.
inline constexpr int kLampSwitchedOff = -1;
// A sensor-board temperature (Temperature/Boost, Temperature/LED) that has no reading behind it.
inline constexpr int kNoTemperature = -9999;
// What Sonde/Frequency stands for while the app has not set one.
inline constexpr char kDefaultSondeFrequency[] = "512";

} // namespace StateValues
