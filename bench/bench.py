#!/usr/bin/env python3
"""What the controller costs, measured side by side with its baselines in one run (scripts/bench).

    bench.py --build DIR [--long] [--output FILE]

Runs the real hx4471-sandboxed on a simulated unit (sim/unit's rig: stub board scripts, the phone's network
in a namespace of its own, the GStreamer stand-ins) with the bench's own MCU and app peers, which time every
byte they see. The state folder is an ext4 file system of its own on a loop device, so that the bytes and
flushes that reach its device are the controller's alone; each baseline store has a device of its own too.
Everything runs inside new network, PID and mount namespaces that the script enters first, so nothing
leaves loopback and the phone network made here, and every process it started ends with it.
"""

import argparse
import ctypes
import datetime
import os
import platform
import random
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

from sim.unit import namespaces, observe, rig
from sim.unit.procfs import Counts, children_cpu_seconds, cpu_seconds, mappings, status_kb

from .peers import AppPeer, BenchError, McuPeer, StorePeer, ini_value, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

INSIDE = "HX4471_BENCH_INSIDE"
STATE_NAME = os.path.basename(observe.STATE_FILE)
POLL_MS = 150.0
# A saturated 115200-baud line: 10 bits a byte on the wire.
LINE_BYTES_PER_S = 115200 / 10.0
# What the controller's own timers and pauses add up to before each start-up milestone: five announcements
# 400 ms apart, then one poll interval; for the greeting the same 2 s, the app link's 2.5 s delay, the tick
# that sees the tethering, the viewer's whole 1 s wait, and the next tick that connects.
STARTUP_POLL_TIMERS_S = 5 * 0.4 + 0.15
STARTUP_GREETING_TIMERS_S = 5 * 0.4 + 2.5 + 1.0 + 1.0 + 1.0
# The slow card's case: what each data sync takes on a worn SD card or eMMC (a few to over 100 ms).
SLOW_SYNC_MS = 50
libc = ctypes.CDLL(None, use_errno=True)


# --- namespaces ------------------------------------------------------------------------------------------------

def enter_namespaces(argv):
    if namespaces.inside(INSIDE):
        return
    if os.geteuid() != 0:
        sys.exit("scripts/bench: needs root (loop-mounted ext4 state folders, network namespaces)")
    env = dict(os.environ, **{INSIDE: "1"})
    child = subprocess.Popen(namespaces.rerun_command(["-n"], argv), env=env)
    namespaces.forward_signals(child.pid, (signal.SIGINT, signal.SIGTERM))
    sys.exit(namespaces.exit_status(child.wait()))


# --- the process side: CPU and memory (sim/unit/procfs.py), devices --------------------------------------------

class Device:
    """An ext4 file system of its own on a loop device (detached by itself when unmounted)."""

    def __init__(self, work, name, mount_point, size_mb=64):
        self.image = os.path.join(work, name + ".img")
        self.mount_point = mount_point
        with open(self.image, "wb") as f:
            f.truncate(size_mb << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True, stdout=subprocess.DEVNULL)
        os.makedirs(mount_point, exist_ok=True)
        subprocess.run(["mount", "-o", "loop", self.image, mount_point], check=True)
        source = subprocess.run(["findmnt", "-n", "-o", "SOURCE", mount_point], check=True,
                                stdout=subprocess.PIPE, text=True).stdout.strip()
        self.block = os.path.basename(source)

    def counters(self):
        """(bytes written, write requests, flushes) at the device so far."""
        with open("/sys/block/%s/stat" % self.block) as f:
            fields = [int(v) for v in f.read().split()]
        flushes = fields[15] if len(fields) > 15 else 0
        return fields[6] * 512, fields[4], flushes

    def close(self):
        subprocess.run(["umount", self.mount_point], check=False)
        try:
            os.unlink(self.image)
        except OSError:
            pass


class FileWatch:
    """inotify on a folder: every store of one file (its new version renamed into place), with its time.
    A close after writing is no store: the settings class opens the file for writing only to check it may."""

    IN_MOVED_TO = 0x80

    def __init__(self, folder, name, callback=None):
        self.name = name.encode()
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, folder.encode(), self.IN_MOVED_TO) < 0:
            raise BenchError("inotify on %s failed" % folder)
        self.callback = callback
        self.times = []
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            data = os.read(self.fd, 65536)
            now = time.monotonic()
            offset = 0
            while offset < len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0")
                offset += 16 + length
                if name == self.name:
                    self.times.append(now)
                    if self.callback:
                        self.callback(now)

    def count_between(self, start, end):
        return sum(1 for t in self.times if start <= t < end)

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.fd)


# --- figures ---------------------------------------------------------------------------------------------------

def stop_tracer(tracer):
    """Ends an strace window: SIGINT makes it write its summary; one that does not end on it (seen once, its
    tracee held in a spawn) is killed after a bound, and its window has no summary."""
    tracer.send_signal(signal.SIGINT)
    try:
        tracer.wait(timeout=30)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait()


