#pragma once

#include <QtGlobal>

// A memory figure of a process from /proc/PID/status ("VmRSS" resident now, "VmHWM" its peak), in kB; the
// test's own process when pid is 0. -1 when it cannot be read (the process has ended).
qint64 procStatusKb(const char* field, qint64 pid = 0);

// What a test reads of a process from /proc, as anyone on the machine could.
namespace ProcStatus {

// The descriptors the process holds open; the test's own process when pid is 0.
int openDescriptors(qint64 pid = 0);
// Whether the process is gone; a zombie waiting for its reaper counts as gone.
bool processGone(qint64 pid);

} // namespace ProcStatus
