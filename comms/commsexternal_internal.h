#pragma once

// What the parts of the app link share: its timings and bounds. The link is one
// class split by concern into commsexternal_*.cpp.
#include <QtGlobal>

namespace CommsExternalRules {

// The app's identifier arrives well within this; a silent app is dropped.
inline constexpr int kKeepAliveMs = 10000;

// The app's requests are under 100 bytes. A line longer than this without its end is no request: one unknown
// request, answered once, whatever its size, and dropped up to its end.
inline constexpr int kMaxLineBytes = 4096;
// The socket holds at most this much unread; a burst of requests is read in pieces of it.
inline constexpr qint64 kMaxReadBytes = kMaxLineBytes;

// The critical line of a request that no table knows, followed by its words (the text's own blank and the
// debug stream's make two before them).
inline constexpr char kUnknownRequest[] = "TCP received unknown command: ";

} // namespace CommsExternalRules
