#pragma once

#include <QString>
#include <QtGlobal>

// The bound on the files the controller reads whole at start-up (the configuration file and the state
// file), written once. Both hold a few hundred bytes; QSettings parses a file whole and keeps every key
// in memory, and writes it all back on a store, so a file of hundreds of MB would take the unit's memory
// (1 GB) and hold the event loop for seconds.
namespace StartupFiles {

// Bytes above which such a file is not read.
inline constexpr qint64 kMaxBytes = 1 << 20;

// Whether the file at path is over kMaxBytes now. A missing or unreadable file is not.
bool isOversized(const QString& path);

// Whether the file at path may be read at start-up: false, with one critical line naming the file and
// its size, when it is over the bound; the caller then goes on with its defaults.
bool readableAtStart(const QString& path);

} // namespace StartupFiles
