"""What a user or a peer can see of the simulated unit: the state file, the command log, the board-script
calls, and the local video output on 127.0.0.1:8083.

Everything here only reads files the controller and the stubs write, or listens where a receiver of the unit
would; nothing reaches into the controller.
"""

import configparser
import os
import re
import socket
import threading
import time

BIN_DIR = "home/pi/HX4471/bin"
STATE_FILE = BIN_DIR + "/HX4471.ini"
CONFIG_FILE = BIN_DIR + "/velmorConfig.ini"
COMMAND_LOG = BIN_DIR + "/commands_log.log"
MCU_LOG = BIN_DIR + "/mcu_log.log"
STATUS_LOG = BIN_DIR + "/status_log.csv"
WEB_COMMAND_FILE = "var/www/html/commands.txt"

# Qt message type numbers as the command log writes them.
QT_WARNING = 1
QT_CRITICAL = 2
QT_INFO = 4

LOCAL_VIDEO_PORT = 8083
RTP_PAYLOAD_H264 = 96


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def read_ini(path):
    """An INI file as QSettings writes it, as {"Group/Name": "text"}; {} when missing or unreadable."""
    text = read_text(path)
    if not text:
        return {}
    parser = configparser.RawConfigParser(delimiters=("=",), strict=False, interpolation=None)
    parser.optionxform = str
    try:
        parser.read_string(text)
    except configparser.Error:
        return {}
    values = {}
    for section in parser.sections():
        group = "" if section == "General" else section + "/"
        for name, value in parser.items(section):
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = value[1:-1]
            values[group + name] = value
    return values


class LogLine:
    """One command-log line: "dd-MM-yyyy HH:mm:ss,<Qt message type>,<message>"."""

    def __init__(self, stamp, level, message):
        self.stamp = stamp
        self.level = level
        self.message = message

    def __repr__(self):
        return "%s,%d,%s" % (self.stamp, self.level, self.message)


LOG_LINE = re.compile(r"^(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d),(\d+),(.*)$")


class UnitFiles:
    """Reads the files of one sandbox root afresh on every call."""

    def __init__(self, root):
        self.root = root

    def path(self, relative):
        return os.path.join(self.root, relative)

    def state(self):
        return read_ini(self.path(STATE_FILE))

    def config(self):
        return read_ini(self.path(CONFIG_FILE))

    def command_log(self):
        lines = []
        for raw in read_text(self.path(COMMAND_LOG)).splitlines():
            match = LOG_LINE.match(raw)
            if match:
                lines.append(LogLine(match.group(1), int(match.group(2)), match.group(3)))
            elif lines:
                # A message with line ends of its own continues the previous entry.
                lines[-1].message += "\n" + raw
        return lines

    def log_has(self, pattern, level=None):
        regex = re.compile(pattern)
        return any(regex.search(line.message) and (level is None or line.level == level) for line in self.command_log())

    def warnings(self):
        return [line for line in self.command_log() if line.level in (QT_WARNING, QT_CRITICAL)]

    def calls(self):
        """Board-script and tool runs recorded by the stubs, "name args" each, in order."""
        return [line.rstrip() for line in read_text(self.path("calls.log")).splitlines() if line.strip()]

    def stub_state(self, name):
        return read_text(self.path(os.path.join("state", name)))

    def stub_exists(self, name):
        return os.path.exists(self.path(os.path.join("state", name)))

    def tail(self, relative, lines=20):
        return "\n".join(read_text(self.path(relative)).splitlines()[-lines:])


class VideoProbe:
    """The receiver of the unit's local video: counts the RTP packets arriving on 127.0.0.1:8083 and relays
    each one unchanged to 127.0.0.1:<relay port>, where a viewer started in the same namespace can watch.
    Runs its own thread; the controller's sender does not care whether anybody listens."""

    def __init__(self, relay_port):
        self.relay_port = relay_port
        self.packets = 0
        self.bytes = 0
        self.rtp_h264 = 0
        self.last_packet = 0.0
        self._recent = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind(("127.0.0.1", LOCAL_VIDEO_PORT))
        self._socket.settimeout(0.2)
        self._relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._thread = threading.Thread(target=self._run, name="video-probe", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                data = self._socket.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            now = time.monotonic()
            with self._lock:
                self.packets += 1
                self.bytes += len(data)
                if len(data) >= 12 and data[0] >> 6 == 2 and data[1] & 0x7F == RTP_PAYLOAD_H264:
                    self.rtp_h264 += 1
                self.last_packet = now
                self._recent.append(now)
                cutoff = now - 1.0
                while self._recent and self._recent[0] < cutoff:
                    self._recent.pop(0)
            try:
                self._relay.sendto(data, ("127.0.0.1", self.relay_port))
            except OSError:
                pass

    def rate(self):
        """Packets in the last second."""
        cutoff = time.monotonic() - 1.0
        with self._lock:
            return sum(1 for t in self._recent if t >= cutoff)

    def flowing(self, within=1.5):
        with self._lock:
            return self.last_packet > 0 and time.monotonic() - self.last_packet < within

    def counts(self):
        with self._lock:
            return self.packets, self.rtp_h264

    def close(self):
        self._stop.set()
        self._thread.join(1.0)
        self._socket.close()
        self._relay.close()
