#!/usr/bin/env python3
"""The virtual unit: the cached Debian 11 armhf image booted under qemu-system-arm -M virt, with its peers.

Started by scripts/unit-vm (as root), never alone. Outside the namespaces it only forwards the unit's web
page from a port on this machine's loopback to a socket file; everything else runs inside new PID and
network namespaces (unshare), where it makes:

    phone0      the phone's end of the unit's usb0 (a tap device of the emulator), 192.168.42.1/24, with
                dnsmasq handing out 192.168.42.100 and itself as the gateway, as a tethering phone does;
                the app simulator on 192.168.42.1:8082, a receiver of the network stream on UDP 49152,
                and the unit's archive (sim/unitvm/repo) over HTTP on 192.168.42.1:8000
    serial0     the pseudo-terminal of the MCU simulator, the emulator's PL011 (the unit's /dev/serial0)
    agent.sock  the emulator's virtio-serial port to the image's test agent (requests as root)
    console.sock, monitor.sock   the unit's console (hvc0, root logged in) and the emulator's monitor
    payload     a tar file as a second disk: the package, its upgrade and the encoder stand-in

The phone's link is the emulator's: "set_link phone off" is the phone unplugged (usb0 loses its carrier and
its address), "on" plugs it in again. A power cut is the emulator killed (SIGKILL) and started again on the
same disk, a copy-on-write overlay of the cached image made for this run.
"""

import argparse
import base64
import functools
import http.server
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tarfile
import threading
import time
import urllib.request

from sim.unit import webrelay

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))

PHONE_ADDRESS = "192.168.42.1"
UNIT_ADDRESS = "192.168.42.100"
PHONE_MAC = "52:54:00:42:00:64"
REPO_PORT = 8000
STREAM_PORT = 49152
STATE_FILE = "/home/pi/HX4471/bin/HX4471.ini"
STATUS_LOG = "/home/pi/HX4471/bin/status_log.csv"
COMMAND_LOG = "/home/pi/HX4471/bin/commands_log.log"
# Under full emulation a boot takes a minute or two on a loaded machine: generous bounds, never the check.
BOOT_DEADLINE_S = 600
SERVICE_DEADLINE_S = 300


def log(text):
    print(text, flush=True)


def wait_until(condition, deadline_s, step_s=0.5):
    """Polls condition() until it returns a true value or the deadline passes; returns its last value."""
    end = time.monotonic() + deadline_s
    while True:
        value = condition()
        if value or time.monotonic() > end:
            return value
        time.sleep(step_s)


class AgentError(Exception):
    pass


