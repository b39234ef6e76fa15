#!/usr/bin/env python3
"""HX4471 MCU simulator: the power and control microcontroller on the master side of a pseudo-terminal.

The controller opens the slave as its serial port (115200 baud, raw) and cannot tell it from the MCU: the
simulator answers every query of the controller's poll cycle, takes the controller's commands, sends the
MCU's own reports, and lets a test or a person read and clear the controller's protocol error list. It
records every exchange and counts what it received, so it serves as a test peer as well as for a demo.
Python 3, standard library only.

Start:
    mcu_sim.py --link ROOT/dev/serial0 [options]    (the options: mcu_sim.py --help)

What the controller sends and what the simulator does (every received message is counted by name):
    BAT:V? COILER:VALUE? BAT:STATE? PWR:I? SONDE:EN? PBR? TEMP?   answered "<name> <value>"
    *IDN?                      answered "Skarnvale HX4471-MCU <version>"
    LOGS?                      answered "LOGS <entries>" (";"-separated, no spaces; "-" when empty)
    BOOT:READY, UPGRADE:STATE n  recorded (the controller has started)
    LAMP:SET n / LAMP:ON / LAMP:OFF   lamp level n; reported back as "LAMP:VALUE n" (0 after LAMP:OFF)
    SONDE:ON / SONDE:OFF        sonde enable 1 / 0, reported at the next "SONDE:EN?"
    COILER:ZERO                 cable counter to 0
    LOGS:RESET                  log entries cleared
    an error list ("-109, -102", no line end) after the simulator's "ERR?": recorded under err_answers
    anything else               counted under unknown

Control commands (FIFO, socket, or "control" lines of a script):
    plug-probe | unplug-probe   accessory probe present / absent (PBR 1 / 0)
    shutdown                    send "PWR:SD" (the MCU asks the controller to shut down)
    over-temp | under-temp      send "PWR:OT" / "PWR:UT"
    fault none|silence|garbage|slow|reboot
                                silence: receive and record, answer nothing; garbage: every answer replaced
                                by a malformed line; slow: answers delayed by --slow-ms; reboot: values back
                                to their start, silent for --reboot-ms, then fault none
    set KEY VALUE               battery (mV), battery-raw (a raw BAT:V count: the battery is then at
                                count x 3.13 mV, and drifts and reports its state from there), current, temp,
                                coiler, reel, lamp, state (battery state code; "auto" = charge in percent
                                from the voltage, 6000 mV empty to 8400 mV full), camera, version,
                                logs (log text), discharge, battery-floor, drift (on|off)
    camera-type N               send "CAMERA:TYPE N"
    err | cls                   send "ERR?" / "*CLS"
    send TEXT                   send TEXT and the line end as it is (e.g. "send BAT:V" to provoke -109)
    send-raw JSON               send the JSON string's bytes exactly (e.g. "send-raw \\"BAT:V 1\\\\nTEMP 2\\\\n\\"")
    flood BYTES                 send BYTES bytes of "X" without a line end, as fast as the line takes them
                                (an MCU line gone wild); a NOTE "flood done" follows the last byte
    dump                        write the state file now
    quit                        remove the link and end

Script (--script FILE), one step per line, "#" starts a comment:
    send TEXT                   as the control command
    send-raw JSON               as the control command
    expect TEXT                 wait until a message from the controller equals TEXT once its CR/LF are removed
                                (searching on from the last match; other messages in between are skipped)
    expect-raw JSON             the same, matching the message's bytes exactly, line end included
    expect-err TEXT             wait until the controller's answer to "ERR?" equals TEXT
    wait MS                     pause
    control COMMAND             any control command
The simulator ends after the script: exit code 0 when every expect was met, 1 otherwise.

Signals: SIGTERM and SIGINT end the simulator cleanly (link removed, state written).
"""

import argparse
import array
import collections
import errno
import fcntl
import heapq
import json
import os
import random
import re
import selectors
import signal
import socket
import stat
import sys
import termios
import time
import tty

