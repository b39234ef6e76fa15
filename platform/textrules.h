#pragma once

#include <QByteArray>
#include <QString>

// Small rules of text that several parts of the controller apply alike, written once.
namespace TextRules {

// The time stamp of the command log's lines and the status log's rows, as technicians and tools read them.
inline constexpr char kLogTimeFormat[] = "dd-MM-yyyy HH:mm:ss";

// The bytes before the first zero byte, all of them when there is none: a peer's or a tool's text ends there.
QByteArray upToNul(const QByteArray& bytes);

// A dotted-quad IPv4 address in its plain decimal form (four numbers 0 to 255, no leading zeros), as ifconfig
// prints it. Stricter than QHostAddress, which also takes "10.1" or hexadecimal parts: such a text goes onto
// a script's or a pipeline's command line.
bool isDottedQuad(const QString& text);

} // namespace TextRules