class Unit:
    """One emulated unit on one disk overlay: boots, power cuts, requests to its agent, its monitor."""

    def __init__(self, options):
        self.options = options
        self.run_dir = options.run
        self.cache = options.cache
        self.disk = os.path.join(self.run_dir, "unit.qcow2")
        self.qemu = None
        self.agent = None
        self.agent_file = None
        self.sequence = 0
        self.boots = []  # (monotonic start of the emulator)
        self.lock = threading.Lock()

    def make_disk(self):
        subprocess.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                        os.path.join(self.cache, "base.img"), self.disk], check=True)

    def start(self):
        """Powers the unit on and waits for its agent."""
        run = self.run_dir
        kernel_args = "console=hvc0 root=/dev/vda rw quiet loglevel=4 net.ifnames=0"
        command = [
            "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-smp", "4", "-m", "1024",
            "-accel", "tcg,thread=multi", "-display", "none", "-vga", "none",
            "-monitor", "unix:%s/monitor.sock,server=on,wait=off" % run,
            "-kernel", os.path.join(self.cache, "vmlinuz"), "-initrd", os.path.join(self.cache, "initrd.img"),
            "-append", kernel_args,
            "-drive", "if=none,id=disk,file=%s,format=qcow2,cache=unsafe" % self.disk,
            "-device", "virtio-blk-device,drive=disk",
            "-drive", "if=none,id=payload,file=%s/payload.tar,format=raw,readonly=on" % run,
            "-device", "virtio-blk-device,drive=payload,serial=payload",
            "-chardev", "serial,id=mcu,path=%s/serial0" % run, "-serial", "chardev:mcu",
            "-device", "virtio-serial-device",
            "-chardev", "socket,id=console,path=%s/console.sock,server=on,wait=off,logfile=%s/log/console.log,logappend=on"
            % (run, run),
            "-device", "virtconsole,chardev=console",
            "-chardev", "socket,id=agent,path=%s/agent.sock,server=on,wait=off" % run,
            "-device", "virtserialport,chardev=agent,name=org.hx4471.agent",
            "-netdev", "tap,id=phone,ifname=phone0,script=no,downscript=no",
            "-device", "virtio-net-device,netdev=phone,mac=%s" % PHONE_MAC,
            "-device", "bochs-display,romfile=",
            "-device", "virtio-rng-device",
        ]
        for name in ("agent.sock", "console.sock", "monitor.sock"):
            if os.path.exists(os.path.join(run, name)):
                os.unlink(os.path.join(run, name))
        self.boots.append(time.monotonic())
        with open(os.path.join(run, "log", "qemu.log"), "ab") as out:
            self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.connect_agent()

    def connect_agent(self):
        path = os.path.join(self.run_dir, "agent.sock")
        if not wait_until(lambda: os.path.exists(path), 30, 0.1):
            raise AgentError("the emulator made no agent socket")
        # The emulator makes the socket file a moment before it listens on it.
        end = time.monotonic() + 30
        while True:
            self.agent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.agent.connect(path)
                break
            except OSError:
                self.agent.close()
                if time.monotonic() > end:
                    raise AgentError("the emulator's agent socket does not answer")
                time.sleep(0.2)
        self.agent_file = self.agent.makefile("rb")
        self.agent.settimeout(BOOT_DEADLINE_S)
        while True:
            try:
                line = self.agent_file.readline()
            except (socket.timeout, OSError):
                raise AgentError("the unit's agent did not start within %d s" % BOOT_DEADLINE_S)
            if not line:
                raise AgentError("the emulator ended during the boot")
            if line.startswith(b"hello"):
                return

    def run(self, script, timeout_s=300):
        """Runs script with /bin/sh as root in the unit; returns (status, output)."""
        with self.lock:
            self.sequence += 1
            ident = "r%d" % self.sequence
            payload = base64.b64encode(script.encode()).decode()
            self.agent.sendall(("%s %s\n" % (ident, payload)).encode())
            self.agent.settimeout(timeout_s)
            while True:
                try:
                    line = self.agent_file.readline()
                except (socket.timeout, OSError):
                    raise AgentError("no answer within %d s to: %s" % (timeout_s, script[:80]))
                if not line:
                    raise AgentError("the unit went away during: %s" % script[:80])
                parts = line.decode().rstrip("\n").split(" ", 2)
                if parts[0] == ident:
                    output = base64.b64decode(parts[2]).decode(errors="replace") if len(parts) > 2 else ""
                    return int(parts[1]), output

    def out(self, script, timeout_s=300):
        return self.run(script, timeout_s)[1]

    def monitor(self, command):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(os.path.join(self.run_dir, "monitor.sock"))
        sock.settimeout(10)
        sock.sendall((command + "\n").encode())
        time.sleep(0.3)
        sock.close()

    def phone(self, plugged):
        self.monitor("set_link phone %s" % ("on" if plugged else "off"))

    def drop_agent(self):
        if self.agent:
            try:
                self.agent.close()
            except OSError:
                pass
        self.agent = None

    def power_cut(self):
        self.drop_agent()
        if self.qemu and self.qemu.poll() is None:
            self.qemu.send_signal(signal.SIGKILL)
            self.qemu.wait()

    def wait_off(self, deadline_s):
        try:
            self.qemu.wait(deadline_s)
            return True
        except subprocess.TimeoutExpired:
            return False

    def reboot(self):
        """A reboot from inside; the emulator stays and starts the kernel again."""
        self.run("(sleep 1; systemctl reboot) >/dev/null 2>&1 &")
        self.drop_agent()
        self.boots.append(time.monotonic())
        time.sleep(3)
        self.connect_agent()