EOLS = {"crlf": b"\r\n", "lf": b"\n", "lfcr": b"\n\r"}
VOLTAGE_SCALE = 3.13  # mV per raw count, as the controller scales BAT:V
# A two-cell lithium pack: 3.0 V a cell is empty, 4.2 V full; the battery state reports the charge between.
BATTERY_EMPTY_MV = 6000.0
BATTERY_FULL_MV = 8400.0
EMPTY_LOG = "-"
IDN_NAME = "Skarnvale"
IDN_MODEL = "HX4471-MCU"
MAX_LOG_ENTRIES = 32
IDLE_FLUSH_S = 0.1  # an error list has no line end: taken as a message after this quiet time
RELEASE_CHECK_S = 0.5  # how often an exclusive hold on the slave is checked for a controller that has ended
TIOCGEXCL = 0x80045440  # _IOR('T', 0x40, int): whether the terminal is held exclusively
ERROR_LIST = re.compile(rb"^(-\d+(?:, -\d+)*)")
FAULTS = ("none", "silence", "garbage", "slow", "reboot")
GARBAGE = [b"BAT:V", b"BAT:V x", b"TEMP 1 2", b"bat:v 1", b"PBR", b"COILER:VALUE 1.5", b"##noise",
           b"\x00\x01\xfe", b"LAMP:VALUE  7"]


def monotonic_ms():
    return time.monotonic() * 1000.0


class ExchangeLog:
    """The exchange log: one line per received message, sent bytes, control command or note."""

    def __init__(self, path, clock):
        self._file = open(path, "a", buffering=1, encoding="utf-8") if path else None
        self._clock = clock

    def write(self, kind, data):
        if self._file is None:
            return
        if isinstance(data, bytes):
            data = data.decode("utf-8", "backslashreplace")
        self._file.write("%.1f\t%s\t%s\n" % (self._clock(), kind, json.dumps(data)))

    def close(self):
        if self._file is not None:
            self._file.close()


class Wire:
    """The pseudo-terminal: the master is ours, the slave is the controller's serial port."""

    def __init__(self, link_path):
        self.master, self._slave = os.openpty()
        self.slave_path = os.ttyname(self._slave)
        settings = termios.tcgetattr(self._slave)
        settings[4] = settings[5] = termios.B115200
        termios.tcsetattr(self._slave, termios.TCSANOW, settings)
        tty.setraw(self._slave)
        # The slave stays open here too, so the master never sees a hang-up while the controller restarts.
        os.set_blocking(self.master, False)
        self.link_path = link_path
        if os.path.lexists(link_path):
            os.unlink(link_path)
        os.symlink(self.slave_path, link_path)
        self._buffer = b""
        self._last_rx = 0.0
        self._slave_device = os.fstat(self._slave).st_rdev

    def release_if_abandoned(self):
        """The controller's serial port opens the slave exclusively (TIOCEXCL), and the flag outlives the
        controller because our own slave fd keeps the terminal: once no other process holds the slave,
        clear it, so that a controller started again without root can open the port. Returns whether it
        cleared the flag. Only processes whose fds can be read count (a controller of the same user, or
        any when run as root)."""
        flag = array.array("i", [0])
        try:
            fcntl.ioctl(self._slave, TIOCGEXCL, flag)
        except OSError:
            return False
        if not flag[0] or self._held_elsewhere():
            return False
        fcntl.ioctl(self._slave, termios.TIOCNXCL)
        return True

    def _held_elsewhere(self):
        own = os.getpid()
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == own:
                continue
            folder = "/proc/%s/fd" % entry
            try:
                fds = os.listdir(folder)
            except OSError:
                continue
            for fd in fds:
                try:
                    if os.readlink("%s/%s" % (folder, fd)) != self.slave_path:
                        continue
                    if os.stat("%s/%s" % (folder, fd)).st_rdev == self._slave_device:
                        return True
                except OSError:
                    continue
        return False

    def read_messages(self, now_s):
        """Reads what arrived and returns the complete messages (ending in CR LF or LF CR)."""
        try:
            data = os.read(self.master, 4096)
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EIO):
                return []
            raise
        self._buffer += data
        self._last_rx = now_s
        return self._split()

    def _split(self):
        messages = []
        while True:
            ends = [i for i in (self._buffer.find(b"\r\n"), self._buffer.find(b"\n\r")) if i >= 0]
            if not ends:
                return messages
            end = min(ends) + 2
            messages.append(self._buffer[:end])
            self._buffer = self._buffer[end:]

    def flush_idle(self, now_s):
        """A trailing part without a line end after a quiet time (an error list): taken as a message."""
        if self._buffer and now_s - self._last_rx >= IDLE_FLUSH_S:
            message, self._buffer = self._buffer, b""
            return [message]
        return []

    def write(self, data):
        try:
            return os.write(self.master, data) == len(data)
        except OSError as error:
            if error.errno in (errno.EAGAIN, errno.EIO):
                return False
            raise

    def close(self):
        try:
            if os.path.islink(self.link_path) and os.readlink(self.link_path) == self.slave_path:
                os.unlink(self.link_path)
        except OSError:
            pass
        os.close(self.master)
        os.close(self._slave)


