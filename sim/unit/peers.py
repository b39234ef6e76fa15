"""The rig's handles on the two peer simulators: the MCU simulator (sim/mcusim/mcu_sim.py) on the master side
of the unit's serial port, and the phone app simulator (sim/appsim/app_sim.py) in the phone's namespace.
The simulators are their own programs; these classes start them, talk to their control channels and read
their records."""

import json
import os
import socket
import sys
import threading
import time



def ask_line(path, line, timeout):
    """Sends one line to a simulator's control socket and returns its one-line answer (bytes)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.settimeout(timeout)
        connection.connect(path)
        connection.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = connection.recv(4096)
            if not chunk:
                break
            answer += chunk
    return answer

class PeerError(Exception):
    pass


class Missing:
    """A simulator that is not started (a recorded session needs no phone): a check that needs it fails."""

    def __init__(self, name):
        self.name = name

    def available(self):
        return False

    def start(self, unit):
        pass

    def running(self):
        return False

    def status(self):
        return self.name + " not available"

    def last_exchanges(self, count):
        return []


class ExchangeLog:
    """Reads a simulator's exchange log ("<ms>\\t<kind>\\t<JSON text>" per line) as it grows."""

    def __init__(self, path):
        self.path = path
        self.entries = []
        self._offset = 0
        self._partial = b""
        self._lock = threading.Lock()

    def update(self):
        with self._lock:
            try:
                with open(self.path, "rb") as f:
                    f.seek(self._offset)
                    data = f.read()
            except OSError:
                return self.entries
            self._offset += len(data)
            data = self._partial + data
            lines = data.split(b"\n")
            self._partial = lines.pop()
            for line in lines:
                parts = line.decode("utf-8", "replace").split("\t", 2)
                if len(parts) != 3:
                    continue
                try:
                    self.entries.append((float(parts[0]), parts[1], json.loads(parts[2])))
                except ValueError:
                    continue
            return self.entries


def printable(text):
    return text.replace("\r", "\\r").replace("\n", "\\n")