class Peers:
    """What the script makes in the unit's network: the phone's link, DHCP, the app, the archive, the MCU."""

    def __init__(self, options):
        self.options = options
        self.run_dir = options.run
        self.processes = []
        self.stream_packets = 0
        self.mcu_started = None

    def sh(self, *command):
        subprocess.run(command, check=True)

    def start(self):
        run = self.run_dir
        for sub in ("log", "mcu", "app"):
            os.makedirs(os.path.join(run, sub), exist_ok=True)
        self.sh("ip", "link", "set", "lo", "up")
        self.sh("ip", "tuntap", "add", "dev", "phone0", "mode", "tap")
        self.sh("ip", "addr", "add", PHONE_ADDRESS + "/24", "broadcast", "192.168.42.255", "dev", "phone0")
        self.sh("ip", "link", "set", "phone0", "up")
        self.spawn("dnsmasq", ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
                               "--user=root", "--interface=phone0", "--bind-interfaces",
                               "--dhcp-range=%s,%s,255.255.255.0,1h" % (UNIT_ADDRESS, UNIT_ADDRESS),
                               "--dhcp-option=option:router," + PHONE_ADDRESS, "--dhcp-authoritative",
                               "--dhcp-leasefile=%s/dnsmasq.leases" % run, "--log-dhcp", "--log-facility=-"])
        handler = functools.partial(QuietHandler, directory=os.path.join(run, "repo"))
        self.repo = http.server.ThreadingHTTPServer((PHONE_ADDRESS, REPO_PORT), handler)
        threading.Thread(target=self.repo.serve_forever, daemon=True).start()
        self.mcu_started = time.monotonic()
        self.spawn("mcu", [sys.executable, os.path.join(SRC, "sim/mcusim/mcu_sim.py"), "--link", run + "/serial0",
                           "--control", run + "/mcu", "--log", run + "/mcu/exchanges.log",
                           "--state", run + "/mcu/state.json"])
        if not wait_until(lambda: os.path.exists(run + "/serial0"), 20, 0.1):
            raise RuntimeError("the MCU simulator made no pseudo-terminal")
        self.spawn("app", [sys.executable, os.path.join(SRC, "sim/appsim/app_sim.py"), "--address", PHONE_ADDRESS,
                           "--control", run + "/app.sock", "--summary", run + "/app/summary.json",
                           "--log", run + "/app/app.log", "--quiet",
                           # An emulated unit answers in seconds where the unit takes milliseconds.
                           "--answer-timeout", "30"])
        threading.Thread(target=self.receive_stream, daemon=True).start()
        # The web page: the socket file that the launcher's forward joins, to the unit's port 80.
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(run + "/web.sock")
        listener.listen(16)
        webrelay.Relay(listener, lambda: socket.create_connection((UNIT_ADDRESS, 80), timeout=10), "web-relay")

    def spawn(self, name, command):
        out = open(os.path.join(self.run_dir, "log", name + ".log"), "ab")
        self.processes.append(subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out))

    def receive_stream(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("", STREAM_PORT))
        while True:
            sock.recv(65536)
            self.stream_packets += 1

    def mcu(self, command):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(self.run_dir + "/mcu/control.sock")
        sock.settimeout(10)
        sock.sendall((command + "\n").encode())
        answer = sock.makefile().readline()
        sock.close()
        return answer

    def mcu_received(self):
        """The MCU simulator's received messages: (ms since its start, text)."""
        received = []
        try:
            with open(self.run_dir + "/mcu/exchanges.log") as exchanges:
                for line in exchanges:
                    parts = line.rstrip("\n").split("\t", 2)
                    if len(parts) == 3 and parts[1] == "RX":
                        received.append((float(parts[0]), json.loads(parts[2]).strip()))
        except OSError:
            pass
        return received

    def mcu_answers(self, name):
        """The numbers of the MCU simulator's answers "NAME n", in the order sent."""
        numbers = []
        try:
            with open(self.run_dir + "/mcu/exchanges.log") as exchanges:
                for line in exchanges:
                    parts = line.rstrip("\n").split("\t", 2)
                    if len(parts) == 3 and parts[1] == "TX":
                        words = json.loads(parts[2]).split()
                        if len(words) == 2 and words[0] == name and words[1].lstrip("-").isdigit():
                            numbers.append(int(words[1]))
        except OSError:
            pass
        return numbers

    def mcu_state(self):
        try:
            with open(self.run_dir + "/mcu/state.json") as state:
                return json.load(state)
        except (OSError, ValueError):
            return {}

    def app_summary(self):
        try:
            with open(self.run_dir + "/app/summary.json") as summary:
                return json.load(summary)
        except (OSError, ValueError):
            return {}

    def app_greetings(self):
        """Monotonic times of the app simulator's greetings, from its log's order of lines."""
        return self.app_summary().get("greetings_ok", 0)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def state_values(unit):
    """The unit's state file as {"Group/key": value}, or None when it does not parse as an INI file."""
    status, text = unit.run("cat %s" % STATE_FILE)
    if status != 0:
        return None
    values, group = {}, None
    for line in text.splitlines():
        if not line.strip():
            continue
        match = re.fullmatch(r"\[([^\]]+)\]", line)
        if match:
            group = match.group(1)
            continue
        if group is None or "=" not in line:
            return None
        key, value = line.split("=", 1)
        values[group + "/" + key] = value
    return values


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def report(self, number, name, ok, detail):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        log("%s %d %s: %s" % ("ok  " if ok else "FAIL", number, name, detail))


