#pragma once

#include <QMetaType>

#include <cstdint>

// Every event the dispatcher handles. The values are fixed: the queue and the links pass them as 4-byte
// values, and queued connections carry them under the meta-type name "EVENT_TYPE_t".
enum EVENT_TYPE_t : int32_t {
    EVENT_BatteryState = 0, // int32_t*: battery state code
    EVENT_BatteryStateQuery = 1, // null
    EVENT_BatteryVoltage = 2, // uint16_t*: raw voltage reading
    EVENT_BatteryLevelQuery = 3, // null
    EVENT_SondeOn = 4, // not read
    EVENT_SondeOff = 5, // not read
    EVENT_SondeFrequency = 6, // QString*: frequency as the app sent it
    EVENT_SondeFrequencyQuery = 7, // null
    EVENT_SondeStateQuery = 8, // null
    EVENT_BatteryCurrent = 9, // uint16_t*: raw current reading
    EVENT_LampValueQuery = 10, // null
    EVENT_LampValue = 11, // uint8_t*: lamp level
    EVENT_LampUp = 12, // null
    EVENT_LampDown = 13, // null
    EVENT_LampOff = 14, // null
    EVENT_Shutdown = 15, // null
    EVENT_CameraType = 16, // int32_t*: camera type code
    EVENT_CoilerValue = 17, // int16_t*: coiler count
    EVENT_CoilerValueQuery = 18, // null
    EVENT_CoilerSet = 19, // double* offset in metres, or null
    EVENT_EncoderValue = 20, // uint16_t*: declared, never raised
    EVENT_McuVersion = 21, // QString*: MCU firmware version
    EVENT_Spare22 = 22,
    EVENT_Spare23 = 23,
    EVENT_StreamStart = 24, // null
    EVENT_StreamStop = 25, // null
    EVENT_PALStart = 26, // null
    EVENT_PALStop = 27, // null
    EVENT_IdnQuery = 28, // null
    EVENT_Thermistor = 29, // int16_t*: compute-module temperature, 1/100 degC
    EVENT_ComputeTempQuery = 30, // null
    EVENT_Spare31 = 31,
    EVENT_Spare32 = 32,
    EVENT_PeriboreDetected = 33, // uint8_t*: 1 = accessory probe present
    EVENT_PeriboreDetectQuery = 34, // null
    EVENT_Model = 35, // QString*: model name
    EVENT_ModelQuery = 36, // null
    EVENT_McuLogs = 37, // QString*: MCU log contents
    EVENT_LogsReset = 38, // null
    EVENT_UnknownCommand = 39, // null
};

// Where an event came from, which is also where its reply goes.
enum SOURCE_TYPE_t : int32_t {
    SOURCE_MCU = 0, // the MCU serial link
    SOURCE_DEBUG = 1, // a debug serial source of the MCU link; the link writes nothing for it
    SOURCE_APP = 2, // the app's TCP link
    SOURCE_WEB = 3, // the web command file; replies are dropped
};

static_assert(sizeof(EVENT_TYPE_t) == 4 && sizeof(SOURCE_TYPE_t) == 4, "events travel as 4-byte values");

// One queued event. The payload pointer is stored unchanged; the raiser keeps what it points to alive.
struct command_t
{
    EVENT_TYPE_t event;
    SOURCE_TYPE_t source;
    void* ptr;
    uint8_t priority; // stored, not used for ordering
};

Q_DECLARE_METATYPE(EVENT_TYPE_t)
Q_DECLARE_METATYPE(SOURCE_TYPE_t)
