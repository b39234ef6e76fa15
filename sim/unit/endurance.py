"""Long runs of the simulated unit: the soak (the unit at work for a long time, its resources sampled and
judged for growth) and the fault suite (one peer or part of the platform misbehaving at a time, the
controller judged on what it must keep doing). Both are scenarios of the launcher (--scenario soak|faults).

The soak's length and figures:
    HX4471_SOAK_SECONDS   how long the unit works (default 120)
    HX4471_SOAK_HANDOVER  seconds between two hand-overs of the camera (default: a sixth of the run, at
                          least 20, at most 180)
    HX4471_SOAK_REPORT    a file that receives the samples as CSV and the verdict as its last lines
"""

import os
import shutil
import subprocess
import sys
import time

from . import observe, procfs, tour
from . import rig as rigmodule
from .tour import APPLINK, CORE, MCU, Step

# --- what the controller holds, as the system sees it ----------------------------------------------------------


def sample(pid):
    """Resident memory (KiB), open files, threads and child processes of the process."""
    return {"rss_kib": procfs.status_kb(pid, "VmRSS"), "files": procfs.open_files(pid),
            "threads": procfs.status_number(pid, "Threads"), "children": procfs.child_count(pid)}


# Growth is judged at the same point of every hand-over cycle (tethered, the app connected). Open files,
# threads and children come back to what they were: the last cycle against the highest of the first half.
# Resident memory is judged at its highest in each hand-over cycle, while the local output runs: what the
# allocator gives back once the video pipeline has stopped comes back over a few seconds or not at all, so
# the figure at the cycle's point ranges from 30 to 80 MB in the same run, while the highest holds within
# half a MB. It settles over the first restarts of the local output (the pipeline's threads and the
# allocator's caches, each step smaller than the one before); a leak takes the same again at every
# hand-over: the last cycle's highest against the one two thirds of the way.
GROWTH_LIMITS = {"files": 2, "threads": 2, "children": 1}
RSS_GROWTH_KIB = 8 * 1024
RSS_GROWTH_SHARE = 0.10
# A cycle's figures are the least of a few samples: a tick's ifconfig pipeline holds a child and its pipes
# for a moment.
CYCLE_SAMPLES = 5

APP_REQUESTS = ["BatteryLevel?", "LampUp", "LampValue?", "CoilerValue?", "LampDown", "SondeState?",
                "BatteryState?", "PeriboreDetect?", "*IDN?", "SondeFreq?"]
WEB_COMMANDS = ["LAMPUP", "SONDE 1", "LAMPDOWN", "SONDE 0"]
WEB_EVERY = 5.0
SAMPLE_EVERY = 5.0
UNTETHERED_FOR = 10.0


def env_seconds(name, default):
    try:
        return float(os.environ.get(name, default))
    except ValueError:
        return default


def polling(c, within=2.0):
    """Whether the MCU saw a battery query lately: the poll cycle asks for it every 2.1 s."""
    mark = c.mcu.mark()
    return c.wait(lambda: "BAT:V?" in c.mcu.received(mark), within + 2.1)