class McuModel:
    """What the MCU knows about the unit, and how it drifts."""

    def __init__(self, args):
        self._args = args
        self.reset()

    def reset(self):
        a = self._args
        self.battery_mv = float(a.battery)
        self.discharge = float(a.discharge)
        self.battery_floor = float(a.battery_floor)
        self.current_ma = float(a.current)
        self.base_current = float(a.current)
        self.temp = float(a.temp)
        self.coiler = 0.0
        self.reel = float(a.reel)
        self.lamp = 0
        self.lamp_on = False
        self.sonde = 0
        self.probe = 0
        self.battery_state = None  # None: charge in percent from the voltage
        self.camera = 0
        self.version = a.version
        self.drift = not a.no_drift
        self.log_entries = collections.deque(maxlen=MAX_LOG_ENTRIES)

    def note(self, clock_s, entry):
        self.log_entries.append("%ds:%s" % (int(clock_s), entry))

    def step(self, dt_s, rng):
        if not self.drift:
            return
        discharged = self.battery_mv - self.discharge * dt_s / 60.0
        self.battery_mv = max(min(self.battery_floor, self.battery_mv), discharged)
        self.coiler += self.reel * dt_s
        self.temp = min(7000.0, max(2000.0, self.temp + rng.uniform(-3.0, 3.2)))
        self.current_ma = max(0.0, self.current_ma + rng.uniform(-5.0, 5.0) + (self.base_current - self.current_ma) * 0.05)

    def set_battery_raw(self, raw):
        # The one battery value is in mV: the raw count reads back exactly, the state follows it.
        self.battery_mv = raw * VOLTAGE_SCALE

    def battery_raw(self):
        return int(round(self.battery_mv / VOLTAGE_SCALE))

    def battery_code(self):
        if self.battery_state is not None:
            return self.battery_state
        charge = (self.battery_mv - BATTERY_EMPTY_MV) * 100.0 / (BATTERY_FULL_MV - BATTERY_EMPTY_MV)
        return int(min(100, max(0, charge)))

    def coiler_count(self):
        # The MCU's counter is 16 bits wide and signed.
        value = int(self.coiler) & 0xFFFF
        return value - 0x10000 if value >= 0x8000 else value

    def logs_text(self):
        return ";".join(self.log_entries) or EMPTY_LOG

    def snapshot(self):
        return {
            "battery_mv": round(self.battery_mv, 1), "battery_raw": self.battery_raw(),
            "battery_floor": self.battery_floor, "discharge": self.discharge,
            "battery_state": self.battery_code(), "current_ma": int(self.current_ma), "temp": int(self.temp),
            "coiler": self.coiler_count(), "reel": self.reel, "lamp": self.lamp, "lamp_on": self.lamp_on,
            "sonde": self.sonde, "probe": self.probe, "camera": self.camera, "version": self.version,
            "drift": self.drift, "logs": self.logs_text(),
        }


# Queries of the controller and the MCU's answer to each.
QUERIES = {
    "BAT:V?": lambda m: "BAT:V %d" % m.battery_raw(),
    "COILER:VALUE?": lambda m: "COILER:VALUE %d" % m.coiler_count(),
    "BAT:STATE?": lambda m: "BAT:STATE %d" % m.battery_code(),
    "PWR:I?": lambda m: "PWR:I %d" % int(m.current_ma),
    "SONDE:EN?": lambda m: "SONDE:EN %d" % m.sonde,
    "PBR?": lambda m: "PBR %d" % m.probe,
    "TEMP?": lambda m: "TEMP %d" % int(m.temp),
    "*IDN?": lambda m: "%s %s %s" % (IDN_NAME, IDN_MODEL, m.version),
    "LOGS?": lambda m: "LOGS %s" % m.logs_text(),
}


