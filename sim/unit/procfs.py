"""What a running process holds and has spent, read from /proc (proc(5)): the figures the soak judges and the
benchmark reports."""

import os

CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name: [0] is the state, as in proc(5) less 3. The name
    is in parentheses and may hold blanks and parentheses itself, so the split is at the last one."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_seconds(pid):
    """CPU time of every thread of pid, in seconds (the scheduler's nanosecond count)."""
    total = 0
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return total / 1e9


class Counts:
    """User and system time (s) and minor page faults of a process and of its reaped children."""

    def __init__(self, pid):
        fields = stat_fields(pid)
        self.minor, self.child_minor = int(fields[7]), int(fields[8])
        self.user, self.system = int(fields[11]) / CLOCK_TICK, int(fields[12]) / CLOCK_TICK
        self.child_user, self.child_system = int(fields[13]) / CLOCK_TICK, int(fields[14]) / CLOCK_TICK


def children_cpu_seconds(pid):
    """CPU time of pid's ended and reaped children, in seconds."""
    fields = stat_fields(pid)
    return (int(fields[13]) + int(fields[14])) / CLOCK_TICK


def status_number(pid, name):
    """The number on the NAME: line of /proc/PID/status (kB for the Vm lines), 0 when there is none."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def status_kb(pid, name):
    """A memory figure of /proc/PID/status (VmRSS, VmHWM, ...), in KiB."""
    return status_number(pid, name)


def mappings(pid):
    """How many memory mappings the process has (lines of /proc/PID/maps)."""
    with open("/proc/%d/maps" % pid) as f:
        return sum(1 for _ in f)


def open_files(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def child_count(pid):
    """How many processes have pid as their parent now. A process that ends while the list is read is not
    counted."""
    children = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = stat_fields(int(entry))
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            children += 1
    return children
