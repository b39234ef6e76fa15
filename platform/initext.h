#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QVariant>

// Files of the unit in QSettings' INI form, written byte for byte as QSettings writes them (groups and keys
// in name order, its escapes), so that their readers, and QSettings itself, see what they always saw. Kept
// here rather than left to QSettings' sync, which for every store also creates, syncs and removes a lock
// file and reads the file's status four times, and which renames its new file over the old one even when
// writing it failed.
namespace IniText {

// The whole file for values keyed "Group/Name" (keys without a group make up [General]).
QByteArray text(const QMap<QString, QVariant>& values);

} // namespace IniText
