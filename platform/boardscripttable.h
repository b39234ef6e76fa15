#pragma once

#include <QByteArray>
#include <QStringList>

#include "platform/boardscript.h"

class QObject;

// The unit's board scripts in /home/pi/HX4471/bin/ and what the controller does with each, written once:
// the script's file name and how it is started, and for every use the line it drives or reads and how long
// the caller waits. Callers run a use from here; the test sandbox stubs every script listed here, and the
// package ships the same scripts from packaging/board/.
namespace Board {

enum class Launch {
    ArgumentList, // by its full path, with an argument list
    Shell, // through the shell, as "/bin/sh <path> <arguments>"
};

struct Script
{
    const char* name;
    Launch launch;
};

inline constexpr Script kGstreamer { "HX4471_gstreamer.sh", Launch::Shell };
inline constexpr Script kUsbMonitor { "HX4471_usb_monitor.sh", Launch::Shell };
inline constexpr Script kGpioWrite { "HX4471_gpio_write.sh", Launch::ArgumentList }; // line, level
inline constexpr Script kGpioRead { "HX4471_gpio_read.sh", Launch::ArgumentList }; // line; prints the level
inline constexpr Script kSondeEnWrite { "HX4471_sonde_en_write.sh", Launch::ArgumentList }; // line, level
inline constexpr Script kShutdown { "HX4471_shutdown.sh", Launch::Shell };
inline constexpr Script kStreamStart { "HX4471_stream_start.sh", Launch::Shell }; // address, port
inline constexpr Script kStreamStop { "HX4471_stream_stop.sh", Launch::Shell };
inline constexpr Script kBbRead { "HX4471_bb_read.sh", Launch::Shell }; // register as "0x" and hex; prints its value

// Every board script, for whatever must provide or check them all.
inline constexpr const Script* kAllScripts[] = { &kGstreamer, &kUsbMonitor, &kGpioWrite, &kGpioRead, &kSondeEnWrite,
    &kShutdown, &kStreamStart, &kStreamStop, &kBbRead };

// Levels as the GPIO and enable scripts take them.
inline constexpr char kHigh[] = "1";
inline constexpr char kLow[] = "0";

// One use of a script: the line it is given first (nullptr: none) and the caller's wait bound (ms).
struct Use
{
    const Script& script;
    const char* line;
    int waitMs;
};

// Started at start-up and left running alongside.
inline constexpr Use kStartGstreamer { kGstreamer, nullptr, BoardScript::kNoWait };
inline constexpr Use kStartUsbMonitor { kUsbMonitor, nullptr, BoardScript::kNoWait };
// GPIO 21 switches the lamp's power; low is on.
inline constexpr Use kLampPower { kGpioWrite, "21", BoardScript::kLongWait };
// GPIO 19, driven high once, 20 s after start-up.
inline constexpr Use kGpio19 { kGpioWrite, "19", BoardScript::kLongWait };
// GPIO 25, pulsed high then low by the app link's USB boot slot.
inline constexpr Use kGpio25 { kGpioWrite, "25", BoardScript::kShortWait };
// GPIO 26 reads 1 while the USB supply is faulty.
inline constexpr Use kUsbFault { kGpioRead, "26", BoardScript::kShortWait };
// Line 43 enables the sonde.
inline constexpr Use kSondeEnable { kSondeEnWrite, "43", BoardScript::kShortWait };
// Powers the unit down.
inline constexpr Use kPowerDown { kShutdown, nullptr, BoardScript::kLongWait };
// Streams the camera to the tethered network until the stop script runs; the stop hands the camera back.
inline constexpr Use kStartStream { kStreamStart, nullptr, BoardScript::kNoWait };
inline constexpr Use kStopStream { kStreamStop, nullptr, BoardScript::kNoWait };
// Reads one register of the sensor board's ADC.
inline constexpr Use kReadSensorBoard { kBbRead, nullptr, BoardScript::kShortWait };

// Runs a use as a child of owner, with its line (if it has one) before the arguments, waits its bound and
// returns what the script wrote to standard output by then.
QByteArray run(QObject* owner, const Use& use, const QStringList& arguments = {});

} // namespace Board