class Simulator:
    def __init__(self, args):
        self.args = args
        self._start = time.monotonic()
        self.log = ExchangeLog(args.log, self.clock_ms)
        self.model = McuModel(args)
        self.rng = random.Random(args.seed)
        self.eol = EOLS[args.eol]
        self.fault = "none"
        self.running = True
        self._timers = []  # (due_s, sequence, callable)
        self._sequence = 0
        self._state_dirty = True
        self._last_state_write = 0.0
        self.counters = {
            "rx_total": 0, "tx_total": 0, "tx_dropped": 0, "rx_by_name": collections.Counter(), "unknown": 0,
            "unknown_names": collections.Counter(), "boot_ready": 0, "lamp_set": [], "reboots": 0,
            "control": 0, "err_sent": 0,
        }
        self.err_answers = []
        self._flood_left = 0  # bytes of a "flood" still to send
        self.rx_history = []  # every received message, for scripts
        self.commands = {
            "BOOT:READY": self._boot_ready, "UPGRADE:STATE": self._ignore, "LAMP:SET": self._lamp_set,
            "LAMP:ON": self._lamp_on, "LAMP:OFF": self._lamp_off, "SONDE:ON": self._sonde_on,
            "SONDE:OFF": self._sonde_off, "COILER:ZERO": self._coiler_zero, "LOGS:RESET": self._logs_reset,
        }
        self.wire = Wire(args.link)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.wire.master, selectors.EVENT_READ, self._on_wire)
        self._fifo_fd = None
        self._server = None
        if args.control:
            self._open_control(args.control)
        self.model.note(0, "boot")
        self.log.write("NOTE", "started, slave %s linked at %s" % (self.wire.slave_path, args.link))

    # Clock and timers

    def clock_ms(self):
        return (time.monotonic() - self._start) * 1000.0

    def clock_s(self):
        return time.monotonic() - self._start

    def after(self, delay_s, action):
        self._sequence += 1
        heapq.heappush(self._timers, (time.monotonic() + delay_s, self._sequence, action))

    def _run_timers(self):
        now = time.monotonic()
        while self._timers and self._timers[0][0] <= now:
            _, _, action = heapq.heappop(self._timers)
            action()

    # Sending

    def send_line(self, text, answer=False):
        """Sends one line with the line end; answers obey the fault mode, unsolicited reports too."""
        data = text.encode("utf-8") + self.eol if isinstance(text, str) else text + self.eol
        self._send(data, answer)

    def _send(self, data, answer=True):
        if self.fault in ("silence", "reboot"):
            return
        if self.fault == "garbage" and answer:
            data = self.rng.choice(GARBAGE) + self.eol
        if self.fault == "slow" and answer:
            self.after(self.args.slow_ms / 1000.0, lambda: self._transmit(data))
            return
        self._transmit(data)

    def _transmit(self, data):
        if self.wire.write(data):
            self.counters["tx_total"] += 1
            self.log.write("TX", data)
        else:
            self.counters["tx_dropped"] += 1
            self.log.write("NOTE", "dropped %s" % data.decode("utf-8", "backslashreplace"))
        self._state_dirty = True

    def _pump_flood(self):
        """Sends the next part of a flood, as much as the line takes now (a slice per loop turn, so that
        the simulator still reads and answers meanwhile)."""
        budget = 64 * 4096
        while self._flood_left > 0 and budget > 0:
            size = min(self._flood_left, 4096)
            try:
                written = os.write(self.wire.master, b"X" * size)
            except OSError as error:
                if error.errno in (errno.EAGAIN, errno.EIO):
                    return
                raise
            self._flood_left -= written
            budget -= written
            if self._flood_left == 0:
                self.log.write("NOTE", "flood done")
            if written < size:
                return

    # Receiving

    def _on_wire(self):
        for message in self.wire.read_messages(self.clock_s()):
            self._on_message(message)

    def _on_message(self, message):
        self.log.write("RX", message)
        self.rx_history.append(message)
        self.counters["rx_total"] += 1
        self._state_dirty = True
        rest = message
        match = ERROR_LIST.match(rest)
        if match:
            self.err_answers.append({"at_ms": round(self.clock_ms(), 1), "text": match.group(1).decode()})
            rest = rest[match.end():]
        text = rest.replace(b"\r", b"").replace(b"\n", b"").decode("utf-8", "backslashreplace")
        if not text:
            return
        words = text.split(" ")
        name = words[0]
        self.counters["rx_by_name"][name] += 1
        if self.args.script and not self.args.auto:
            return
        if name in QUERIES:
            self.send_line(QUERIES[name](self.model), answer=True)
        elif name in self.commands:
            self.commands[name](words[1:])
        else:
            self.counters["unknown"] += 1
            self.counters["unknown_names"][name] += 1

    # Reactions to the controller's commands

    def _ignore(self, _args):
        pass

    def _boot_ready(self, _args):
        self.counters["boot_ready"] += 1
        self.model.note(self.clock_s(), "ctl-ready")

    def _lamp_set(self, args):
        try:
            level = int(args[0])
        except (IndexError, ValueError):
            self.counters["unknown"] += 1
            return
        self.model.lamp = level
        self.counters["lamp_set"].append(level)
        self.model.note(self.clock_s(), "lamp=%d" % level)
        if self.args.lamp_echo:
            self.send_line("LAMP:VALUE %d" % level, answer=True)

    def _lamp_on(self, _args):
        self.model.lamp_on = True

    def _lamp_off(self, _args):
        self.model.lamp_on = False
        self.model.lamp = 0
        if self.args.lamp_echo:
            self.send_line("LAMP:VALUE 0", answer=True)

    def _sonde_on(self, _args):
        if self.model.sonde != 1:
            self.model.note(self.clock_s(), "sonde-on")
        self.model.sonde = 1

    def _sonde_off(self, _args):
        if self.model.sonde != 0:
            self.model.note(self.clock_s(), "sonde-off")
        self.model.sonde = 0

    def _coiler_zero(self, _args):
        self.model.coiler = 0.0
        self.model.note(self.clock_s(), "coiler-zero")

    def _logs_reset(self, _args):
        self.model.log_entries.clear()

    # Control channel

    def _open_control(self, folder):
        os.makedirs(folder, exist_ok=True)
        fifo = os.path.join(folder, "control")
        if os.path.exists(fifo) and not stat.S_ISFIFO(os.stat(fifo).st_mode):
            os.unlink(fifo)
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        self._fifo_path = fifo
        self._fifo_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        # Our own writer keeps the FIFO from reporting end-of-file between writers.
        self._fifo_keep = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        self._fifo_buffer = b""
        self.selector.register(self._fifo_fd, selectors.EVENT_READ, self._on_fifo)
        sock_path = os.path.join(folder, "control.sock")
        if os.path.exists(sock_path):
            os.unlink(sock_path)
        self._sock_path = sock_path
        self._server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._server.bind(sock_path)
        self._server.listen(4)
        self._server.setblocking(False)
        self.selector.register(self._server, selectors.EVENT_READ, self._on_accept)

    def _on_fifo(self):
        try:
            data = os.read(self._fifo_fd, 4096)
        except BlockingIOError:
            return
        self._fifo_buffer += data
        while b"\n" in self._fifo_buffer:
            line, self._fifo_buffer = self._fifo_buffer.split(b"\n", 1)
            self.control(line.decode("utf-8", "replace"))

    def _on_accept(self):
        try:
            connection, _ = self._server.accept()
        except BlockingIOError:
            return
        connection.setblocking(False)
        buffers = {"data": b""}

        def on_data():
            try:
                data = connection.recv(4096)
            except BlockingIOError:
                return
            if not data:
                self.selector.unregister(connection)
                connection.close()
                return
            buffers["data"] += data
            while b"\n" in buffers["data"]:
                line, buffers["data"] = buffers["data"].split(b"\n", 1)
                reply = self.control(line.decode("utf-8", "replace"))
                try:
                    connection.sendall((reply + "\n").encode())
                except OSError:
                    pass

        self.selector.register(connection, selectors.EVENT_READ, on_data)

    def control(self, line):
        """Runs one control command; returns "ok ..." or "error ..."."""
        line = line.strip()
        if not line:
            return "ok"
        self.log.write("CTL", line)
        self.counters["control"] += 1
        self._state_dirty = True
        verb, _, rest = line.partition(" ")
        m = self.model
        try:
            if verb == "plug-probe":
                m.probe = 1
                m.note(self.clock_s(), "probe-in")
            elif verb == "unplug-probe":
                m.probe = 0
                m.note(self.clock_s(), "probe-out")
            elif verb == "shutdown":
                m.note(self.clock_s(), "shutdown")
                self.send_line("PWR:SD")
            elif verb == "over-temp":
                self.send_line("PWR:OT")
            elif verb == "under-temp":
                self.send_line("PWR:UT")
            elif verb == "fault":
                return self._set_fault(rest.strip())
            elif verb == "set":
                return self._set_value(rest)
            elif verb == "camera-type":
                m.camera = int(rest)
                self.send_line("CAMERA:TYPE %d" % m.camera)
            elif verb == "err":
                self.counters["err_sent"] += 1
                self.send_line("ERR?")
            elif verb == "cls":
                self.send_line("*CLS")
            elif verb == "send":
                self.send_line(rest)
            elif verb == "send-raw":
                self._send(json.loads(rest).encode("utf-8"), answer=False)
            elif verb == "flood":
                self._flood_left = int(rest)
            elif verb == "dump":
                self.write_state(force=True)
            elif verb == "quit":
                self.running = False
            else:
                return "error unknown command %s" % verb
        except (ValueError, json.JSONDecodeError) as error:
            return "error %s" % error
        return "ok"

    def _set_fault(self, mode):
        if mode not in FAULTS:
            return "error fault must be one of %s" % "|".join(FAULTS)
        self.log.write("NOTE", "fault %s" % mode)
        self.fault = mode
        if mode == "reboot":
            # The MCU loses what it knew at once and answers again once it has booted.
            self.counters["reboots"] += 1
            self.model.reset()
            self.model.note(0, "boot")
            self.after(self.args.reboot_ms / 1000.0, self._rebooted)
        return "ok"

    def _rebooted(self):
        if self.fault == "reboot":
            self.fault = "none"
        self.log.write("NOTE", "rebooted")
        self._state_dirty = True

    def _set_value(self, rest):
        key, _, value = rest.strip().partition(" ")
        value = value.strip()
        m = self.model
        setters = {
            "battery": lambda: setattr(m, "battery_mv", float(value)),
            "battery-raw": lambda: m.set_battery_raw(int(value)),
            "current": lambda: (setattr(m, "current_ma", float(value)), setattr(m, "base_current", float(value))),
            "temp": lambda: setattr(m, "temp", float(value)),
            "coiler": lambda: setattr(m, "coiler", float(value)),
            "reel": lambda: setattr(m, "reel", float(value)),
            "lamp": lambda: setattr(m, "lamp", int(value)),
            "state": lambda: setattr(m, "battery_state", None if value == "auto" else int(value)),
            "camera": lambda: setattr(m, "camera", int(value)),
            "version": lambda: setattr(m, "version", value),
            "logs": lambda: (m.log_entries.clear(), m.log_entries.append(value)),
            "discharge": lambda: setattr(m, "discharge", float(value)),
            "battery-floor": lambda: setattr(m, "battery_floor", float(value)),
            "drift": lambda: setattr(m, "drift", value == "on"),
        }
        if key not in setters:
            return "error unknown value %s (one of %s)" % (key, ", ".join(sorted(setters)))
        if not value or " " in value:
            return "error one value without spaces expected"
        setters[key]()
        return "ok"

    # State file

    def snapshot(self):
        c = self.counters
        return {
            "clock_ms": round(self.clock_ms(), 1), "pid": os.getpid(), "slave": self.wire.slave_path,
            "link": self.args.link, "fault": self.fault, "values": self.model.snapshot(),
            "counters": {
                "rx_total": c["rx_total"], "tx_total": c["tx_total"], "tx_dropped": c["tx_dropped"],
                "rx_by_name": dict(c["rx_by_name"]), "unknown": c["unknown"],
                "unknown_names": dict(c["unknown_names"]), "boot_ready": c["boot_ready"],
                "lamp_set": c["lamp_set"][-50:], "reboots": c["reboots"], "control": c["control"],
                "err_sent": c["err_sent"],
            },
            "err_answers": self.err_answers[-50:],
        }

    def write_state(self, force=False):
        path = self.args.state
        if not path or not (force or self._state_dirty):
            return
        now = self.clock_ms()
        if not force and now - self._last_state_write < self.args.state_every:
            return
        temporary = path + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            json.dump(self.snapshot(), out, indent=1, sort_keys=True)
        os.replace(temporary, path)
        self._last_state_write = now
        self._state_dirty = False

    # Main loop

    def run(self, script=None):
        tick_s = self.args.tick_ms / 1000.0
        next_tick = time.monotonic() + tick_s
        next_err = time.monotonic() + self.args.err_every / 1000.0 if self.args.err_every > 0 else None
        next_release = time.monotonic() + RELEASE_CHECK_S
        while self.running:
            timeout = max(0.0, min(next_tick - time.monotonic(), 0.02))
            if self._flood_left > 0:
                # The line drains within a millisecond or so: a flood goes on as soon as it has room.
                timeout = min(timeout, 0.001)
            for key, _ in self.selector.select(timeout):
                key.data()
            for message in self.wire.flush_idle(self.clock_s()):
                self._on_message(message)
            self._run_timers()
            self._pump_flood()
            now = time.monotonic()
            if now >= next_tick:
                self.model.step(tick_s, self.rng)
                self._state_dirty = self._state_dirty or self.model.drift
                next_tick += tick_s
                if next_tick < now:
                    next_tick = now + tick_s
            if now >= next_release:
                if self.wire.release_if_abandoned():
                    self.log.write("NOTE", "controller gone: port released for the next one")
                next_release = now + RELEASE_CHECK_S
            if next_err is not None and now >= next_err:
                self.control("err")
                next_err = now + self.args.err_every / 1000.0
            if script is not None and script.step():
                self.running = False
            self.write_state()
        self.write_state(force=True)

    def close(self):
        self.wire.close()
        if self._server is not None:
            self._server.close()
            for path in (self._sock_path, self._fifo_path):
                try:
                    os.unlink(path)
                except OSError:
                    pass
            os.close(self._fifo_fd)
            os.close(self._fifo_keep)
        self.log.close()


