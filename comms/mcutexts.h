#pragma once

// Every text the controller sends the MCU, each with its own line end, byte for byte as the firmware takes
// it: queries and "BOOT:READY" end in LF then CR, the other commands in CR then LF. The link writes them as
// they are; the dispatcher decides when the commands go.
namespace McuTexts {

// Start-up announcements.
inline constexpr char kBootReady[] = "BOOT:READY\n\r";
inline constexpr char kUpgradeState[] = "UPGRADE:STATE 0\r\n";

// Queries.
inline constexpr char kIdnQuery[] = "*IDN?\n\r";
inline constexpr char kLogsQuery[] = "LOGS?\n\r";
inline constexpr char kBatVQuery[] = "BAT:V?\n\r";
inline constexpr char kCoilerQuery[] = "COILER:VALUE?\n\r";
inline constexpr char kBatStateQuery[] = "BAT:STATE?\n\r";
inline constexpr char kCurrentQuery[] = "PWR:I?\n\r";
inline constexpr char kSondeQuery[] = "SONDE:EN?\n\r";
inline constexpr char kPbrQuery[] = "PBR?\n\r";
inline constexpr char kTempQuery[] = "TEMP?\n\r";

// Commands.
inline constexpr char kLampSet[] = "LAMP:SET %1\r\n"; // %1: the MCU's set value, a decimal integer
inline constexpr char kLampOn[] = "LAMP:ON\r\n";
inline constexpr char kLampOff[] = "LAMP:OFF\r\n";
inline constexpr char kSondeOn[] = "SONDE:ON\r\n";
inline constexpr char kSondeOff[] = "SONDE:OFF\r\n";
inline constexpr char kCoilerZero[] = "COILER:ZERO\r\n";
inline constexpr char kLogsReset[] = "LOGS:RESET\r\n";

} // namespace McuTexts