class McuSimulator:
    """sim/mcusim/mcu_sim.py on ROOT/dev/serial0, with its control socket, exchange log and state file in
    ROOT/mcu/. The simulator's battery starts inside the controller's band and runs down by itself; a
    scenario that checks exact readings holds it (hold_battery) until it is done."""

    name = "MCU simulator"

    def __init__(self, script_path):
        self.script_path = script_path
        self.process = None
        self.folder = None
        self.log = None
        self.replay = None
        self.start_battery_mv = None
        self._discharge = None  # mV per minute while held, to let it go again

    def available(self):
        return True

    def start(self, unit, replay=None, extra=()):
        """Starts the simulator; with replay, it plays that recorded session instead of answering by itself."""
        self.folder = unit.path("mcu")
        os.makedirs(self.folder, exist_ok=True)
        self.log = ExchangeLog(os.path.join(self.folder, "exchanges.log"))
        self.replay = replay
        command = [sys.executable, self.script_path, "--link", unit.serial_port(), "--control", self.folder,
                   "--log", self.log.path, "--state", os.path.join(self.folder, "state.json")]
        if replay:
            command += ["--script", replay]
        command += list(extra)
        self.process = unit.spawn("mcu-sim", command)
        deadline = time.monotonic() + 10
        while not (os.path.exists(unit.serial_port()) and os.path.exists(self.socket_path())):
            if time.monotonic() > deadline or not self.process.running():
                raise PeerError("the MCU simulator did not come up: %s" % unit.files.tail("log/mcu-sim.log"))
            time.sleep(0.02)
        self.control("dump")
        self.start_battery_mv = self.values().get("battery_mv")

    def socket_path(self):
        return os.path.join(self.folder, "control.sock")

    def control(self, line):
        """One control command; the simulator's answer ("ok ..." or "error ...")."""
        answer = ask_line(self.socket_path(), line, 3).decode().strip()
        if not answer.startswith("ok"):
            raise PeerError("MCU simulator: %s: %s" % (line, answer))
        return answer

    def state(self):
        try:
            with open(os.path.join(self.folder, "state.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def values(self):
        return self.state().get("values", {})

    # --- what the MCU saw ----------------------------------------------------------------------------------

    def received(self, mark=0):
        """Messages from the controller, in order, without their line ends."""
        lines = [text for _, kind, text in self.log.update() if kind == "RX"]
        return [text.replace("\r", "").replace("\n", "") for text in lines[mark:]]

    def mark(self):
        return len(self.received())

    def answered(self, name):
        """The numbers the MCU answered under a name ("TEMP" -> [4143.0, ...]), in order."""
        numbers = []
        for _, kind, text in self.log.update():
            if kind != "TX":
                continue
            for line in text.splitlines():
                words = line.split()
                if len(words) == 2 and words[0] == name:
                    try:
                        numbers.append(float(words[1]))
                    except ValueError:
                        pass
        return numbers

    def firmware_version(self):
        return self.values().get("version")

    def battery_raw(self):
        return self.values().get("battery_raw")

    def lamp_reported(self):
        return self.values().get("lamp")

    def coiler_count(self):
        return self.values().get("coiler")

    # --- what the rig makes the MCU do ---------------------------------------------------------------------

    def set_battery(self, raw):
        """Sets the battery by its raw BAT:V count."""
        self.control("set battery-raw %d" % raw)

    def restore_battery(self):
        """The battery back at the voltage it started with."""
        self.control("set battery %g" % self.start_battery_mv)

    def hold_battery(self):
        """Stops the discharge, so that readings stay exactly as set."""
        self.control("dump")
        self._discharge = self.values().get("discharge")
        self.control("set discharge 0")

    def battery_held(self):
        return self._discharge is not None

    def release_battery(self):
        """Lets the battery run down again as the simulator was started to."""
        if self._discharge is not None:
            self.control("set discharge %g" % self._discharge)
            self._discharge = None

    def pay_out(self, count):
        """Stops the reel at a given cable count, so that a reading can be checked exactly."""
        self.control("set reel 0")
        self.control("set coiler %d" % count)

    def turn_reel(self, counts_per_second=2):
        self.control("set reel %g" % counts_per_second)

    def plug_probe(self, plugged):
        self.control("plug-probe" if plugged else "unplug-probe")

    def request_shutdown(self):
        self.control("shutdown")

    def running(self):
        return self.process is not None and self.process.running()

    def exit_code(self):
        return None if self.process is None else self.process.popen.poll()

    # --- for the live view ---------------------------------------------------------------------------------

    def status(self):
        state = self.state()
        values = state.get("values", {})
        counters = state.get("counters", {})
        if not values:
            return "MCU simulator starting"
        return ("fault %s, firmware %s, %d received, %d sent; battery raw %s (%s mV, %s mV/min), lamp %s%s, "
                "reel %s counts/s, probe %s" % (
                    state.get("fault"), values.get("version"), counters.get("rx_total", 0),
                    counters.get("tx_total", 0), values.get("battery_raw"), values.get("battery_mv"),
                    values.get("discharge"), values.get("lamp"), " on" if values.get("lamp_on") else "",
                    values.get("reel"), values.get("probe")))

    def last_exchanges(self, count):
        entries = [entry for entry in self.log.update() if entry[1] in ("RX", "TX", "CTL")]
        shown = []
        for _, kind, text in entries[-count:]:
            arrow = {"RX": "controller > MCU", "TX": "MCU > controller", "CTL": "rig > MCU control"}[kind]
            shown.append("%s  %s" % (arrow, printable(text)))
        return shown


class PhoneApp:
    """sim/appsim/app_sim.py in the phone's namespace, sending each request when a step asks for it through
    its control channel (--control); its control socket, log and JSON summary are in ROOT/phone/."""

    name = "phone app simulator"
    ANSWER_WAIT = 8.0  # app_sim waits up to 3 s for an answer and 0.3 s more for stray bytes

    def __init__(self, script_path):
        self.script_path = script_path
        self.folder = None
        self.process = None

    def available(self):
        return True

    def start(self, unit):
        self.folder = unit.path("phone")
        os.makedirs(self.folder, exist_ok=True)
        command = unit.in_phone([sys.executable, self.script_path, "--control", self.socket_path(),
                                 "--summary", os.path.join(self.folder, "summary.json"),
                                 "--log", os.path.join(self.folder, "app.log"), "--quiet",
                                 "--address", unit.phone_address(), "--unit-version", unit.version()])
        self.process = unit.spawn("phone-app", command)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket_path()):
            if time.monotonic() > deadline or not self.process.running():
                raise PeerError("the phone app did not come up: %s" % unit.files.tail("log/phone-app.log"))
            time.sleep(0.02)

    def socket_path(self):
        return os.path.join(self.folder, "control.sock")

    def running(self):
        return self.process is not None and self.process.running()

    def exchange(self, line):
        return json.loads(ask_line(self.socket_path(), line, self.ANSWER_WAIT).decode() or "{}")

    def ask(self, line):
        """Sends one request; everything the controller answered to it, None when no unit is connected."""
        try:
            return self.exchange(line).get("received")
        except (OSError, ValueError):
            return None

    def tell(self, line):
        self.ask(line)

    def summary(self):
        try:
            with open(os.path.join(self.folder, "summary.json")) as f:
                return json.load(f)
        except (OSError, ValueError, TypeError):
            return {}

    def greeted(self):
        return self.summary().get("greetings_ok", 0) >= 1

    def connections(self):
        return self.summary().get("connections", 0)

    def connected(self):
        """Whether the last connection of the unit is still open, from the app's log."""
        state = False
        try:
            with open(os.path.join(self.folder, "app.log")) as f:
                for line in f:
                    words = line.split(" ", 2)
                    if len(words) >= 2 and words[1] in ("ACCEPT", "CLOSED"):
                        state = words[1] == "ACCEPT"
        except OSError:
            pass
        return state

    def status(self):
        summary = self.summary()
        if not summary:
            return "phone app starting"
        link = "connected" if self.connected() else "listening"
        return ("%s at %s:%s, %d connection(s), greetings ok %d, requests %d: %d ok, %d bad, %d keep-alives" % (
            link, summary.get("address"), summary.get("port"), summary.get("connections", 0),
            summary.get("greetings_ok", 0), summary.get("requests_sent", 0), summary.get("answers_ok", 0),
            summary.get("answers_bad", 0), summary.get("keepalives_sent", 0)))

    def last_exchanges(self, count):
        return ["app > %s   controller > %s%s" % (exchange["request"], printable(exchange["received"]),
                                                   "" if exchange["ok"] else "   (not as expected)")
                for exchange in self.summary().get("exchanges", [])[-count:]]


def mcu_simulator(repo):
    script = os.path.join(repo, "sim", "mcusim", "mcu_sim.py")
    return McuSimulator(script)


def app_simulator(repo):
    script = os.path.join(repo, "sim", "appsim", "app_sim.py")
    return PhoneApp(script)