class Script:
    """Replays a recorded session: steps run one after the other from the main loop."""

    def __init__(self, sim, path, timeout_ms):
        self.sim = sim
        self.timeout_s = timeout_ms / 1000.0
        self.steps = []
        with open(path, encoding="utf-8") as source:
            for number, raw in enumerate(source, 1):
                line = raw.strip()
                if line and not line.startswith("#"):
                    verb, _, rest = line.partition(" ")
                    self.steps.append((number, verb, rest))
        self.index = 0
        self.rx_seen = 0
        self.err_seen = 0
        self.step_started = None
        self.failures = []

    def step(self):
        """Advances the script; True when it is over."""
        while self.index < len(self.steps):
            number, verb, rest = self.steps[self.index]
            now = time.monotonic()
            if self.step_started is None:
                self.step_started = now
            done = self._try(verb, rest, now)
            if done is None:
                if now - self.step_started >= self.timeout_s:
                    self.failures.append("line %d: %s %s: not seen" % (number, verb, rest))
                    self.sim.log.write("NOTE", "script line %d failed: %s %s" % (number, verb, rest))
                    self._next()
                    continue
                return False
            self._next()
        return True

    def _next(self):
        self.index += 1
        self.step_started = None

    def _try(self, verb, rest, now):
        sim = self.sim
        if verb == "send":
            sim.send_line(rest)
        elif verb == "send-raw":
            sim._send(json.loads(rest).encode("utf-8"), answer=False)
        elif verb == "control":
            sim.control(rest)
        elif verb == "wait":
            return True if now - self.step_started >= float(rest) / 1000.0 else None
        elif verb in ("expect", "expect-raw"):
            wanted = json.loads(rest).encode("utf-8") if verb == "expect-raw" else rest.encode("utf-8")
            history = sim.rx_history
            while self.rx_seen < len(history):
                message = history[self.rx_seen]
                self.rx_seen += 1
                seen = message if verb == "expect-raw" else message.replace(b"\r", b"").replace(b"\n", b"")
                if seen == wanted:
                    return True
            return None
        elif verb == "expect-err":
            answers = sim.err_answers
            while self.err_seen < len(answers):
                self.err_seen += 1
                if answers[self.err_seen - 1]["text"] == rest:
                    return True
            return None
        else:
            self.failures.append("unknown step %s" % verb)
        return True


