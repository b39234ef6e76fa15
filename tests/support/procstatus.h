#pragma once

#include <QtGlobal>

// A memory figure of a process from /proc/PID/status ("VmRSS" resident now, "VmHWM" its peak), in kB; the
// test's own process when pid is 0. -1 when it cannot be read (the process has ended).
qint64 procStatusKb(const char* field, qint64 pid = 0);
