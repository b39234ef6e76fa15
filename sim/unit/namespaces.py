"""Re-running a script inside namespaces of its own (unshare from util-linux): a new network namespace, so
that nothing it starts reaches more than loopback and the networks it makes itself, and new PID and mount
namespaces with their own /proc, so that every process it starts ends with it.

The script calls its entry first; the copy outside waits for the one inside and exits with its status. A
marker in the environment tells the copy inside that it is there."""

import os
import signal
import sys

import __main__

# A PID namespace whose first process is the script run again (--fork), with its own /proc, ended with unshare.
PID_AND_MOUNT = ["-p", "-m", "--fork", "--mount-proc", "--kill-child"]


def inside(marker):
    return os.environ.get(marker) == "1"


def network_flags():
    """A new network namespace; as a normal user a user namespace too, in which this user is root."""
    if os.geteuid() == 0:
        return ["-n"]
    return ["-r", "-n"]


def rerun_command(flags, argv):
    """The unshare line that runs this script again (the way it was started: as a file or with -m) with
    argv."""
    # A script started with python3 -m knows its package; one started as a file has none.
    package = getattr(__main__, "__package__", None)
    if package:
        # Run with python3 -m: the package is found again from the same working folder, which unshare keeps.
        module = os.path.splitext(os.path.basename(__main__.__file__))[0]
        program = [sys.executable, "-m", package + "." + module]
    else:
        program = [sys.executable, os.path.abspath(__main__.__file__)]
    return ["unshare"] + list(flags) + PID_AND_MOUNT + program + list(argv)


def inner_pids(unshare_pid):
    """The process ids, as this machine sees them, of unshare's children: the script run again, PID 1 of the
    new namespace."""
    try:
        with open("/proc/%d/task/%d/children" % (unshare_pid, unshare_pid)) as f:
            return [int(pid) for pid in f.read().split()]
    except OSError:
        return []


def forward_signals(unshare_pid, numbers):
    """unshare holds off SIGINT and SIGTERM while it waits, so this process passes them on to the script
    inside; when unshare itself is killed, --kill-child takes the script and its PID namespace with it."""

    def forward(number, frame):
        for pid in inner_pids(unshare_pid):
            try:
                os.kill(pid, number)
            except OSError:
                pass

    for number in numbers:
        signal.signal(number, forward)


def exit_status(code):
    """The shell's exit status for a child's return code (a signal's number as 128 + N)."""
    return code if code >= 0 else 128 - code