def service_active(unit, name="hx4471"):
    return unit.out("systemctl is-active %s.service" % name).strip() == "active"


def install(unit, deb):
    """As a technician does: the package file copied over and installed with apt from the archive."""
    script = """
set -e
# The phone's link gives the unit its address by DHCP; the archive is behind it.
waited=0
until ip -4 addr show usb0 | grep -q 'inet 192.168.42.100/'; do
  [ "$waited" -lt 120 ] || { echo "usb0 got no address"; ip addr; exit 1; }
  sleep 1
  waited=$((waited + 1))
done
mkdir -p /root/payload
tar -x -C /root/payload -f /dev/disk/by-id/virtio-payload
echo 'deb [trusted=yes] http://%s:%d/ ./' >/etc/apt/sources.list
# Under full emulation every sync of dpkg costs: the installation is the rig's, before any power cut.
echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/hx4471-vunit-unsafe-io
apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/payload/%s
rm -f /etc/dpkg/dpkg.cfg.d/hx4471-vunit-unsafe-io
""" % (PHONE_ADDRESS, REPO_PORT, deb)
    return unit.run(script, 3600)


def test(options, unit, peers):
    checks = Checks()
    deb = os.path.basename(options.package)
    upgrade = os.listdir(os.path.join(options.run, "repo", "upgrade"))[0]

    # 1. The installation, then a reboot; both services as the package left them.
    unit.make_disk()
    unit.start()
    status, output = install(unit, deb)
    with open(os.path.join(options.run, "log", "install.log"), "w") as out:
        out.write(output)
    installed = status == 0
    # The encoder stand-in, in the system's plugin folder as the image's GPU elements would be.
    unit.run("install -m 0644 /root/payload/libgsthx4471encoder.so /usr/lib/arm-linux-gnueabihf/gstreamer-1.0/")
    # The phone unplugged before the reboot: the controller starts untethered, with its local output.
    unit.phone(False)
    unit.reboot()
    wait_until(lambda: service_active(unit) and service_active(unit, "hx4471-web"), SERVICE_DEADLINE_S, 2)
    active = service_active(unit) and service_active(unit, "hx4471-web")
    identity = unit.out("""pid=$(systemctl show -p MainPID --value hx4471.service)
id -nu $(stat -c %u /proc/$pid); for g in $(sed -n 's/^Groups:\\t//p' /proc/$pid/status); do getent group $g | cut -d: -f1; done | sort | tr '\\n' ' '""").split("\n")
    user = identity[0].strip() if identity else ""
    groups = identity[1].split() if len(identity) > 1 else []
    want_groups = {"dialout", "gpio", "i2c", "video"}
    checks.report(1, "install", installed and active and user == "pi" and want_groups <= set(groups),
                  "apt install %s, after a reboot hx4471 %s and hx4471-web %s, controller as %s in %s"
                  % ("succeeded" if installed else "FAILED (log/install.log)",
                     "active" if service_active(unit) else "NOT active",
                     "active" if service_active(unit, "hx4471-web") else "NOT active", user, " ".join(groups)))

    # 2. The MCU through the kernel's PL011.
    def polled():
        texts = [text for _, text in peers.mcu_received()]
        return "BOOT:READY" in texts and texts.count("BAT:V?") >= 3
    # Right after an emulated boot a poll cycle takes tens of seconds (the whole system still starting).
    wait_until(polled, 300, 2)
    texts = [text for _, text in peers.mcu_received()]
    # The state file against the MCU's latest answers, not the simulator's value of the moment, which drifts
    # faster than an emulated poll cycle asks for it: a BAT:V count of the last few is scaled by 3.13 mV.
    values = state_values(unit) or {}
    stored_mv = values.get("Battery/Voltage")
    answers = peers.mcu_answers("BAT:V")[-6:]
    close = False
    try:
        close = any(abs(float(stored_mv) - raw * 3.13) < 2 for raw in answers)
    except (TypeError, ValueError):
        pass
    checks.report(2, "mcu", polled() and close,
                  "%d messages on the UART (BOOT:READY %s, %d polls of BAT:V?), state file Battery/Voltage %s "
                  "for the MCU's latest counts %s" % (len(texts), "seen" if "BOOT:READY" in texts else "MISSING",
                                                      texts.count("BAT:V?"), stored_mv, answers[-3:]))

    # 3. The journal's priorities: a low battery is a warning.
    peers.mcu("set battery 5300")
    warning = "Battery Voltage Under Threshold"
    found = wait_until(lambda: warning in unit.out("journalctl -b -u hx4471 -p warning -o cat"), 90, 2)
    peers.mcu("set battery 7400")
    checks.report(3, "journal", bool(found), "'%s' %s at warning priority" % (warning, "found" if found else "NOT found"))

    # 4. The phone: greeting once its link is up, the stream to the broadcast address, the local output back.
    greetings = peers.app_greetings()
    packets = peers.stream_packets
    unit.phone(True)
    greeted = wait_until(lambda: peers.app_greetings() > greetings, 120, 1)
    streamed = wait_until(lambda: peers.stream_packets > packets + 50, 60, 1)
    started = unit.out("journalctl -b -o cat | grep -c 'HX4471_stream_start.sh 192.168.42.255' || true").strip()
    unit.phone(False)

    def local_output():
        text = unit.out("a=$(awk '/^Udp:/ {n++} n==2 && /^Udp:/ {print $5; exit}' /proc/net/snmp); sleep 3;"
                        " b=$(awk '/^Udp:/ {n++} n==2 && /^Udp:/ {print $5; exit}' /proc/net/snmp);"
                        " echo $((b - a)); test -e /run/hx4471/stream.pid && echo streaming || echo stopped")
        lines = text.split()
        return len(lines) == 2 and lines[0].isdigit() and int(lines[0]) > 20 and lines[1] == "stopped"
    back = wait_until(local_output, 60, 2)
    with open(os.path.join(options.run, "log", "journal-phone.log"), "w") as out:
        out.write(unit.out("journalctl -b -o short-monotonic -u hx4471 | tail -n 200"))
    checks.report(4, "phone", bool(greeted and streamed and back),
                  "greeting %s, %d stream packets at 192.168.42.255:%d, local output %s after the phone went"
                  % ("received" if greeted else "MISSING", peers.stream_packets - packets, STREAM_PORT,
                     "back" if back else "NOT back"))
    del started

    # 5. The web page from the phone's network, its values from the MCU simulator.
    unit.phone(True)
    web_ok, detail = False, ""
    try:
        wait_until(lambda: unit.out("ip -4 addr show usb0 | grep -c 192.168.42.100 || true").strip() == "1", 60, 1)
        page = urllib.request.urlopen("http://%s/" % UNIT_ADDRESS, timeout=20).read().decode()
        state = json.loads(urllib.request.urlopen("http://%s/api/state" % UNIT_ADDRESS, timeout=20).read())
        before = len([t for _, t in peers.mcu_received() if t.startswith("LAMP:SET")])
        request = urllib.request.Request("http://%s/api/command" % UNIT_ADDRESS, method="POST",
                                         data=b'{"command": "LAMPUP"}', headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=20).read()
        lamp = wait_until(lambda: len([t for _, t in peers.mcu_received() if t.startswith("LAMP:SET")]) > before, 30, 1)
        text = json.dumps(state)
        battery = re.search(r'"Battery/Voltage"\s*:\s*"?(\d+)', text)
        answers = peers.mcu_answers("BAT:V")[-6:]
        mcu_mv = round(answers[-1] * 3.13) if answers else None
        near = battery is not None and any(abs(int(battery.group(1)) - raw * 3.13) < 2 for raw in answers)
        web_ok = "<html" in page.lower() and near and bool(lamp)
        detail = "page served, /api/state battery %s mV for the simulator's %s, LAMPUP %s the MCU" % (
            battery.group(1) if battery else "MISSING", mcu_mv, "reached" if lamp else "did NOT reach")
    except (OSError, ValueError) as error:
        detail = "the web page did not answer: %s" % error
    checks.report(5, "web", web_ok, detail)

    # 6. The technician's commands on the unit itself.
    status_rc, status_text = unit.run("hx4471-status")
    check_rc, check_text = unit.run("hx4471-check")
    # hx4471-collect names its archive on its last line; the archive must unpack.
    collect_rc, collect_text = unit.run("archive=$(hx4471-collect | tail -n 1) && echo \"$archive\" && tar -tzf \"$archive\" | head -n 50")
    with open(os.path.join(options.run, "log", "tools.log"), "w") as out:
        out.write("== hx4471-status %d\n%s\n== hx4471-check %d\n%s\n== hx4471-collect %d\n%s\n"
                  % (status_rc, status_text, check_rc, check_text, collect_rc, collect_text))
    # The one prerequisite the virtual unit truly lacks is the I2C bus (QEMU's board has none; the sensor
    # board is a stand-in for i2cget): hx4471-check must fail that, and only that.
    fails = [line.strip() for line in check_text.splitlines() if "FAIL" in line]
    truthful = len(fails) == 1 and "I2C bus 1 missing" in fails[0]
    checks.report(6, "tools", status_rc == 0 and truthful and collect_rc == 0,
                  "hx4471-status %d, hx4471-check %d (%s), hx4471-collect %d (log/tools.log)"
                  % (status_rc, check_rc, "; ".join(fails) if fails else "no FAIL", collect_rc))

    # 10 (first half). The confinement, and what the controller still reaches under it.
    security = unit.out("systemd-analyze security hx4471.service 2>/dev/null | tail -n 1")
    exposure = re.search(r"level for hx4471\.service:\s*([0-9.]+)", security)
    # Every process of the service (the controller, its board scripts, the local output receiver) by its
    # control group, and the devices they hold open.
    reach = unit.out("""for p in $(cat /sys/fs/cgroup/system.slice/hx4471.service/cgroup.procs); do ls -l /proc/$p/fd 2>/dev/null; done |
  grep -o '/dev/[A-Za-z0-9]*' | sort -u | tr '\\n' ' '
echo; cat /run/hx4471/vunit-gpio/19 2>/dev/null || echo none""")
    reach_lines = reach.split("\n")
    devices = reach_lines[0].split()
    gpio19 = reach_lines[1].strip() if len(reach_lines) > 1 else "none"
    board = values if values else {}
    sensor = board.get("Temperature/Boost")
    confinement = {"exposure": exposure.group(1) if exposure else None, "devices": devices, "gpio19": gpio19,
                   "sensor": sensor}

    # 8. An upgrade while running.
    unit.run("sed -i 's/^HX4471_I2C_ADDRESS=.*/HX4471_I2C_ADDRESS=0x48  # checked by the technician/' /etc/default/hx4471")
    before_state = state_values(unit) or {}
    since = unit.out("date +%s").strip()
    status, output = unit.run("DEBIAN_FRONTEND=noninteractive apt-get install -y -q /root/payload/%s" % upgrade, 1800)
    with open(os.path.join(options.run, "log", "upgrade.log"), "w") as out:
        out.write(output)
    wait_until(lambda: service_active(unit) and service_active(unit, "hx4471-web"), 120, 2)
    starts = unit.out("for u in hx4471 hx4471-web; do journalctl -u $u --since @%s -o cat | grep -c '^Started' || true; done" % since).split()
    kept = "checked by the technician" in unit.out("cat /etc/default/hx4471")
    after_state = state_values(unit) or {}
    state_kept = bool(after_state) and after_state.get("Camera/CoilerOffset") == before_state.get("Camera/CoilerOffset") \
        and after_state.get("Compute/SoftwareVersion") is not None
    version = unit.out("dpkg-query -W -f '${Version}' hx4471-controller")
    checks.report(8, "upgrade", status == 0 and starts == ["1", "1"] and kept and state_kept,
                  "apt install of %s %s, restarts controller %s web %s, settings %s, state file %s"
                  % (version, "succeeded" if status == 0 else "FAILED (log/upgrade.log)",
                     starts[0] if starts else "?", starts[1] if len(starts) > 1 else "?",
                     "kept" if kept else "LOST", "kept" if state_kept else "NOT kept"))

    # 7. Power cuts while the controller stores; 9. the time from power-on to the first poll and greeting.
    unit.phone(True)
    first_poll, first_greeting, cut_ok, cut_detail = [], [], 0, []
    before = unit.out("cat %s 2>/dev/null | wc -l; cat %s | wc -l" % (STATUS_LOG, COMMAND_LOG)).split()
    keys_before = set((state_values(unit) or {}).keys())
    rows_before = [int(before[0]), int(before[1])] if len(before) == 2 else [0, 0]
    for cut in range(options.power_cuts):
        time.sleep(random.uniform(1, 8))
        unit.power_cut()
        received_before = len(peers.mcu_received())
        greetings_before = peers.app_greetings()
        unit.start()
        power_on = unit.boots[-1]
        unit.phone(True)
        polled = wait_until(lambda: any(t == "BAT:V?" for _, t in peers.mcu_received()[received_before:]),
                            SERVICE_DEADLINE_S, 0.5)
        if polled:
            at = next(ms for ms, t in peers.mcu_received()[received_before:] if t == "BAT:V?")
            first_poll.append(peers.mcu_started + at / 1000.0 - power_on)
        if wait_until(lambda: peers.app_greetings() > greetings_before, 120, 0.5):
            first_greeting.append(time.monotonic() - power_on)
        # The logs after the cut: the status log (a row every 30 minutes) keeps every row it had, the
        # command log goes on with this start's lines, and the state file is stored again.
        values = state_values(unit)
        running = service_active(unit)
        logs = unit.out("cat %s 2>/dev/null | wc -l; cat %s | wc -l; stat -c %%Y %s" % (STATUS_LOG, COMMAND_LOG, STATE_FILE)).split()
        status_rows, command_rows = (int(logs[0]), int(logs[1])) if len(logs) == 3 else (-1, -1)
        stored_again = wait_until(lambda: unit.out("stat -c %%Y %s" % STATE_FILE).strip() not in ("", logs[-1] if logs else ""), 120, 3)
        grew = status_rows >= rows_before[0] and command_rows > rows_before[1] and bool(stored_again)
        rows_before = [max(status_rows, 0), command_rows]
        # Every key the file held before the cut is still there, with the old or the new value.
        kept = values is not None and keys_before <= set(values.keys()) and values.get("Battery/Voltage", "").isdigit()
        good = kept and running and grew
        cut_ok += 1 if good else 0
        if not good:
            cut_detail.append("boot %d: state file %s, service %s, logs %s" % (
                cut + 1, "kept" if kept else ("LOST keys" if values is not None else "BROKEN"),
                "running" if running else "NOT running",
                "goes on" if grew else "STOPPED or cut short"))
    checks.report(7, "power-cut", cut_ok == options.power_cuts,
                  "%d of %d boots after a cut good%s" % (cut_ok, options.power_cuts,
                                                          ("; " + "; ".join(cut_detail)) if cut_detail else ""))

    def median(values):
        return sorted(values)[len(values) // 2] if values else None
    poll, greet = median(first_poll), median(first_greeting)
    checks.report(9, "boot-time", poll is not None and greet is not None,
                  "power-on to first poll %s s, to greeting %s s (median of %d boots, emulated)"
                  % ("%.1f" % poll if poll else "-", "%.1f" % greet if greet else "-", len(first_poll)))

    # 10 (second half). The shutdown request powers the unit off without sudo.
    with open(os.path.join(options.run, "log", "journal.log"), "w") as out:
        out.write(unit.out("journalctl -b -o short-monotonic | tail -n 2000"))
    peers.mcu("shutdown")
    off = unit.wait_off(300)
    exposure = confinement["exposure"]
    confined = exposure is not None and float(exposure) <= 5.0
    reaches = all(device in confinement["devices"] for device in ("/dev/ttyAMA0", "/dev/video0", "/dev/fb0"))
    checks.report(10, "confinement", confined and reaches and off and confinement["gpio19"] == "1"
                  and confinement["sensor"] not in (None, ""),
                  "systemd-analyze security %s; opens %s; GPIO 19 %s; sensor board %s; shutdown request %s"
                  % (exposure, " ".join(confinement["devices"]) or "no device", confinement["gpio19"],
                     confinement["sensor"], "powered the unit off" if off else "did NOT power it off"))
    log("%d passed, %d failed" % (checks.passed, checks.failed))
    return 0 if checks.failed == 0 else 1


def explore(options, unit, peers):
    unit.make_disk()
    unit.start()
    status, output = install(unit, os.path.basename(options.package))
    with open(os.path.join(options.run, "log", "install.log"), "w") as out:
        out.write(output)
    if status != 0:
        log("unit-vm: the package did not install (%s/log/install.log)" % options.run)
    unit.run("install -m 0644 /root/payload/libgsthx4471encoder.so /usr/lib/arm-linux-gnueabihf/gstreamer-1.0/; "
             "systemctl restart hx4471.service")
    log("unit-vm: the unit is up, the package installed, the phone plugged in.")
    log("  console (root):   socat -,raw,echo=0 UNIX-CONNECT:%s/console.sock   (Ctrl-O leaves socat)" % options.run)
    log("  web page:         http://127.0.0.1:%d/" % options.web_port_used)
    log("  MCU simulator:    echo 'plug-probe' | socat - UNIX-CONNECT:%s/mcu/control.sock" % options.run)
    log("  phone's link:     echo 'set_link phone off' | socat - UNIX-CONNECT:%s/monitor.sock" % options.run)
    log("  logs:             %s/log/ (console, emulator, simulators)" % options.run)
    log("Ctrl-C ends the unit and everything started with it.")
    unit.qemu.wait()
    return 0


def inside(options):
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    run = options.run
    with tarfile.open(os.path.join(run, "payload.tar"), "w") as payload:
        payload.add(options.package, os.path.basename(options.package))
        upgrade_dir = os.path.join(run, "repo", "upgrade")
        if os.path.isdir(upgrade_dir):
            for name in os.listdir(upgrade_dir):
                payload.add(os.path.join(upgrade_dir, name), name)
        payload.add(options.plugin, "libgsthx4471encoder.so")
    peers = Peers(options)
    peers.start()
    unit = Unit(options)
    try:
        return test(options, unit, peers) if options.mode == "test" else explore(options, unit, peers)
    except AgentError as error:
        log("unit-vm: %s (logs in %s/log)" % (error, run))
        return 1
    finally:
        unit.power_cut()
        for process in peers.processes:
            process.terminate()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mode", choices=["run", "test"], default="run")
    parser.add_argument("--cache", required=True)
    parser.add_argument("--run", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--web-port", type=int, default=8472)
    parser.add_argument("--web-port-used", type=int, default=0)
    parser.add_argument("--power-cuts", type=int, default=10)
    parser.add_argument("--inside", action="store_true")
    options = parser.parse_args()
    if options.inside:
        sys.exit(inside(options))
    os.makedirs(os.path.join(options.run, "log"), exist_ok=True)
    # Outside: the web page's forward, then everything else in new PID and network namespaces.
    # The copy inside runs as a module again, from the tree's top, which unshare keeps as the working folder.
    _, port = webrelay.forward_from_host(options.web_port, os.path.join(options.run, "web.sock"))
    child = subprocess.Popen(["unshare", "--pid", "--net", "--fork", "--mount-proc", "--kill-child",
                              sys.executable, "-m", "sim.unitvm.vunit", "--inside", "--web-port-used", str(port)]
                             + sys.argv[1:])

    # unshare waits out SIGTERM; killed, it takes its child (PID 1 of the namespace) with it, and the kernel
    # every process of the namespace: the emulator, the simulators, dnsmasq.
    def end(*_):
        child.kill()
    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    while True:
        try:
            sys.exit(child.wait())
        except InterruptedError:
            continue


if __name__ == "__main__":
    main()
