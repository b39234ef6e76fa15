#pragma once

#include <QDebug>

// Texts and keys the dispatcher shares between its parts: configuration keys. The MCU's texts are in
// comms/mcutexts.h, the state-file keys in platform/statekeys.h, the board scripts in
// platform/boardscripttable.h.
namespace EventHandlerTexts {

// Configuration-file keys.
inline constexpr char kKeyEncoderScalar[] = "Coiler/EncoderScalar";
inline constexpr char kKeyMaxCurrent[] = "Lamp/MaxCurrent";
inline constexpr char kKeyModel[] = "Coiler/Model";
// The model name without one in the configuration file.
inline constexpr char kDefaultModel[] = "x40";

// Lamp value written to Camera/Lamp while the lamp is switched off.
inline constexpr int kLampSwitchedOff = -1;

// Reads an event's payload with the type and width its event carries. A raiser always passes one for these
// events; a missing one is logged and the event dropped rather than followed into a crash.
template <typename T> bool readPayload(void* ptr, T& value, const char* eventName)
{
    if (ptr == nullptr) {
        qWarning() << "Event without payload ignored:" << eventName;
        return false;
    }
    value = *static_cast<const T*>(ptr);
    return true;
}

} // namespace EventHandlerTexts