class Soak:
    def __init__(self):
        self.seconds = env_seconds("HX4471_SOAK_SECONDS", 120)
        self.handover = env_seconds("HX4471_SOAK_HANDOVER", min(180.0, max(20.0, self.seconds / 6)))
        self.untethered_for = min(UNTETHERED_FOR, self.handover / 3)
        self.report_path = os.environ.get("HX4471_SOAK_REPORT")
        self.samples = []   # (seconds since the start, phase, figures)
        self.cycles = []    # figures at the same point of every hand-over cycle
        self.peaks = []     # the highest resident memory of each cycle that followed a hand-over
        self.cycle_from = 0  # the first sample of the cycle under way
        self.requests = self.answered = self.web = self.handovers = 0
        self.started = None

    def take(self, c, phase):
        figures = sample(c.unit.controller.pid)
        self.samples.append((time.monotonic() - self.started, phase, figures))
        return figures

    def take_cycle(self, c):
        figures = [sample(c.unit.controller.pid)]
        for _ in range(CYCLE_SAMPLES - 1):
            c.pause(0.3)
            figures.append(sample(c.unit.controller.pid))
        least = {name: min(f[name] for f in figures) for name in figures[0]}
        self.samples.append((time.monotonic() - self.started, "cycle", least))
        if self.handovers > 0:
            self.peaks.append(max(max(f["rss_kib"] for f in figures),
                                  max(s[2]["rss_kib"] for s in self.samples[self.cycle_from:])))
        self.cycle_from = len(self.samples)
        self.cycles.append(least)

    def work(self, c, until):
        """App requests once a second (while tethered), web commands, samples, until the time given."""
        next_web = next_sample = time.monotonic()
        while time.monotonic() < until:
            now = time.monotonic()
            if c.unit.tethered:
                self.requests += 1
                if c.ask(APP_REQUESTS[self.requests % len(APP_REQUESTS)]):
                    self.answered += 1
            if now >= next_web:
                c.unit.write_web_command(WEB_COMMANDS[self.web % len(WEB_COMMANDS)])
                self.web += 1
                next_web += WEB_EVERY
            if now >= next_sample:
                self.take(c, "tethered" if c.unit.tethered else "untethered")
                next_sample += SAMPLE_EVERY
            c.pause(max(0.0, min(1.0, until - time.monotonic())))

    def run(self, c):
        self.started = time.monotonic()
        end = self.started + self.seconds
        c.mcu.control("set reel 2")  # the cable pays out: a store three times a second
        c.unit.tether()
        c.expect("the app is connected", APPLINK, c.app.connected, 20, needs=c.app)
        while True:
            cycle_end = min(end, time.monotonic() + self.handover)
            self.work(c, cycle_end - self.untethered_for if cycle_end < end else cycle_end)
            c.wait(c.app.connected, 10)
            self.take_cycle(c)
            if time.monotonic() >= end - 1:
                break
            c.unit.untether()
            self.handovers += 1
            self.work(c, cycle_end)
            self.take(c, "untethered")  # the local output at work: the cycle's highest memory
            c.unit.tether()
            c.wait(c.app.connected, 20)
        self.judge(c)

    def judge(self, c):
        c.expect("the controller ran throughout", CORE, c.unit.controller_running, 0)
        c.expect("the controller still polls the MCU", MCU, lambda: polling(c), 0, needs=c.mcu)
        c.expect("the app is still answered", APPLINK, lambda: c.ask("BatteryLevel?"), 10, needs=c.app)
        c.expect("most app requests were answered (%d of %d)" % (self.answered, self.requests), APPLINK,
                 lambda: self.answered >= 0.8 * self.requests, 0, needs=c.app)
        early = self.cycles[:max(1, len(self.cycles) // 2)]
        last = self.cycles[-1]
        verdicts = []
        for name, limit in sorted(GROWTH_LIMITS.items()):
            before = max(cycle[name] for cycle in early)
            ok = last[name] <= before + limit
            verdicts.append((name, ok))
            c.expect("%s do not grow (at most %d in the first half of the cycles, %d at the last)"
                     % (name.replace("files", "open files"), before, last[name]), CORE, lambda ok=ok: ok, 0)
        peaks = self.peaks or [max(s[2]["rss_kib"] for s in self.samples)]
        reference = peaks[(2 * (len(peaks) - 1)) // 3]
        rss_ok = peaks[-1] <= reference + max(RSS_GROWTH_KIB, reference * RSS_GROWTH_SHARE)
        c.expect("resident memory settles (highest in a cycle: %d KiB two thirds of the way, %d KiB in the last; "
                 "by cycle: %s MB; at the cycles' point: %s MB)"
                 % (reference, peaks[-1], " ".join(str(peak // 1024) for peak in peaks),
                    " ".join(str(cycle["rss_kib"] // 1024) for cycle in self.cycles)), CORE,
                 lambda: rss_ok, 0)
        self.write_report(verdicts + [("rss_kib", rss_ok)])

    def write_report(self, verdicts):
        if not self.report_path:
            return
        with open(self.report_path, "w") as f:
            f.write("seconds,phase,rss_kib,files,threads,children\n")
            for at, phase, s in self.samples:
                f.write("%.0f,%s,%d,%d,%d,%d\n" % (at, phase, s["rss_kib"], s["files"], s["threads"], s["children"]))
            f.write("# %d s, %d hand-overs, %d app requests (%d answered), %d web commands\n"
                    % (self.seconds, self.handovers, self.requests, self.answered, self.web))
            f.write("# %s\n" % ", ".join("%s %s" % (name, "ok" if ok else "GREW") for name, ok in verdicts))


def soak_steps():
    soak = Soak()
    return [Step("soak (%d s, a hand-over every %d s)" % (soak.seconds, soak.handover), soak.run)]


# --- the fault suite --------------------------------------------------------------------------------------------
#
# One fault at a time, on a tethered unit whose app is connected and whose lamp is at a known level. During
# and after each fault the controller must keep running, poll the MCU on time, answer the app, and keep
# what it should (the lamp level it was set to, values stored while the state folder could not be written).

FAULT_SECONDS = 6.0
PEER_SCRIPT = """
import socket, sys, time
mode = sys.argv[1]
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((sys.argv[2], int(sys.argv[3])))
server.listen(0)
held = []
while True:
    if mode == "never-accept":
        time.sleep(1)
        continue
    peer, _ = server.accept()
    if mode == "close":
        peer.close()
    else:
        held.append(peer)
"""


def battery_answer(answer):
    return bool(answer) and answer.startswith("BatteryLevel ")


def keeps_working(c, what, app=True):
    """The checks every fault case ends with, once the fault is over."""
    c.expect("%s: the controller keeps running" % what, CORE, c.unit.controller_running, 0)
    c.expect("%s: it polls the MCU" % what, MCU, lambda: polling(c), 0, needs=c.mcu)
    if app:
        c.expect("%s: it answers the app" % what, APPLINK,
                 lambda: c.app.connected() and battery_answer(c.ask("BatteryLevel?")), 25, needs=c.app)
        c.expect("%s: it keeps the lamp level" % what, CORE, lambda: c.ask("LampValue?") == FaultSuite.LAMP_ANSWER,
                 10, needs=c.app, detail=lambda: "LampValue? answered %r" % c.ask("LampValue?"))


def polls_meanwhile(c, what):
    """Checked while a fault lasts: the poll cycle goes on (a query at least every poll cycle)."""
    c.expect("%s: the poll cycle goes on meanwhile" % what, MCU, lambda: polling(c), 0, needs=c.mcu)


class FaultSuite:
    LAMP_ANSWER = "LampValue 14\r\n"  # after one app "LampUp" from 0, as the MCU confirms it

    # --- set-up ---------------------------------------------------------------------------------------------

    def setup(self, c):
        c.unit.tether()
        c.expect("the app is connected", APPLINK, c.app.connected, 20, needs=c.app)
        self.lamp_up_from_off(c, "the lamp is at 14 %")

    def lamp_up_from_off(self, c, what):
        """One app step from a lamp that is off (a fresh start), then the level the MCU confirms."""
        def stepped():
            # A request sent while the phone is still taking the connection can miss it: step again then.
            answer = c.ask("LampValue?")
            if answer == "LampValue 0\r\n":
                c.ask("LampUp")
                c.pause(1.0)
            return answer == self.LAMP_ANSWER
        c.expect(what, CORE, stepped, 30, needs=c.app)

    # --- the MCU ---------------------------------------------------------------------------------------------

    def mcu_fault(self, mode):
        def run(c):
            c.mcu.control("fault %s" % mode)
            c.pause(FAULT_SECONDS)
            polls_meanwhile(c, "MCU %s" % mode)
            c.expect("MCU %s: the app is answered meanwhile" % mode, APPLINK,
                     lambda: battery_answer(c.ask("BatteryLevel?")), 10, needs=c.app)
            c.mcu.control("fault none")
            keeps_working(c, "MCU %s" % mode)
        return run

    def mcu_reboot(self, c):
        c.mcu.control("fault reboot")
        c.pause(1.0)
        polls_meanwhile(c, "MCU rebooting")
        c.expect("MCU rebooting: it is back and answering", MCU, lambda: c.mcu.state().get("fault") == "none", 10)
        keeps_working(c, "MCU rebooting")

    def mcu_hang_up(self, c):
        c.mcu.process.stop()
        c.pause(3.0)
        c.expect("MCU hung up: the controller keeps running", CORE, c.unit.controller_running, 0)
        c.mcu.start(c.unit)
        keeps_working(c, "MCU hung up and back")

    def serial_port_late(self, c):
        # The controller starts on a unit whose serial port is not there yet; the MCU's line comes up later.
        c.unit.stop_controller()
        c.mcu.process.stop()
        if os.path.lexists(c.unit.serial_port()):
            os.unlink(c.unit.serial_port())
        c.unit.start_controller()
        c.expect("serial port missing at start: reported", MCU,
                 lambda: c.files.log_has(r"MCU Serial Port Failed to Open"), 10)
        c.pause(3.0)
        c.expect("serial port missing at start: the controller keeps running", CORE, c.unit.controller_running, 0)
        c.mcu.start(c.unit)
        c.expect("serial port appearing: the controller polls the MCU", MCU, lambda: polling(c), 15, needs=c.mcu)
        # The controller started afresh: its app link comes up again and the lamp starts off.
        self.lamp_up_from_off(c, "serial port appearing: the lamp steps up again")
        keeps_working(c, "serial port missing at start, then appearing")

    # --- the phone ---------------------------------------------------------------------------------------------

    def replace_phone(self, c, mode, seconds):
        c.app.process.stop()
        peer = c.unit.spawn("phone-" + mode, c.unit.in_phone(
            [sys.executable, "-c", PEER_SCRIPT, mode, c.unit.phone_address(), str(rigmodule.APP_PORT)]))
        c.pause(seconds)
        c.expect("phone %s: the controller keeps running" % mode, CORE, c.unit.controller_running, 0)
        polls_meanwhile(c, "phone %s" % mode)
        peer.stop()
        c.app.start(c.unit)

    def phone_refusing(self, c):
        c.app.process.stop()
        c.pause(FAULT_SECONDS)
        c.expect("phone refusing: the controller keeps running", CORE, c.unit.controller_running, 0)
        polls_meanwhile(c, "phone refusing")
        c.app.start(c.unit)
        keeps_working(c, "phone refusing")

    def phone_closing(self, c):
        self.replace_phone(c, "close", FAULT_SECONDS)
        keeps_working(c, "phone closing at once")

    def phone_silent(self, c):
        # Past the keep-alive of 10 s: the controller drops the silent connection and tries again.
        self.replace_phone(c, "silent", 14)
        c.expect("phone silent: the silent connection is dropped", APPLINK,
                 lambda: c.files.log_has(r"TCP Connected Timed Out"), 5)
        keeps_working(c, "phone silent")

    def phone_never_accepting(self, c):
        self.replace_phone(c, "never-accept", 12)
        keeps_working(c, "phone never accepting")

    def tethering_flapping(self, c):
        for _ in range(10):
            c.unit.untether()
            c.pause(0.5)
            c.unit.tether()
            c.pause(0.5)
        polls_meanwhile(c, "tethering flapping")
        keeps_working(c, "tethering flapping every second")

    # --- board scripts ---------------------------------------------------------------------------------------------

    def with_script(self, c, name, body, what, designed_wait=0):
        path = c.unit.path(os.path.join("home/pi/HX4471/bin", name))
        kept = path + ".kept"
        os.replace(path, kept)
        try:
            if body is not None:
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n" + body + "\n")
                os.chmod(path, 0o755)
            mark = c.mcu.mark()
            c.ask("LampDown")
            c.ask("LampUp")
            c.expect("%s: the lamp still steps (LAMP:SET reaches the MCU)" % what, MCU,
                     lambda: any(line.startswith("LAMP:SET") for line in c.mcu.received(mark)),
                     25 + designed_wait, needs=c.app)
            if designed_wait:
                # Each run of the script holds the loop for its wait bound, as designed; then polls resume.
                c.expect("%s: the poll cycle resumes once the script's waits are over" % what, MCU,
                         lambda: polling(c), designed_wait, needs=c.mcu)
            else:
                polls_meanwhile(c, what)
        finally:
            if os.path.exists(path):
                os.unlink(path)
            os.replace(kept, path)
        keeps_working(c, what)

    def scripts_missing(self, c):
        self.with_script(c, "HX4471_gpio_write.sh", None, "GPIO script missing")

    def scripts_failing(self, c):
        self.with_script(c, "HX4471_gpio_write.sh", "echo failed >&2; exit 1", "GPIO script failing")

    def scripts_hanging(self, c):
        # The GPIO script's wait bound is 10 s, and a lamp step runs it once; the app's two steps may queue.
        self.with_script(c, "HX4471_gpio_write.sh", "exec sleep 1000", "GPIO script hanging", designed_wait=45)
        c.expect("GPIO script hanging: no hung child is left", CORE,
                 lambda: sample(c.unit.controller.pid)["children"] <= 2, 15)

    # --- the state folder ---------------------------------------------------------------------------------------

    def state_folder(self, c, mount, what):
        folder = c.unit.path("home/pi/HX4471/bin")
        mount(folder)
        try:
            c.ask("LampDown")  # 14 -> 0, stored while the folder cannot be written
            c.pause(2.0)
            c.expect("%s: the controller keeps running" % what, CORE, c.unit.controller_running, 0)
            polls_meanwhile(c, what)
            c.expect("%s: the app is answered from what the controller holds" % what, APPLINK,
                     lambda: c.ask("LampValue?") == "LampValue 0\r\n", 10, needs=c.app)
        finally:
            rigmodule.run(["umount", "-l", folder], check=False)
        c.expect("%s: once writable again the state file catches up (Camera/Lamp stored meanwhile)" % what, CORE,
                 lambda: c.state("Camera/Lamp") == "0", 10, detail=lambda: "Camera/Lamp = %r" % c.state("Camera/Lamp"))
        c.ask("LampUp")
        keeps_working(c, what)

    def state_read_only(self, c):
        def mount(folder):
            rigmodule.run(["mount", "--bind", folder, folder])
            rigmodule.run(["mount", "-o", "remount,bind,ro", folder])
        self.state_folder(c, mount, "state folder read-only")

    def state_full(self, c):
        def mount(folder):
            copy = c.unit.path("state/bin-copy")
            rigmodule.run(["cp", "-a", folder, copy])
            rigmodule.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", folder])
            rigmodule.run(["cp", "-a", copy + "/.", folder])
            # Filled to the last block: every write fails for want of space.
            subprocess.run(["dd", "if=/dev/zero", "of=" + os.path.join(folder, "filler"), "bs=4k"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.state_folder(c, mount, "state folder full")

    # --- the web command file ----------------------------------------------------------------------------------------

    def web_step(self, c, what, write):
        mark = c.mcu.mark()
        write()
        c.expect("%s: the command is carried out (LAMP:SET reaches the MCU)" % what, CORE,
                 lambda: any(line.startswith("LAMP:SET") for line in c.mcu.received(mark)), 10, needs=c.mcu)

    def web_replaced(self, c):
        web = c.unit.path(observe.WEB_COMMAND_FILE)
        os.unlink(web)
        c.pause(1.0)
        self.web_step(c, "web file removed, then written anew", lambda: c.unit.write_web_command("LAMPDOWN"))

        def by_rename():
            with open(web + ".new", "w") as f:
                f.write("LAMPUP\n")
            os.replace(web + ".new", web)
        self.web_step(c, "web file replaced by a rename", by_rename)
        keeps_working(c, "web file removed and replaced")

    def web_folder_recreated(self, c):
        folder = os.path.dirname(c.unit.path(observe.WEB_COMMAND_FILE))
        shutil.rmtree(folder)
        c.pause(1.0)
        os.makedirs(folder)
        c.pause(1.0)
        self.web_step(c, "web folder removed and made again", lambda: c.unit.write_web_command("LAMPDOWN"))
        c.unit.write_web_command("LAMPUP")
        keeps_working(c, "web folder removed and recreated")

    def steps(self):
        steps = [
            Step("set-up: tethered, app connected, lamp at 14 %", self.setup),
            Step("MCU silent", self.mcu_fault("silence")),
            Step("MCU sending garbage", self.mcu_fault("garbage")),
            Step("MCU slow", self.mcu_fault("slow")),
            Step("MCU rebooting", self.mcu_reboot),
            Step("phone refusing", self.phone_refusing),
            Step("phone closing at once", self.phone_closing),
            Step("phone silent", self.phone_silent),
            Step("tethering flapping every second", self.tethering_flapping),
            Step("board script missing", self.scripts_missing),
            Step("board script failing", self.scripts_failing),
            Step("state folder read-only", self.state_read_only),
            Step("state folder full", self.state_full),
            Step("web file removed and replaced", self.web_replaced),
            Step("MCU hung up and back", self.mcu_hang_up),
            Step("serial port missing at start, then appearing", self.serial_port_late),
            Step("phone never accepting", self.phone_never_accepting),
            Step("board script hanging", self.scripts_hanging),
            Step("web folder removed and recreated", self.web_folder_recreated),
        ]
        return steps


def fault_steps():
    return FaultSuite().steps()


def camera_fault(c):
    """Run with the camera stand-in told to be missing (HX4471_CAMERA_MISSING=1) or to stop after a few
    frames (HX4471_CAMERA_FRAMES): the local output cannot start or ends with an error, and everything else
    goes on through two hand-overs."""
    c.pause(4.0)
    c.expect("camera fault: no local video flows", tour.VIDEO, lambda: not c.unit.video.flowing(), 10)
    if os.environ.get("HX4471_CAMERA_MISSING"):
        c.expect("camera missing: the pipeline's error is reported", tour.VIDEO,
                 lambda: "Got gstreamer event: error" in observe.read_text(c.unit.path("controller.out")), 10)
    c.expect("camera fault: the controller keeps running", CORE, c.unit.controller_running, 0)
    polls_meanwhile(c, "camera fault")
    for cycle in (1, 2):
        c.unit.tether()
        c.expect("camera fault, hand-over %d: the app is connected" % cycle, APPLINK, c.app.connected, 20,
                 needs=c.app)
        c.expect("camera fault, hand-over %d: the app is answered" % cycle, APPLINK,
                 lambda: battery_answer(c.ask("BatteryLevel?")), 10, needs=c.app)
        c.unit.untether()
        c.pause(3.0)
        c.expect("camera fault, hand-over %d: the controller keeps running" % cycle, CORE,
                 c.unit.controller_running, 0)
        polls_meanwhile(c, "camera fault, hand-over %d" % cycle)
    mark = c.mcu.mark()
    c.unit.write_web_command("LAMPUP")
    c.expect("camera fault: a web command is carried out", CORE,
             lambda: any(line.startswith("LAMP:SET") for line in c.mcu.received(mark)), 10, needs=c.mcu)


def camera_fault_steps():
    return [Step("camera missing or failing", camera_fault)]


SCENARIOS = {
    "soak": soak_steps,
    "faults": fault_steps,
    "camera-faults": camera_fault_steps,
}
