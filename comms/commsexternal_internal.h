#pragma once

// What the parts of the app link share: its timings and the checks more than one part makes. The link is one
// class split by concern into commsexternal_*.cpp.
#include <QRegularExpression>
#include <QString>

namespace CommsExternalRules {

// The app's identifier arrives well within this; a silent app is dropped.
inline constexpr int kKeepAliveMs = 10000;

// The app's requests are under 100 bytes. The socket holds at most this much unread, and a read that fills
// it is no request: one unknown request, answered once, whatever its size.
inline constexpr qint64 kMaxReadBytes = 4096;

// A dotted-quad IPv4 address in its plain decimal form, as ifconfig prints it. Stricter than
// QHostAddress, which also takes "10.1" or hexadecimal parts: this text goes onto a script's command line.
inline bool isDottedQuad(const QString& text)
{
    static const QRegularExpression expression(QRegularExpression::anchoredPattern(QStringLiteral(
        "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])(\\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}")));
    return expression.match(text).hasMatch();
}

} // namespace CommsExternalRules