def syscall_counts(summary):
    """The system calls of an strace -c summary, as (calls, name), most first; none without a summary."""
    kinds = []
    if not os.path.exists(summary):
        return kinds
    with open(summary, errors="replace") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                kinds.append((int(fields[3]), fields[-1]))
    kinds.sort(reverse=True)
    return kinds


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def poll_deviation_ms(times):
    """95th percentile of |interval - 150 ms| over the queries' arrival times, in ms, and the count."""
    deviations = [abs((b - a) * 1000.0 - POLL_MS) for a, b in zip(times, times[1:])]
    return percentile(deviations, 0.95), max(deviations) if deviations else float("nan"), len(deviations)


# --- the idle cost estimated on the unit's core ----------------------------------------------------------------
# What each counted operation costs on one core of the unit (BCM2837, Cortex-A53 at 1.2 GHz), so that the
# counts measured here become a share of that core. The sources are named in bench/results.md's notes.
UNIT_CORE_HZ = 1.2e9  # the unit's Cortex-A53 cores run at 1.2 GHz
# Peak is 2 (a symmetric dual-issue, in-order pipeline: SoC Labs' Cortex-A53 page, LLVM's A53 model
# IssueWidth = 2); an event loop's branchy, pointer-chasing code keeps well under that on an in-order core.
# An assumption: no measured IPC of such code on an A53 was found.
UNIT_IPC = 0.6
# One system call of the controller's idle mix (poll, read, write, futex, close): a null call is about 1000
# cycles on a current x86 with its mitigations (under 1 us at 1.2 GHz), these do work past the entry and exit.
# An assumption: no measured figure for an A53 was found.
UNIT_SYSCALL_S = 3e-6
# A minor fault: about 3200 cycles on a 3.2 GHz x86 (median of a measured zero-fill fault), taken as the
# same number of cycles, a little more, at 1.2 GHz.
UNIT_MINOR_FAULT_S = 3e-6
# Starting a small dynamically linked program (a shell, grep, ifconfig) to its exit: process creation,
# exec, loading its libraries with their faults and calls, its short run and its exit. An assumption, from
# the tools' own cost measured here (about 0.35 ms of this machine's core an exec) and an A53 at 1.2 GHz
# being about three times slower at such kernel-heavy work.
UNIT_EXEC_S = 1e-3


def unit_core_estimate(instructions, calls, faults, execs):
    """Shares (%) of one unit core: the controller's, from its main thread's user instructions, its own
    system calls and minor faults a second; the tools', from the programs started (execs) a second, each
    with everything it does from its start to its exit."""
    controller = instructions / (UNIT_IPC * UNIT_CORE_HZ) + calls * UNIT_SYSCALL_S + faults * UNIT_MINOR_FAULT_S
    return controller * 100, execs * UNIT_EXEC_S * 100