def parse_args(argv):
    summary, _, details = __doc__.partition("\n\n")
    parser = argparse.ArgumentParser(description=summary, epilog=details,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--link", required=True, metavar="PATH",
                        help="symlink made to the pty slave (replaced if present, removed on exit). A controller "
                             "that ends frees the port for the next one: the exclusive hold its serial port takes "
                             "is cleared, so a restarted controller needs no root to open it")
    parser.add_argument("--control", metavar="DIR",
                        help="control folder: DIR/control is a FIFO taking one command per line (fire and "
                             "forget), DIR/control.sock a Unix stream socket answering each command line with one "
                             "line (\"ok ...\" or \"error ...\"); created if missing")
    parser.add_argument("--log", metavar="FILE",
                        help="exchange log: one line per event, \"<ms>\\t<kind>\\t<JSON text>\", kinds RX (a "
                             "message from the controller, line end included), TX (bytes sent), CTL (a control "
                             "command), NOTE (fault changes, reboots, script results); ms on the simulator's "
                             "monotonic clock")
    parser.add_argument("--state", metavar="FILE",
                        help="state and counters as JSON, rewritten (atomically) on every change, at most every "
                             "--state-every ms, and at exit")
    parser.add_argument("--state-every", type=float, default=200.0, metavar="MS",
                        help="least time between two state writes (default 200)")
    parser.add_argument("--seed", type=int, default=1, metavar="N",
                        help="seed of the drift's random walk (default 1), so a run can be repeated")
    parser.add_argument("--no-drift", action="store_true",
                        help="values stay where they are set (deterministic tests)")
    parser.add_argument("--tick-ms", type=float, default=100.0, metavar="MS", help="drift step (default 100)")
    parser.add_argument("--battery", type=float, default=7400.0, metavar="MV",
                        help="battery voltage in mV (default 7400, a two-cell lithium pack at its nominal "
                             "voltage, inside the controller's normal band of 5501 to 8599 mV); BAT:V reports the "
                             "raw reading mV/3.13, rounded, which the controller scales back by 3.13")
    parser.add_argument("--discharge", type=float, default=30.0, metavar="MV",
                        help="battery discharge in mV per minute while drifting (default 30)")
    parser.add_argument("--battery-floor", type=float, default=5000.0, metavar="MV",
                        help="the discharge stops here (default 5000, 2.5 V a cell: under the controller's low "
                             "limit of 5500 mV, so a long run ends with its low-battery warning); a value set "
                             "lower stays where it is set")
    parser.add_argument("--current", type=float, default=850.0, metavar="MA",
                        help="battery current in mA (default 850)")
    parser.add_argument("--temp", type=float, default=4150.0, metavar="CENTI",
                        help="compute-module temperature in 1/100 degC (default 4150)")
    parser.add_argument("--reel", type=float, default=2.0, metavar="COUNTS",
                        help="cable paid out, in coiler counts per second while the reel turns (default 2; 0 "
                             "stops)")
    parser.add_argument("--version", default="2.0.1", metavar="TEXT",
                        help="firmware version in the identification reply, one word (default 2.0.1)")
    parser.add_argument("--eol", choices=sorted(EOLS), default="crlf",
                        help="line end of what the simulator sends (default crlf)")
    parser.add_argument("--slow-ms", type=float, default=1000.0, metavar="MS",
                        help="delay of every answer in the \"slow\" fault mode (default 1000)")
    parser.add_argument("--reboot-ms", type=float, default=3000.0, metavar="MS",
                        help="silence of a reboot before the MCU answers again (default 3000)")
    parser.add_argument("--err-every", type=float, default=0.0, metavar="MS",
                        help="send \"ERR?\" this often, as a firmware that watches the controller would "
                             "(default 0: never)")
    parser.add_argument("--lamp-echo", action=argparse.BooleanOptionalAction, default=True,
                        help="after \"LAMP:SET n\" report \"LAMP:VALUE n\" (default on)")
    parser.add_argument("--script", metavar="FILE",
                        help="replay a recorded session (see \"Script\" below); automatic answers are off "
                             "unless --auto")
    parser.add_argument("--auto", action="store_true", help="answer the poll cycle while a script runs")
    parser.add_argument("--script-timeout", type=float, default=5000.0, metavar="MS",
                        help="how long one \"expect\" waits (default 5000)")
    args = parser.parse_args(argv)
    if " " in args.version or not args.version:
        parser.error("--version must be one word")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    sim = Simulator(args)

    def stop(_signal, _frame):
        sim.running = False

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    script = Script(sim, args.script, args.script_timeout) if args.script else None
    try:
        sim.run(script)
    finally:
        if script is not None:
            result = "script: %d steps, %d failed" % (len(script.steps), len(script.failures))
            sim.log.write("NOTE", result)
            print(result, file=sys.stderr)
            for failure in script.failures:
                print(failure, file=sys.stderr)
        sim.close()
    return 1 if script is not None and script.failures else 0


if __name__ == "__main__":
    sys.exit(main())
