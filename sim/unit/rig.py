"""The simulated unit: a temporary root with the board-script stubs, the phone's network, the MCU and phone
simulators, the GStreamer stand-ins and the real hx4471-sandboxed, all inside the network namespace that the
launcher runs in (see launch.py). Nothing here leaves that namespace.

Network, as the controller sees it:
    unit namespace                          phone namespace (nested, made here)
    usb0 192.168.42.100/24 brd .255  <-veth->  phone0 192.168.42.1/24, app_sim.py on :8082
    default route via 192.168.42.1 (only while tethered)
Tethering is usb0 up with its broadcast address and the default route; untethering is usb0 down, which
also takes the route away. The controller uses the real ifconfig and its own /proc/self/net/route.
"""

import datetime
import http.client
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from . import observe

UNIT_ADDRESS = "192.168.42.100"
PHONE_ADDRESS = "192.168.42.1"
BROADCAST_ADDRESS = "192.168.42.255"
PREFIX = 24
APP_PORT = 8082
VIDEO_RELAY_PORT = 8093
# The unit's web page, on every address of the unit's network as on the unit.
WEB_PORT = 80
# How much history the status log starts with, so that the page's plot has something to draw.
SEEDED_HISTORY_DAYS = 3
STATUS_LOG_HEADER = ("timestamp,battery voltage [mV],battery current [mA],internal temperature [Deg C],"
                     "cm3 temperature [Deg C],coiler value,led current [mA],interstage current [mA],"
                     "peribore led current [mA],sonde state,lamp value [%],encoder temperature [Deg C],"
                     "peribore status")

# Tools found on PATH that must not be the machine's own: killall must find the stub viewer, logrotate must
# not rotate this machine's logs. ifconfig is the real one: it only sees this namespace.
STUB_TOOLS = ["killall", "logrotate"]

# Sensor-board registers and the counts the stub prints for them (8-bit ADC, 3300 mV reference).
SENSOR_BOARD = {
    "0x12": 112,  # boost converter thermistor, about 30 C
    "0x15": 98,   # LED thermistor, about 35 C
    "0x11": 72,   # interstage supply, about 11.9 V
    "0x1": 47,    # encoder supply, about 5.0 V
    "0x13": 112,  # camera supply, about 12.0 V
    "0x14": 112,  # sonde supply
    "0x7": 100,   # LED current sense, 26 mA
    "0x10": 100,  # interstage current sense, 129 mA
    "0x16": 0,    # accessory-probe LED, off
}


class RigError(Exception):
    pass


def board_scripts(repo):
    """The file names of the unit's board scripts: those its package ships from packaging/board/."""
    folder = os.path.join(repo, "packaging", "board")
    return sorted(name for name in os.listdir(folder) if name.endswith(".sh"))


def run(command, check=True, namespace_pid=None):
    """Runs a short system command (ip, mostly), in the phone's namespace when namespace_pid is given."""
    if namespace_pid is not None:
        command = ["nsenter", "--net=/proc/%d/ns/net" % namespace_pid] + command
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and result.returncode != 0:
        raise RigError("%s: %s" % (" ".join(command), result.stdout.strip()))
    return result


class Process:
    """A child of the rig in a session of its own, so that a Ctrl-C on the terminal reaches only the launcher,
    which ends the children in order; stop() ends the whole session."""

    def __init__(self, name, command, log_path, env=None, cwd=None):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "ab")
        self.popen = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self._log, stderr=subprocess.STDOUT,
                                      env=env, cwd=cwd, start_new_session=True)

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def stop(self, grace=3.0):
        if self.running():
            self._signal(signal.SIGTERM)
            try:
                self.popen.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # Whatever the process left behind in its session goes too.
        self._signal(signal.SIGKILL)
        try:
            self.popen.wait(2.0)
        except subprocess.TimeoutExpired:
            pass
        self._log.close()

    def _signal(self, number):
        try:
            os.killpg(self.popen.pid, number)
        except ProcessLookupError:
            pass


