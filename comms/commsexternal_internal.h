#pragma once

// What the parts of the app link share: its timings and bounds. The link is one
// class split by concern into commsexternal_*.cpp.
#include <QtGlobal>

namespace CommsExternalRules {

// The app's identifier arrives well within this; a silent app is dropped.
inline constexpr int kKeepAliveMs = 10000;

// The app's requests are under 100 bytes. The socket holds at most this much unread, and a read that fills
// it is no request: one unknown request, answered once, whatever its size.
inline constexpr qint64 kMaxReadBytes = 4096;

} // namespace CommsExternalRules
