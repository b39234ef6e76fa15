#pragma once

#include <QDebug>

// Texts and keys the dispatcher shares between its parts: MCU commands (each with its own line end, as the
// firmware expects) and configuration keys. The state-file keys are in platform/statekeys.h, the board
// scripts in platform/boardscripttable.h.
namespace EventHandlerTexts {

// MCU commands.
inline constexpr char kMcuLampSet[] = "LAMP:SET %1\r\n";  // %1: 90 % of the lamp level
inline constexpr char kMcuLampOn[] = "LAMP:ON\r\n";
inline constexpr char kMcuLampOff[] = "LAMP:OFF\r\n";
inline constexpr char kMcuSondeOn[] = "SONDE:ON\r\n";
inline constexpr char kMcuSondeOff[] = "SONDE:OFF\r\n";
inline constexpr char kMcuCoilerZero[] = "COILER:ZERO\r\n";
inline constexpr char kMcuLogsReset[] = "LOGS:RESET\r\n";

// Configuration-file keys.
inline constexpr char kKeyEncoderScalar[] = "Coiler/EncoderScalar";
inline constexpr char kKeyMaxCurrent[] = "Lamp/MaxCurrent";
inline constexpr char kKeyModel[] = "Coiler/Model";

// Lamp value written to Camera/Lamp while the lamp is switched off.
inline constexpr int kLampSwitchedOff = -1;

// Reads an event's payload with the type and width its event carries. A raiser always passes one for these
// events; a missing one is logged and the event dropped rather than followed into a crash.
template <typename T>
bool readPayload(void* ptr, T& value, const char* eventName)
{
    if (ptr == nullptr) {
        qWarning() << "Event without payload ignored:" << eventName;
        return false;
    }
    value = *static_cast<const T*>(ptr);
    return true;
}

}  // namespace EventHandlerTexts
