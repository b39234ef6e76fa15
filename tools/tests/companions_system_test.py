#!/usr/bin/env python3
"""The technician's commands against the simulated unit: the real hx4471-sandboxed with the MCU simulator and
the phone app simulator (sim/unit), in network, PID and mount namespaces of its own. What hx4471-status,
hx4471-check and hx4471-collect say is checked against what the simulators were made to do.

    python3 -m tools.tests.companions_system_test BUILD_DIR    (from the tree's top)

Exit status 0 when every check passed."""

import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from sim.unit import namespaces, peers, rig

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

INSIDE = "HX4471_COMPANIONS_INSIDE"


def enter_namespaces():
    """Runs this test again inside new namespaces: the controller must never see this machine's network, and
    everything it starts ends with the PID namespace."""
    if namespaces.inside(INSIDE):
        return
    env = dict(os.environ, **{INSIDE: "1"})
    env["PATH"] = env.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    sys.exit(subprocess.call(namespaces.rerun_command(namespaces.network_flags(), sys.argv[1:]), env=env))


class Checks:
    def __init__(self):
        self.failed = 0

    def expect(self, what, condition, detail=""):
        print(("ok   " if condition else "FAIL ") + what + ("" if condition else "  [%s]" % detail), flush=True)
        if not condition:
            self.failed += 1
        return condition


