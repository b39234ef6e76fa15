#pragma once

#include <QString>

// The MCU log file, /home/pi/HX4471/bin/mcu_log.log: it holds the MCU's latest log text alone (no line end,
// no time stamp), replaced as a whole by every new text. The MCU link and the dispatcher both write it, through
// here only.
namespace McuLog {

// Replaces the file's content with the text; a file that cannot be opened is logged and keeps its content. A
// link at the path is not written through: one warning while it stands there.
void write(const QString& text);

} // namespace McuLog
