#pragma once

#include <QDebug>

// What the dispatcher shares between its parts. The MCU's texts are in comms/mcutexts.h, the state-file keys
// and values in platform/statekeys.h, the configuration keys in platform/configkeys.h, the board scripts in
// platform/boardscripttable.h.
namespace EventHandlerTexts {

// The lamp's level in percent, as the app is told it: to its query, and to a lamp value the app sends.
inline constexpr char kLampValueReply[] = "LampValue %1\r\n";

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