class Bench:
    def __init__(self, args):
        self.args = args
        self.scale = 3 if args.long else 1
        self.rows = []
        self.notes = []
        self.work = tempfile.mkdtemp(prefix="hx4471-bench-", dir=args.work)
        self.devices = []
        self.processes = []
        self.unit = rig.Unit(REPO, os.path.abspath(args.build))
        self.mcu = None
        self.app = None
        self.watch = None
        self.unit_counts = {}

    def row(self, figure, controller, baseline, result, goal, met):
        self.rows.append((figure, controller, baseline, result, goal, met))
        print("  %-40s %s" % (figure, result), flush=True)

    def spawn(self, name, command, **kwargs):
        log = open(os.path.join(self.work, name + ".log"), "ab")
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def binary(self, name):
        return os.path.join(os.path.abspath(self.args.build), "bin", name)

    # --- set-up -----------------------------------------------------------------------------------------------

    def set_up(self):
        # Every data sync of the controller and of the store baselines takes longer while this file holds a
        # number of milliseconds (bench/syncdelay.c, preloaded).
        self.sync_control = os.path.join(self.work, "sync-delay-ms")
        self.sync_env = {"LD_PRELOAD": os.path.join(os.path.abspath(self.args.build), "lib", "hx4471-bench-syncdelay.so"),
                         "HX4471_SYNC_DELAY_FILE": self.sync_control}
        if not os.path.exists(self.sync_env["LD_PRELOAD"]):
            raise BenchError("no %s: build it first" % self.sync_env["LD_PRELOAD"])
        self.unit.env_extra.update(self.sync_env)
        self.unit_device = Device(self.work, "unit", self.unit.path(observe.BIN_DIR))
        self.devices.append(self.unit_device)
        self.unit.make_root()
        self.unit.make_network()
        self.unit.start_video_probe()
        self.mcu = McuPeer(self.unit.serial_port())
        self.app = AppPeer(self.unit.phone_pid)
        self.state_path = self.unit.path(observe.STATE_FILE)

    def tear_down(self):
        for closer in (self.watch, self.mcu, self.app):
            if closer is not None:
                try:
                    closer.close()
                except Exception:
                    pass
        for process in self.processes:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        self.unit.stop()
        for device in self.devices:
            device.close()
        shutil.rmtree(self.unit.root, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)

    # --- start-up ---------------------------------------------------------------------------------------------

    def start_up(self):
        print("start-up ...", flush=True)
        self.unit.tether()
        self.unit.start_controller()
        self.pid = self.unit.controller.pid
        started = self.unit.started_at
        first_poll = wait_for(self.mcu.first_poll, 20.0)
        connection = self.app.wait_connection(1, 30.0)
        if first_poll is None or connection is None:
            raise BenchError("the controller did not start (see %s)" % self.unit.path("controller.err"))
        greeted = wait_for(lambda: connection.greeted_at, 10.0)
        self.connection = connection
        poll_s = first_poll - started
        greeting_s = (greeted or float("nan")) - started
        self.row("start-up: first poll query", "%.2f s" % poll_s, "%.2f s timers" % STARTUP_POLL_TIMERS_S,
                 "%+.0f ms" % ((poll_s - STARTUP_POLL_TIMERS_S) * 1000), "timers only",
                 poll_s <= STARTUP_POLL_TIMERS_S + 0.1)
        self.row("start-up: app greeting", "%.2f s" % greeting_s, "%.2f s timers" % STARTUP_GREETING_TIMERS_S,
                 "%+.0f ms" % ((greeting_s - STARTUP_GREETING_TIMERS_S) * 1000), "timers only",
                 greeting_s <= STARTUP_GREETING_TIMERS_S + 0.1)
        self.watch = FileWatch(os.path.dirname(self.state_path), STATE_NAME, self.on_state_store)
        self.mirrors = []

    def on_state_store(self, now):
        # Every store of the controller is mirrored to the baselines' stores while they are fed.
        for peer in self.mirrors:
            peer.report()

    # --- baselines --------------------------------------------------------------------------------------------

    def start_store_baseline(self, mode):
        root = os.path.join(self.work, "store-" + mode)
        bin_dir = os.path.join(root, observe.BIN_DIR)
        device = Device(self.work, "store-" + mode, bin_dir)
        self.devices.append(device)
        shutil.copyfile(self.state_path, os.path.join(bin_dir, STATE_NAME))
        peer = StorePeer(self, mode, root, device)
        return peer

    # --- idle ---------------------------------------------------------------------------------------------------

    def idle(self):
        seconds = 20.0 * self.scale
        print("idle, MCU answering, phone connected (%.0f s) ..." % seconds, flush=True)
        idle_baseline = self.spawn("idle", [self.binary("hx4471-bench-idle")], env=self.unit.controller_environment())
        settings_store = self.start_store_baseline("settings")
        bare_store = self.start_store_baseline("bare")
        time.sleep(2.0)
        self.mirrors = [settings_store, bare_store]
        start = time.monotonic()
        cpu0, child0 = cpu_seconds(self.pid), children_cpu_seconds(self.pid)
        counts0, calls0 = Counts(self.pid), self.calls()
        base0 = cpu_seconds(idle_baseline.pid)
        dev0 = [d.counters() for d in (self.unit_device, settings_store.device, bare_store.device)]
        time.sleep(seconds)
        end = time.monotonic()
        cpu1, child1 = cpu_seconds(self.pid), children_cpu_seconds(self.pid)
        counts1, calls1 = Counts(self.pid), self.calls()
        base1 = cpu_seconds(idle_baseline.pid)
        dev1 = [d.counters() for d in (self.unit_device, settings_store.device, bare_store.device)]
        self.mirrors = []
        span = end - start
        own = (cpu1 - cpu0) / span * 100
        base = (base1 - base0) / span * 100
        user = (counts1.user - counts0.user) / span * 100
        system = (counts1.system - counts0.system) / span * 100
        self.row("idle CPU of the controller", "%.2f %%" % own, "%.2f %% idle process" % base,
                 "%.2f %% of a core (user %.2f, system %.2f)" % (own, user, system), "< 0.5 %", own < 0.5)
        tools = (child1 - child0) / span * 100
        tools_user = (counts1.child_user - counts0.child_user) / span * 100
        tools_system = (counts1.child_system - counts0.child_system) / span * 100
        self.row("idle CPU of the tools it runs", "%.2f %%" % tools, "-",
                 "%.2f %% of a core (user %.2f, system %.2f)" % (tools, tools_user, tools_system),
                 "reported apart", None)
        faults = (counts1.minor - counts0.minor) / span
        child_faults = (counts1.child_minor - counts0.child_minor) / span
        self.unit_counts["faults"] = faults
        self.row("idle minor page faults", "%.0f /s" % faults, "-",
                 "%.0f /s in the controller, %.0f /s in its children" % (faults, child_faults), "< 20 /s",
                 faults < 20)
        self.row("idle board scripts and tools run", "%.1f /s" % ((calls1 - calls0) / span), "-",
                 "%.1f /s (stub runs in calls.log)" % ((calls1 - calls0) / span), "reported", None)
        rss = status_kb(self.pid, "VmRSS") / 1024.0
        base_rss = status_kb(idle_baseline.pid, "VmRSS") / 1024.0
        self.row("resident memory", "%.1f MB" % rss, "%.1f MB idle process" % base_rss,
                 "%.1f MB, %d mappings" % (rss, mappings(self.pid)), "< 30 MB", rss < 30)
        dev = poll_deviation_ms(self.mcu.poll_times(start, end))
        self.row("poll interval, p95 deviation from 150 ms", "%.1f ms" % dev[0], "150 ms",
                 "%.1f ms (max %.1f, n=%d)" % dev, "<= 10 ms, gap < 200 ms", dev[0] <= 10 and dev[1] < 200)
        stores = self.watch.count_between(start, end)
        rate = stores / span
        day = 86400.0 / span
        written = [(b[0] - a[0]) * day for a, b in zip(dev0, dev1)]
        flushes = [(b[2] - a[2]) * day for a, b in zip(dev0, dev1)]
        self.row("state file stores per second", "%.1f /s" % rate, "-", "%.1f /s" % rate, "about 6", None)
        self.row("bytes written a day at the device", gib(written[0]),
                 "%s settings, %s bare" % (gib(written[1]), gib(written[2])),
                 "%.2fx bare" % ratio(written[0], written[2]), "as the bare rewrite", written[0] <= written[2] * 1.1)
        self.row("data flushes a day at the device", mil(flushes[0]),
                 "%s settings, %s bare" % (mil(flushes[1]), mil(flushes[2])),
                 "%.2fx bare" % ratio(flushes[0], flushes[2]), "as the bare rewrite", flushes[0] <= flushes[2] * 1.1)
        self.notes.append("idle window %.1f s; baseline stores mirrored: settings %d, bare %d, controller %d"
                          % (span, settings_store.stores_sent, bare_store.stores_sent, stores))
        self.store_baselines = (settings_store, bare_store)
        os.killpg(idle_baseline.pid, signal.SIGKILL)
        self.traced_idle(10.0 * self.scale)

    def calls(self):
        try:
            with open(self.unit.path("calls.log")) as f:
                return sum(1 for _ in f)
        except OSError:
            return 0

    def traced_idle(self, seconds):
        """Starts of children by kind (a fork of the controller or a spawn that shares its memory) and the
        system calls of the controller's tree by kind, under strace: its own cost shows in the figures, so
        they come from a window of their own."""
        if shutil.which("strace") is None:
            self.notes.append("strace is missing: no counts of starts and system calls")
            return
        print("idle under strace (2 x %.0f s) ..." % seconds, flush=True)
        trace = os.path.join(self.work, "process.trace")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=process", "-o", trace, "-p", str(self.pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        stop_tracer(tracer)
        forks = spawns = execs = 0
        with open(trace, errors="replace") as f:
            for line in f:
                fields = line.split(None, 1)
                if len(fields) < 2 or "resumed>" in fields[1]:
                    continue
                call = fields[1]
                if call.startswith(("clone(", "clone3(", "fork(", "vfork(")) and "CLONE_THREAD" not in call:
                    if fields[0] == str(self.pid):
                        if "CLONE_VM" in call or call.startswith("vfork("):
                            spawns += 1
                        else:
                            forks += 1
                elif call.startswith("execve("):
                    execs += 1
        self.row("idle starts of children by the controller", "%.1f /s" % ((forks + spawns) / seconds), "-",
                 "%.1f forks /s, %.1f spawns /s; %.1f execs /s in the tree" % (forks / seconds, spawns / seconds,
                                                                             execs / seconds),
                 "no fork of the controller", forks == 0)
        self.unit_counts["execs"] = execs / seconds
        summary = os.path.join(self.work, "syscalls.trace")
        tracer = subprocess.Popen(["strace", "-f", "-c", "-o", summary, "-p", str(self.pid)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        stop_tracer(tracer)
        kinds = syscall_counts(summary)
        total = sum(calls for calls, _ in kinds)
        self.row("idle system calls of the controller's tree", "%.0f /s" % (total / seconds), "-",
                 ", ".join("%s %.0f" % (name, calls / seconds) for calls, name in kinds[:6]) + " (a second)",
                 "reported", None)
        # The controller's own calls, its threads without its children, for the estimate on the unit's core.
        own = os.path.join(self.work, "own-syscalls.trace")
        threads = []
        for tid in os.listdir("/proc/%d/task" % self.pid):
            threads += ["-p", tid]
        tracer = subprocess.Popen(["strace", "-c", "-o", own] + threads,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        stop_tracer(tracer)
        kinds = syscall_counts(own)
        self.unit_counts["calls"] = sum(calls for calls, _ in kinds) / seconds
        self.notes.append("the controller's own system calls (its threads, not its children): %.0f a second (%s)"
                          % (self.unit_counts["calls"],
                             ", ".join("%s %.0f" % (name, calls / seconds) for calls, name in kinds[:5])))

    # --- app round trip --------------------------------------------------------------------------------------

    def round_trip(self):
        count = 200 * self.scale
        print("app round trip (%d requests each) ..." % count, flush=True)
        if not hasattr(self, "echoes"):
            echo = self.spawn("echo", [self.binary("hx4471-bench-echo"), rig.PHONE_ADDRESS, str(rig.APP_PORT)])
            echo_connection = self.app.wait_connection(2, 10.0)
            if echo_connection is None or echo.poll() is not None:
                raise BenchError("the echo baseline did not connect")
            qt = self.spawn("qtecho", [self.binary("hx4471-bench-qtecho"), rig.PHONE_ADDRESS, str(rig.APP_PORT)])
            qt_connection = self.app.wait_connection(3, 10.0)
            if qt_connection is None or qt.poll() is not None:
                raise BenchError("the Qt echo baseline did not connect")
            self.echoes = (echo_connection, qt_connection)
        a, b, c = self.round_trips(count)
        self.row("app round trip \"LampValue?\" (median)", "%.0f us" % a, "%.0f us Qt echo, %.0f us bare echo" % (c, b),
                 "%.2fx Qt echo, %.2fx bare" % (a / c, a / b), "<= 1.2x Qt echo, <= 1.5x bare",
                 a / c <= 1.2 and a / b <= 1.5)
        self.calls_per_request(50 * self.scale)

    def calls_per_request(self, count):
        """The controller's own system calls for each "LampValue?" (strace -c on its threads, not its
        children), beside the Qt echo's: what the controller does per request beyond what Qt does."""
        if shutil.which("strace") is None:
            return
        echo_connection, qt_connection = self.echoes
        qt_pid = [p.pid for p in self.processes if p.args[0].endswith("hx4471-bench-qtecho")][0]
        figures = []
        for name, pid, connection, prefix in (("controller", self.pid, self.connection, "LampValue "),
                                              ("Qt echo", qt_pid, qt_connection, "LampValue?")):
            summary = os.path.join(self.work, "requests-%d.trace" % pid)
            tracer = subprocess.Popen(["strace", "-c", "-o", summary, "-p", str(pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            for _ in range(count):
                connection.request("LampValue?", prefix)
                time.sleep(0.005)
            stop_tracer(tracer)
            kinds = syscall_counts(summary)
            # The controller's idle work (poll, stores, ticks) runs meanwhile and is counted with it.
            figures.append("%s %.1f a request (%s)" % (name, sum(c for c, _ in kinds) / count,
                                                    ", ".join("%s %.1f" % (k, c / count) for c, k in kinds[:5])))
        self.notes.append("system calls during %d round trips, idle work included: %s" % (count, "; ".join(figures)))

    def round_trips(self, count):
        """Median round trips (us) of the controller, the bare echo and the Qt echo, interleaved so that all
        three see the same machine at the same moment."""
        echo_connection, qt_connection = self.echoes
        own, base, qt = [], [], []
        for _ in range(count):
            own.append(self.connection.request("LampValue?", "LampValue "))
            base.append(echo_connection.request("LampValue?", "LampValue?"))
            qt.append(qt_connection.request("LampValue?", "LampValue?"))
            time.sleep(0.005)
        own = [v for v in own if v is not None]
        base = [v for v in base if v is not None]
        qt = [v for v in qt if v is not None]
        if not own or not base or not qt:
            raise BenchError("no answers to \"LampValue?\"")
        return statistics.median(own) * 1e6, statistics.median(base) * 1e6, statistics.median(qt) * 1e6

    # --- the MCU report path ----------------------------------------------------------------------------------

    def report_path(self):
        count = 100 * self.scale
        print("MCU report to state file (%d reports each) ..." % count, flush=True)
        self.mcu.hold_coiler = True
        own = measure_reports(lambda data: self.mcu.send(data), self.state_path, count, 20000,
                              lambda value: setattr(self.mcu, "coiler", value))
        if not hasattr(self, "store_baselines"):
            self.store_baselines = (self.start_store_baseline("settings"), self.start_store_baseline("bare"))
        settings_store, bare_store = self.store_baselines
        base = measure_again(lambda: measure_reports(settings_store.send, settings_store.state_path, count, 20000),
                             self.notes, "settings store")
        bare = measure_again(lambda: measure_reports(bare_store.send, bare_store.state_path, count, 20000),
                             self.notes, "bare store")
        a, b, c = statistics.median(own), statistics.median(base), statistics.median(bare)
        self.row("MCU report to state file (median)", "%.2f ms" % (a * 1e3),
                 "%.2f ms settings store, %.2f ms bare" % (b * 1e3, c * 1e3), "%.2fx" % (a / b), "<= 1.3x",
                 a / b <= 1.3)
        self.row("MCU report to state file (p99)", "%.2f ms" % (percentile(own, 0.99) * 1e3),
                 "%.2f ms settings store" % (percentile(base, 0.99) * 1e3),
                 "%.2fx" % (percentile(own, 0.99) / percentile(base, 0.99)), "-", None)
        burst = 500 * self.scale
        line = b"COILER:VALUE 25000\r\n"
        saturated = LINE_BYTES_PER_S / len(line)
        own_rate = sustained_rate(lambda data: self.mcu.send(data), self.state_path, burst, 25000)
        base_rate = sustained_rate(settings_store.send, settings_store.state_path, burst, 25000)
        self.sustained_first = 25000 + burst
        self.row("highest sustained report rate", "%.0f /s" % own_rate, "%.0f /s settings store" % base_rate,
                 "%.1fx a saturated line" % (own_rate / saturated), ">= 1x", own_rate >= saturated)
        self.mcu.hold_coiler = False

    # --- poll timing under load -------------------------------------------------------------------------------

    def poll_under_load(self):
        seconds = 10.0 * self.scale
        print("poll timing under load (3 x %.0f s) ..." % seconds, flush=True)
        stop = threading.Event()

        def requests():
            while not stop.is_set():
                try:
                    self.connection.send("LampValue?")
                except OSError:
                    return
                time.sleep(0.01)
            self.connection.drain()

        thread = threading.Thread(target=requests)
        start = time.monotonic()
        thread.start()
        time.sleep(seconds)
        stop.set()
        thread.join()
        self.connection.drain()
        dev = poll_deviation_ms(self.mcu.poll_times(start, time.monotonic()))
        self.row("poll p95, app at 100 requests/s", "%.1f ms" % dev[0], "-", "%.1f ms (max %.1f, n=%d)" % dev,
                 "<= 10 ms", dev[0] <= 10)

        # The USB fault check reads a GPIO line every 5 s with a 1 s bound: a script that outlasts it takes
        # the whole wait, which the controller spends blocked, as it means to.
        script = self.unit.path(os.path.join(observe.BIN_DIR, "HX4471_gpio_read.sh"))
        saved = script + ".saved"
        os.rename(script, saved)
        with open(script, "w") as f:
            f.write("#!/bin/sh\nsleep 3\necho 0\n")
        os.chmod(script, 0o755)
        start = time.monotonic()
        time.sleep(seconds)
        dev = poll_deviation_ms(self.mcu.poll_times(start, time.monotonic()))
        os.replace(saved, script)
        self.row("poll p95, board script takes its wait", "%.1f ms" % dev[0], "1000 ms wait",
                 "%.1f ms (max %.1f, n=%d)" % dev, "the wait only", dev[1] <= 1000 + 2 * POLL_MS)

        slow = SlowSync(self.unit_device, self.pid)
        if not slow.available:
            self.row("poll p95, slow state folder", "-", "-", "not measurable here (%s)" % slow.reason, "-", None)
            return
        start = time.monotonic()
        time.sleep(seconds)
        dev = poll_deviation_ms(self.mcu.poll_times(start, time.monotonic()))
        stores = self.watch.count_between(start, time.monotonic())
        slow.close()
        self.row("poll p95, slow state folder (%d IOPS)" % SlowSync.IOPS, "%.1f ms" % dev[0], "-",
                 "%.1f ms (max %.1f, n=%d, %d stores)" % (dev + (stores,)), "<= 10 ms, gap < 200 ms",
                 dev[0] <= 10 and dev[1] < 200)

    # --- a card that stays slow -------------------------------------------------------------------------------

    def slow_syncs(self):
        """Every data sync of the controller and of the store baselines takes SLOW_SYNC_MS longer: the poll,
        the app round trip and the report path held to their goals on a card that is slow all the time."""
        seconds = 10.0 * self.scale
        print("every data sync %d ms (%.0f s, then the round trip and the reports) ..." % (SLOW_SYNC_MS, seconds),
              flush=True)
        with open(self.sync_control, "w") as f:
            f.write("%d\n" % SLOW_SYNC_MS)
        try:
            start = time.monotonic()
            time.sleep(seconds)
            end = time.monotonic()
            dev = poll_deviation_ms(self.mcu.poll_times(start, end))
            stores = self.watch.count_between(start, end)
            self.row("poll p95, every sync %d ms" % SLOW_SYNC_MS, "%.1f ms" % dev[0], "-",
                     "%.1f ms (max %.1f, n=%d, %d stores)" % (dev + (stores,)), "<= 10 ms, gap < 200 ms",
                     dev[0] <= 10 and dev[1] < 200)
            if hasattr(self, "echoes"):
                a, b, c = self.round_trips(100 * self.scale)
                self.row("app round trip, every sync %d ms" % SLOW_SYNC_MS, "%.0f us" % a,
                         "%.0f us Qt echo, %.0f us bare echo" % (c, b), "%.2fx Qt echo, %.2fx bare" % (a / c, a / b),
                         "<= 1.2x Qt echo, <= 1.5x bare", a / c <= 1.2 and a / b <= 1.5)
            if hasattr(self, "store_baselines"):
                settings_store, bare_store = self.store_baselines
                self.mcu.hold_coiler = True
                burst = 500 * self.scale
                first = getattr(self, "sustained_first", 25000) % 20000 + 1000
                line = b"COILER:VALUE 25000\r\n"
                saturated = LINE_BYTES_PER_S / len(line)
                own_rate = sustained_rate(lambda data: self.mcu.send(data), self.state_path, burst, first)
                base_rate = sustained_rate(settings_store.send, settings_store.state_path, burst, first)
                self.row("sustained report rate, every sync %d ms" % SLOW_SYNC_MS, "%.0f /s" % own_rate,
                         "%.0f /s settings store" % base_rate, "%.1fx a saturated line" % (own_rate / saturated),
                         ">= 1x", own_rate >= saturated)
                self.mcu.hold_coiler = False
        finally:
            os.unlink(self.sync_control)

    # --- hand-overs -------------------------------------------------------------------------------------------

    def hand_overs(self):
        count = 20 if not self.args.long else 60
        print("memory over %d phone hand-overs ..." % count, flush=True)
        before = status_kb(self.pid, "VmRSS") / 1024.0
        calls = self.unit.path("calls.log")

        def count_calls(name):
            try:
                with open(calls) as f:
                    return sum(1 for line in f if line.startswith(name))
            except OSError:
                return 0

        local, streaming = [], []
        for _ in range(count):
            stops, starts = count_calls("HX4471_stream_stop.sh"), count_calls("HX4471_stream_start.sh")
            self.unit.untether()
            if not wait_for(lambda: count_calls("HX4471_stream_stop.sh") > stops, 10.0, 0.05):
                raise BenchError("no stream stop after untethering")
            time.sleep(1.5)  # the local output runs again before the phone comes back
            local.append(status_kb(self.pid, "VmRSS") / 1024.0)
            self.unit.tether()
            if not wait_for(lambda: count_calls("HX4471_stream_start.sh") > starts, 10.0, 0.05):
                raise BenchError("no stream start after tethering")
            time.sleep(1.2)
            streaming.append(status_kb(self.pid, "VmRSS") / 1024.0)
        # Back on the local output after each hand-over, the memory should be what it was before the first.
        after = local[-1]
        self.row("memory over %d hand-overs" % count, "%.0f -> %.0f MB" % (before, after),
                 "%.0f MB on the local output after the first, %.0f at most there; %.0f at most streaming"
                 % (local[0], max(local), max(streaming)),
                 "%+.1f MB on the local output after the last" % (after - before),
                 "within 10 MB of the figure before the first", after - before <= 10)

    # --- the controller's own instructions ------------------------------------------------------------------

    def instructions(self):
        """User-space instructions per second of the controller's main thread (its event loop: poll, stores,
        requests, ticks), from callgrind over a fixed window; this machine's virtual processor has no
        hardware counters. The controller is started again under valgrind for it, so this phase runs last."""
        seconds = 30.0
        if shutil.which("valgrind") is None or shutil.which("callgrind_control") is None:
            self.notes.append("valgrind is missing: no instruction count")
            return
        print("instructions under callgrind (start-up, then %.0f s) ..." % seconds, flush=True)
        self.unit.stop_controller()
        out = os.path.join(self.work, "callgrind.out")
        env = self.unit.controller_environment()
        env.pop("LD_PRELOAD", None)
        connections = len(self.app.connections)
        self.unit.controller = subprocess.Popen(
            ["valgrind", "--tool=callgrind", "--separate-threads=yes", "--dump-instr=no",
             "--callgrind-out-file=" + out + ".%p", self.binary("hx4471-sandboxed"), self.unit.root],
            stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, "callgrind.log"), "ab"),
            stderr=subprocess.STDOUT, env=env, cwd=self.unit.root, start_new_session=True)
        pid = self.unit.controller.pid
        if self.app.wait_connection(connections + 1, 180.0) is None:
            self.notes.append("under callgrind the controller did not connect within 180 s: no instruction count")
            return
        time.sleep(10.0)  # past the start-up's own work

        def dump():
            subprocess.run(["callgrind_control", "-d", str(pid)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=60)

        def main_thread_dumps():
            # callgrind_control's dumps: OUT.PID.N-01 for thread 1, the main thread, each with the counts
            # since the dump before.
            dumps = {}
            for name in os.listdir(self.work):
                if name.startswith("callgrind.out.%d." % pid) and name.endswith("-01"):
                    with open(os.path.join(self.work, name)) as f:
                        for line in f:
                            if line.startswith("totals:") or line.startswith("summary:"):
                                dumps[name] = int(line.split()[1])
            return dumps

        dump()
        before = main_thread_dumps()
        started = time.monotonic()
        time.sleep(seconds)
        dump()
        span = time.monotonic() - started
        after = main_thread_dumps()
        window = [after[name] for name in after if name not in before]
        if not window:
            self.notes.append("callgrind wrote no dump for the window: no instruction count")
            return
        rate = max(window) / span
        self.unit_counts["instructions"] = rate
        self.row("instructions of the controller's main thread", "%.2f M/s" % (rate / 1e6), "-",
                 "%.2f M a second (callgrind, %.0f s window, idle, phone connected)" % (rate / 1e6, span),
                 "reported", None)

    def unit_estimate(self):
        """The idle rows again, estimated on one of the unit's cores from the counts of the phases before."""
        needed = ("instructions", "calls", "faults", "execs")
        missing = [name for name in needed if name not in self.unit_counts]
        if missing:
            self.notes.append("no estimate on the unit's core: no count of %s" % ", ".join(missing))
            return
        counts = self.unit_counts
        controller, tools = unit_core_estimate(*(counts[name] for name in needed))
        self.row("idle CPU of the controller, estimated on a unit's core", "%.2f %%" % controller, "-",
                 "%.2f %% of a 1.2 GHz A53 (%.2f M instructions, %.0f calls, %.0f faults a second)"
                 % (controller, counts["instructions"] / 1e6, counts["calls"], counts["faults"]),
                 "< 2 %", controller < 2)
        self.row("idle CPU of the tools it runs, estimated on a unit's core", "%.2f %%" % tools, "-",
                 "%.2f %% of a 1.2 GHz A53 (%.1f programs started a second)" % (tools, counts["execs"]),
                 "reported", None)

    # --- report -----------------------------------------------------------------------------------------------

    def table(self):
        header = ("figure", "controller", "baseline", "result", "goal", "met")
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        for figure, controller, baseline, result, goal, met in self.rows:
            mark = "-" if met is None else ("yes" if met else "NO")
            lines.append("| %s | %s | %s | %s | %s | %s |" % (figure, controller, baseline, result, goal, mark))
        return lines


class SlowSync:
    """Writes to the controller's state device held to a few per second (the block I/O controller), so
    that each sync of the state file waits as on a worn card."""

    IOPS = 20

    def __init__(self, device, pid):
        self.available = False
        self.reason = ""
        self.group = "/sys/fs/cgroup/blkio/hx4471-bench-%d" % os.getpid()
        try:
            with open("/sys/block/%s/dev" % device.block) as f:
                numbers = f.read().strip()
            os.mkdir(self.group)
            with open(os.path.join(self.group, "blkio.throttle.write_iops_device"), "w") as f:
                f.write("%s %d\n" % (numbers, self.IOPS))
            with open("/proc/%d/cgroup" % pid) as f:
                self.home = [line.split(":", 2)[2].strip() for line in f if ":blkio:" in line][0]
            self.pid = pid
            self.move(self.group)
            self.available = True
        except (OSError, IndexError) as error:
            self.reason = str(error)

    def move(self, group):
        for task in os.listdir("/proc/%d/task" % self.pid):
            with open(os.path.join(group, "tasks"), "w") as f:
                f.write(task)

    def close(self):
        try:
            self.move("/sys/fs/cgroup/blkio" + self.home)
        except OSError:
            pass
        try:
            os.rmdir(self.group)
        except OSError:
            pass


def measure_reports(send, state_path, count, first_value, on_value=None):
    """Latencies (s) from a report on the line to its value in the state file, one report at a time."""
    latencies = []
    for i in range(count):
        value = str(first_value + i)
        if on_value:
            on_value(first_value + i)
        time.sleep(0.03 + random.random() * 0.04)
        started = time.monotonic()
        send(("COILER:VALUE %s\r\n" % value).encode())
        # The controller keeps the count in 16 signed bits: the values stay below 32768.
        seen = wait_for(lambda: ini_value(state_path, "Coiler") == value, 3.0, 0.0001)
        if seen:
            latencies.append(time.monotonic() - started)
        elif i >= 4 and not latencies:
            break
    if not latencies:
        raise BenchError("no report reached %s (it holds Coiler=%s)" % (state_path, ini_value(state_path, "Coiler")))
    return latencies


def measure_again(measure, notes, name, attempts=3):
    """A baseline that missed its reports on a busy machine is measured again, not the whole run failed."""
    for attempt in range(attempts):
        try:
            return measure()
        except BenchError as error:
            if attempt == attempts - 1:
                raise
            notes.append("%s measured again after: %s" % (name, error))
            time.sleep(1.0)


def sustained_rate(send, state_path, count, first_value):
    """Reports per second kept up with when they come as fast as the line takes them."""
    data = b"".join(b"COILER:VALUE %d\r\n" % (first_value + i) for i in range(count))
    last = str(first_value + count - 1)
    started = time.monotonic()
    threading.Thread(target=send, args=(data,), daemon=True).start()
    if not wait_for(lambda: ini_value(state_path, "Coiler") == last, 60.0, 0.001):
        return float("nan")
    return count / (time.monotonic() - started)


def gib(value):
    return "%.2f GiB" % (value / 2 ** 30)


def mil(value):
    return "%.2f M" % (value / 1e6)


def ratio(a, b):
    return a / b if b else float("nan")


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") or line.startswith("Model"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = status_line("/proc/meminfo", "MemTotal")
    return "%s, %s, %d cores, %s memory, Linux %s" % (platform.node(), model or platform.machine(),
                                                        os.cpu_count(), memory, platform.release())


def status_line(path, name):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return "%.1f GiB" % (int(line.split()[1]) / 2 ** 20)
    except OSError:
        pass
    return "?"


PHASES = ["idle", "round_trip", "report_path", "poll_under_load", "slow_syncs", "hand_overs", "instructions"]


def main(argv):
    parser = argparse.ArgumentParser(prog="scripts/bench", description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="release build folder")
    parser.add_argument("--long", action="store_true", help="three times the samples, 60 hand-overs")
    parser.add_argument("--output", help="the table's file (default: BUILD/bench-results/bench-DATE.md)")
    parser.add_argument("--phases", help="only these of %s (comma-separated; start-up always runs)"
                        % ",".join(PHASES))
    parser.add_argument("--work", default=None, help="folder for the loop devices' images")
    args = parser.parse_args(argv)
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    enter_namespaces(argv)
    if args.work is None:
        args.work = os.path.abspath(args.build)
    signal.signal(signal.SIGTERM, lambda n, f: (_ for _ in ()).throw(KeyboardInterrupt()))

    stamp = datetime.datetime.now(datetime.timezone.utc)
    bench = Bench(args)
    code = 0
    try:
        bench.set_up()
        bench.start_up()
        for phase in PHASES:
            if args.phases is None or phase in args.phases.split(","):
                getattr(bench, phase)()
        bench.unit_estimate()
    except (BenchError, rig.RigError, OSError, subprocess.CalledProcessError) as error:
        print("scripts/bench: %s" % error, file=sys.stderr)
        code = 1
    except KeyboardInterrupt:
        code = 130
    finally:
        died = bench.unit.controller is not None and bench.unit.controller.poll() is not None
        if died:
            print("the controller ended during the run:\n" + bench.unit.files.tail("controller.err"))
            code = code or 1
        bench.tear_down()

    lines = ["# HX4471 controller benchmark", "",
             "%s UTC, %s%s" % (stamp.strftime("%Y-%m-%d %H:%M"), machine(), ", long run" if args.long else ""), ""]
    lines += bench.table()
    if bench.notes:
        lines += [""] + ["- " + note for note in bench.notes]
    output = args.output or os.path.join(os.path.abspath(args.build), "bench-results",
                                         "bench-%s.md" % stamp.strftime("%Y%m%d-%H%M%S"))
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w") as f:
        f.write("\n".join(lines) + "\n")
    print()
    print("\n".join(lines))
    print("\nwritten to %s" % output)
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