def wait(condition, timeout):
    """The condition's first true result within the time, or its last result."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = condition()
        except (KeyError, ValueError, TypeError, OSError):
            result = None
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(0.2)


class Companions:
    def __init__(self, build, root):
        self.bin = os.path.join(build, "bin")
        self.root = root

    def run(self, name, *arguments):
        return subprocess.run([os.path.join(self.bin, name), "--root", self.root] + list(arguments),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)

    def status(self):
        result = self.run("hx4471-status", "--json")
        return json.loads(result.stdout)


def main():
    enter_namespaces()
    build = os.path.abspath(sys.argv[1])
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    checks = Checks()
    unit = rig.Unit(REPO, build)
    mcu = peers.mcu_simulator(REPO)
    app = peers.app_simulator(REPO)
    tools = Companions(build, unit.root)
    try:
        unit.make_root()
        unit.make_network()
        mcu.start(unit)
        app.start(unit)
        mcu.hold_battery()
        unit.start_controller()
        unit.start_web()

        # What the MCU reports: 6800 mV, battery state 42, the lamp at 40 %, 96 counts of cable.
        mcu.control("set battery 6800")
        mcu.control("set state 42")
        mcu.control("send LAMP:VALUE 40")
        mcu.pay_out(96)

        def settled():
            s = tools.status()
            ok = (s["battery"]["state"] == 42 and s["lamp"]["level_percent"] == 40 and s["coiler"]["count"] == 96
                  and abs(s["battery"]["voltage_mv"] - 6800) <= 4 and s["temperatures_c"]["boost"] is not None)
            return s if ok else None

        status = wait(settled, 40) or tools.status()
        checks.expect("status shows the battery the MCU reports (6800 mV, state 42, normal)",
                      abs((status["battery"]["voltage_mv"] or 0) - 6800) <= 4 and status["battery"]["state"] == 42
                      and status["battery"]["band"] == "normal", json.dumps(status["battery"]))
        checks.expect("status shows the lamp at 40 %", status["lamp"] == {"level_percent": 40, "on": True},
                      json.dumps(status["lamp"]))
        checks.expect("status gives the cable as 96 counts x 0.125 m = 12 m",
                      status["coiler"]["count"] == 96 and status["coiler"]["distance_m"] == 12.0,
                      json.dumps(status["coiler"]))
        checks.expect("status sees the controller running by its lock",
                      status["controller"]["running"] is True and status["controller"]["pid"] == unit.controller.pid,
                      json.dumps(status["controller"]))
        # Alive is read off the state file's rewrites; on a loaded machine one reading can catch a slow store.
        link = wait(lambda: (lambda s: s["mcu_link"] if s["mcu_link"]["alive"] else None)(tools.status()), 20)
        link = link or status["mcu_link"]
        checks.expect("status sees the MCU link alive and the firmware version",
                      link["alive"] is True and link["firmware_version"] == mcu.firmware_version(), json.dumps(link))
        boost = unit.files.state().get("Temperature/Boost")
        checks.expect("status gives the sensor board's boost converter temperature in degrees",
                      boost is not None and status["temperatures_c"]["boost"] == int(boost) / 100,
                      "%s in the state file: %s" % (boost, json.dumps(status["temperatures_c"])))
        checks.expect("status: not tethered, no app, local output on, no stream, service unknown in a sandbox",
                      status["tethering"]["tethered"] is False and status["app"]["connected"] is False
                      and status["video"]["local_output"] == "on" and status["video"]["network_stream"] is False
                      and status["service"] == "unknown", json.dumps([status["tethering"], status["app"],
                                                                      status["video"], status["service"]]))
        text = tools.run("hx4471-status").stdout
        checks.expect("the plain status shows the battery, lamp and coiler with their units",
                      re.search(r"^Battery +6\.80 V \(\d+ mV, normal\)", text, re.M) is not None
                      and re.search(r"^Lamp +40 %$", text, re.M) is not None
                      and re.search(r"^Coiler +12 m \(count 96 x 0.125 m", text, re.M) is not None, text)

        # The phone tethers and the app connects.
        unit.tether()
        status = wait(lambda: (lambda s: s if s["app"]["connected"] else None)(tools.status()), 30) or tools.status()
        checks.expect("status shows the tethering, the phone and the app's connection",
                      status["tethering"] == {"tethered": True, "phone": rig.PHONE_ADDRESS, "interface": "usb0"}
                      and status["app"] == {"connected": True, "peer": rig.PHONE_ADDRESS + ":8082"},
                      json.dumps([status["tethering"], status["app"]]))
        checks.expect("status shows the web page answering and where the phone opens it",
                      status["web"]["answering"] is True
                      and status["web"]["address"] == "http://%s/" % rig.UNIT_ADDRESS, json.dumps(status["web"]))
        checks.expect("status shows the local output stopped and the stream to the phone's network",
                      status["video"] == {"local_output": "off", "network_stream": True,
                                          "stream_address": rig.BROADCAST_ADDRESS, "stream_port": "49152"},
                      json.dumps(status["video"]))

        # The app switches the sonde on and sets its frequency; the probe is plugged, which takes the lamp to 0.
        app.ask("SondeOn")
        app.tell("SondeFreq 33")
        mcu.plug_probe(True)
        status = wait(lambda: (lambda s: s if s["sonde"]["on"] and s["sonde"]["frequency"] == "33"
                               and s["probe"]["present"] and s["lamp"]["level_percent"] == 0 else None)(
            tools.status()), 15) or tools.status()
        checks.expect("status shows the sonde the app switched on, at 33, and the plugged probe with the lamp at 0",
                      status["sonde"] == {"on": True, "frequency": "33"} and status["probe"] == {"present": True}
                      and status["lamp"]["level_percent"] == 0,
                      json.dumps([status["sonde"], status["probe"], status["lamp"]]))

        # The battery runs low: the controller's warning is the newest one shown.
        mcu.control("set battery 5300")
        status = wait(lambda: (lambda s: s if s["battery"]["band"] == "low" and s["warnings"] else None)(
            tools.status()), 20) or tools.status()
        last = status["warnings"][-1] if status["warnings"] else {}
        checks.expect("status shows the low battery and its warning from the command log",
                      status["battery"]["band"] == "low" and last.get("level") == "warning"
                      and last.get("message", "").startswith("Battery Voltage Under Threshold ("),
                      json.dumps([status["battery"], status["warnings"]]))

        # The MCU falls silent: the state file is still rewritten by the board's own timers, but not the
        # MCU's, and status says so.
        mcu.control("fault silence")
        status = wait(lambda: (lambda s: s if not s["mcu_link"]["alive"] else None)(tools.status()), 10)
        checks.expect("status sees the MCU link silent", status is not None, "still alive after 10 s")
        alive_seen = any(tools.status()["mcu_link"]["alive"] for _ in range(5))
        checks.expect("status keeps the silent MCU link silent over five readings", not alive_seen, "alive seen")
        mcu.control("fault none")

        # The check on the simulated unit: its serial port is the simulator's pseudo-terminal, the firmware
        # tool the stub at its fixed path.
        check = tools.run("hx4471-check")
        checks.expect("check finds the serial port and the firmware tool of the simulated unit",
                      re.search(r"^ok +serial port /dev/serial0", check.stdout, re.M) is not None
                      and re.search(r"^ok +firmware tool /opt/vc/bin/vcgencmd .*temp=", check.stdout, re.M)
                      is not None and re.search(r"^ok +web command file", check.stdout, re.M) is not None,
                      check.stdout)
        checks.expect("check fails where the sandbox lacks the board (no I2C bus, no camera)",
                      check.returncode == 1 and re.search(r"^FAIL +I2C bus 1 missing", check.stdout, re.M)
                      is not None, check.stdout)

        # One archive of the running unit.
        archive = os.path.join(tempfile.mkdtemp(prefix="hx4471-collect-test-"), "case.tar.gz")
        collect = tools.run("hx4471-collect", "-o", archive)
        checks.expect("collect prints the archive's path", collect.stdout.strip() == archive,
                      collect.stdout + collect.stderr)
        names = []
        status_text = ""
        if os.path.exists(archive):
            with tarfile.open(archive) as tar:
                names = tar.getnames()
                for member in tar.getmembers():
                    if member.name.endswith("/commands/status.txt"):
                        status_text = tar.extractfile(member).read().decode()
        wanted = ["home/pi/HX4471/bin/commands_log.log", "home/pi/HX4471/bin/HX4471.ini",
                  "home/pi/HX4471/bin/mcu_log.log", "commands/status.txt", "commands/check.txt", "MANIFEST"]
        missing = [w for w in wanted if not any(name.endswith("/" + w) for name in names)]
        checks.expect("collect's archive holds the unit's logs, state and the companions' view", not missing,
                      "missing %s in %s" % (missing, names))
        checks.expect("the collected status shows the tethered unit",
                      re.search(r"^Tethering +tethered", status_text, re.M) is not None, status_text)
        shutil.rmtree(os.path.dirname(archive), ignore_errors=True)
    except (rig.RigError, peers.PeerError, OSError, subprocess.SubprocessError, ValueError) as error:
        checks.expect("the simulated unit runs", False, "%s: %s" % (type(error).__name__, error))
    finally:
        died = unit.controller is not None and unit.controller.poll() is not None
        unit.stop()
        if died:
            checks.expect("the controller keeps running", False, unit.files.tail("controller.err"))
        if checks.failed:
            print("the unit's files are kept in %s" % unit.root)
        else:
            unit.remove_root()
    return 1 if checks.failed else 0


if __name__ == "__main__":
    sys.exit(main())