class Unit:
    """One simulated unit. start() brings it up in order; stop() takes everything down again."""

    def __init__(self, repo, build, keep_root=False, env_extra=None):
        self.repo = repo
        self.build = build
        self.keep_root = keep_root
        self.env_extra = env_extra or {}
        self.root = tempfile.mkdtemp(prefix="hx4471-sim-")
        self.files = observe.UnitFiles(self.root)
        self.processes = []
        self.phone_pid = None
        self.controller = None
        self.web = None
        self.video = None
        self.tethered = False
        self.started_at = None

    # --- paths ---------------------------------------------------------------------------------------------

    def path(self, relative):
        return os.path.join(self.root, relative)

    def binary(self):
        return os.path.join(self.build, "bin", "hx4471-sandboxed")

    def web_binary(self):
        return os.path.join(self.build, "bin", "hx4471-web")

    def version(self):
        """The controller's version (X.Y.Z) as its build has it, from the header that CMake generates."""
        header = os.path.join(self.build, "generated", "platform", "version.h")
        try:
            with open(header) as f:
                found = re.search(r'^#define HX4471_VERSION "([^"]+)"$', f.read(), re.MULTILINE)
        except OSError:
            found = None
        if found is None:
            raise RigError("no version in %s: build the controller first" % header)
        return found.group(1)

    def serial_port(self):
        return self.path("dev/serial0")

    # --- the file system of the unit -----------------------------------------------------------------------

    def make_root(self):
        for folder in (observe.BIN_DIR, "var/www/html", "dev", "proc/net", "opt/vc/bin", "home/pi/raspidmx/pngview",
                       "etc", "tools", "state/gpio", "state/adc", "log"):
            os.makedirs(self.path(folder), exist_ok=True)
        stub = os.path.join(self.repo, "sim", "stubs", "stub.sh")
        # A stub for every board script the unit's package ships.
        targets = [os.path.join(observe.BIN_DIR, name) for name in board_scripts(self.repo)]
        targets += [os.path.join("tools", name) for name in STUB_TOOLS]
        targets += ["opt/vc/bin/vcgencmd", "home/pi/raspidmx/pngview/pngview"]
        for target in targets:
            shutil.copyfile(stub, self.path(target))
            os.chmod(self.path(target), 0o755)
        with open(self.path("etc/logrotate.conf"), "w") as f:
            f.write("# stand-in\n")
        # The web page's command file must exist for the controller to watch it.
        open(self.path(observe.WEB_COMMAND_FILE), "w").close()
        # The controller's routing table is this namespace's own; its TCP table, next to it, shows the app's
        # connection to hx4471-status.
        os.symlink("/proc/self/net/route", self.path("proc/net/route"))
        os.symlink("/proc/self/net/tcp", self.path("proc/net/tcp"))
        for register, count in SENSOR_BOARD.items():
            self.set_adc(register, count)

    def seed_status_log(self, days=SEEDED_HISTORY_DAYS, now=None):
        """A status log as the health monitor leaves it after some working days: one row every 30 minutes,
        the battery run down during the working day and charged overnight, the lamp and the sonde on while
        working, the electronics warmer then. Seeded, so every run shows the same history."""
        rng = random.Random(4471)
        now = now or datetime.datetime.now()
        end = now.replace(minute=0 if now.minute < 30 else 30, second=0, microsecond=0)
        rows = [STATUS_LOG_HEADER]
        battery = 8200.0
        coiler = 0
        for step in range(days * 48, 0, -1):
            stamp = end - datetime.timedelta(minutes=30 * step)
            hour = stamp.hour + stamp.minute / 60.0
            working = stamp.weekday() < 5 and 8 <= hour < 17
            if working:
                battery = max(6100.0, battery - rng.uniform(180, 260))
                current = rng.randint(820, 1150)
                coiler = max(0, coiler + rng.randint(-40, 160))
                lamp, led, sonde = rng.choice([30, 45, 60]), rng.randint(24, 28), rng.choice([0, 1])
                warm = 12 * math.sin(math.pi * (hour - 8) / 9)
            else:
                battery = min(8350.0, battery + rng.uniform(60, 140))
                current = rng.randint(90, 160)
                coiler = 0 if hour >= 17 else coiler
                lamp, led, sonde = -1, 0, 0
                warm = 0.0
            internal = 41.0 + warm + rng.uniform(-0.8, 0.8)
            cm3 = 24.0 + warm * 0.7 + rng.uniform(-0.5, 0.5)
            boost = 22.0 + warm * 1.1 + rng.uniform(-0.4, 0.4)
            rows.append(",".join(str(v) for v in (
                stamp.strftime("%d-%m-%Y %H:%M:%S"), int(battery), current, "%.1f" % internal, "%.2f" % cm3,
                coiler, led, rng.randint(120, 135) if working else rng.randint(40, 50), 0, sonde, lamp,
                "%g" % round(boost, 2), 0)))
        with open(self.path(observe.STATUS_LOG), "w") as f:
            f.write("\n".join(rows) + "\n")

    def set_adc(self, register, count):
        self.write_state("adc/" + register, "0x%02x\n" % count)

    def set_cpu_temperature(self, celsius):
        self.write_state("cpu_temp", "temp=%.1f'C\n" % celsius)

    def write_state(self, name, text):
        path = self.path(os.path.join("state", name))
        temporary = path + ".new"
        with open(temporary, "w") as f:
            f.write(text)
        os.replace(temporary, path)

    def write_web_command(self, line):
        """What the unit's web page does: a control through the unit's web service, which rewrites the command
        file with the line; without the service (not built), the same rewrite done here."""
        if self.web is None or not self.web.running():
            with open(self.path(observe.WEB_COMMAND_FILE), "w") as f:
                f.write(line + "\n")
            return
        command, _, argument = line.partition(" ")
        body = {"command": command}
        if argument:
            body["argument"] = argument
        connection = http.client.HTTPConnection("127.0.0.1", WEB_PORT, timeout=5)
        try:
            connection.request("POST", "/api/command", json.dumps(body), {"Content-Type": "application/json"})
            answer = connection.getresponse()
            text = answer.read().decode("utf-8", "replace")
        except OSError as error:
            raise RigError("the unit's web service did not take %r: %s" % (line, error))
        finally:
            connection.close()
        # 202: written, but not read by the controller within the service's wait (a stopped controller).
        if answer.status not in (200, 202):
            raise RigError("the unit's web service refused %r: %d %s" % (line, answer.status, text))

    # --- the phone's network --------------------------------------------------------------------------------

    def make_network(self):
        run(["ip", "link", "set", "lo", "up"])
        result = run(["ip", "link", "add", "usb0", "type", "veth", "peer", "name", "phone0"], check=False)
        if result.returncode != 0:
            raise RigError("cannot make the veth pair usb0/phone0 in the unit's namespace (%s); the kernel needs "
                           "veth support" % result.stdout.strip())
        run(["ip", "addr", "add", "%s/%d" % (UNIT_ADDRESS, PREFIX), "broadcast", BROADCAST_ADDRESS, "dev", "usb0"])
        holder = Process("phone-namespace", ["unshare", "-n", "sleep", "infinity"], self.path("log/phone-namespace.log"))
        self.processes.append(holder)
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 5
        while True:
            try:
                if os.readlink("/proc/%d/ns/net" % holder.pid) != own:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or not holder.running():
                raise RigError("the phone's network namespace did not come up (%s)"
                               % observe.read_text(holder.log_path).strip())
            time.sleep(0.02)
        self.phone_pid = holder.pid
        run(["ip", "link", "set", "phone0", "netns", str(holder.pid)])
        run(["ip", "link", "set", "lo", "up"], namespace_pid=self.phone_pid)
        run(["ip", "addr", "add", "%s/%d" % (PHONE_ADDRESS, PREFIX), "dev", "phone0"], namespace_pid=self.phone_pid)
        run(["ip", "link", "set", "phone0", "up"], namespace_pid=self.phone_pid)

    def phone_address(self):
        return PHONE_ADDRESS

    def in_phone(self, command):
        """A command line that runs in the phone's namespace."""
        return ["nsenter", "--net=/proc/%d/ns/net" % self.phone_pid] + command

    def tether(self):
        run(["ip", "link", "set", "usb0", "up"])
        run(["ip", "route", "replace", "default", "via", PHONE_ADDRESS, "dev", "usb0"])
        self.tethered = True

    def untether(self):
        run(["ip", "link", "set", "usb0", "down"])
        self.tethered = False

    # --- processes ------------------------------------------------------------------------------------------

    def spawn(self, name, command, env=None, cwd=None):
        process = Process(name, command, self.path("log/%s.log" % name), env=env, cwd=cwd)
        self.processes.append(process)
        return process

    def gstreamer_environment(self):
        """The variables that make GStreamer find the camera and encoder stand-ins, from
        scripts/gst-standins-env; {} while the stand-ins are not built."""
        script = os.path.join(self.repo, "scripts", "gst-standins-env")
        if not os.access(script, os.X_OK):
            return {}
        result = subprocess.run(["bash", "-c", 'eval "$("$0" --build "$1")" && env -0', script, self.build],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode != 0:
            return {}
        after = dict(entry.split("=", 1) for entry in result.stdout.decode().split("\0") if "=" in entry)
        return {name: value for name, value in after.items() if os.environ.get(name) != value}

    def controller_environment(self):
        env = dict(os.environ)
        env["PATH"] = ":".join([self.path("tools"), "/usr/sbin", "/sbin", env.get("PATH", "/usr/bin:/bin")])
        env.update(self.gstreamer_environment())
        env.update(self.env_extra)
        env.pop("DISPLAY", None)
        return env

    def start_video_probe(self):
        self.video = observe.VideoProbe(VIDEO_RELAY_PORT)

    def start_controller(self):
        if not os.access(self.binary(), os.X_OK):
            raise RigError("no controller at %s: build it first" % self.binary())
        env = self.controller_environment()
        log = open(self.path("controller.out"), "ab")
        self.controller = subprocess.Popen([self.binary(), self.root], stdin=subprocess.DEVNULL, stdout=log,
                                           stderr=open(self.path("controller.err"), "ab"), env=env, cwd=self.root,
                                           start_new_session=True)
        log.close()
        self.started_at = time.monotonic()

    def start_web(self):
        """The unit's web service, under the same root as the controller; None when it is not built."""
        if not os.access(self.web_binary(), os.X_OK):
            return None
        self.web = self.spawn("web", [self.web_binary(), "--root", self.root, "--listen", ":%d" % WEB_PORT])
        # Up once it listens: a control sent before would find nobody.
        deadline = time.monotonic() + 5
        while self.web.running() and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", WEB_PORT), timeout=1).close()
                return self.web
            except OSError:
                time.sleep(0.02)
        raise RigError("the unit's web service did not start: %s" % observe.read_text(self.web.log_path).strip())

    def controller_running(self):
        return self.controller is not None and self.controller.poll() is None

    def uptime(self):
        return 0.0 if self.started_at is None else time.monotonic() - self.started_at

    def stop_controller(self):
        if self.controller is None:
            return
        if self.controller.poll() is None:
            try:
                os.killpg(self.controller.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.controller.wait(3.0)
            except subprocess.TimeoutExpired:
                pass
        # The controller's children (the viewer stand-in, a stream script) share its session.
        try:
            os.killpg(self.controller.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.controller.wait(2.0)
        except subprocess.TimeoutExpired:
            pass

    def stop(self):
        self.stop_controller()
        for process in reversed(self.processes):
            process.stop()
        self.processes = []
        if self.video is not None:
            self.video.close()
            self.video = None
        run(["ip", "link", "del", "usb0"], check=False)

    def remove_root(self):
        shutil.rmtree(self.root, ignore_errors=True)
