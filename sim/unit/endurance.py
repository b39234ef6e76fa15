"""Long runs of the simulated unit: the soak (the unit at work for a long time, its resources sampled and
judged for growth) and the fault suite (one peer or part of the platform misbehaving at a time, the
controller judged on what it must keep doing). Both are scenarios of the launcher (--scenario soak|faults).

The soak's length and figures:
    HX4471_SOAK_SECONDS   how long the unit works (default 120)
    HX4471_SOAK_HANDOVER  seconds between two hand-overs of the camera (default: a quarter of the run, at
                          most 180)
    HX4471_SOAK_REPORT    a file that receives the samples as CSV and the verdict as its last lines
"""

import os
import time

import tour
from tour import APPLINK, CORE, MCU, Step

# --- what the controller holds, as the system sees it ----------------------------------------------------------


def sample(pid):
    """Resident memory (KiB), open files, threads and child processes of the process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    files = len(os.listdir("/proc/%d/fd" % pid))
    children = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                # The command name is in parentheses and may hold blanks: the parent comes after it.
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            children += 1
    return {"rss_kib": rss, "files": files, "threads": threads, "children": children}


# Allowed growth between the first and the last hand-over cycle, at the same point of the cycle (tethered,
# the app connected). Open files, threads and children come back to what they were; memory may settle a
# little (allocator caches, the command log's buffers) but not grow with the run.
GROWTH_LIMITS = {"files": 2, "threads": 2, "children": 1}
RSS_GROWTH_KIB = 8 * 1024
RSS_GROWTH_SHARE = 0.10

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
        self.handover = env_seconds("HX4471_SOAK_HANDOVER", min(180.0, max(30.0, self.seconds / 4)))
        self.report_path = os.environ.get("HX4471_SOAK_REPORT")
        self.samples = []   # (seconds since the start, phase, figures)
        self.cycles = []    # figures at the same point of every hand-over cycle
        self.requests = self.answered = self.web = self.handovers = 0
        self.started = None

    def take(self, c, phase):
        figures = sample(c.unit.controller.pid)
        self.samples.append((time.monotonic() - self.started, phase, figures))
        return figures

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
            self.work(c, cycle_end - UNTETHERED_FOR if cycle_end < end else cycle_end)
            c.wait(c.app.connected, 10)
            self.cycles.append(self.take(c, "cycle"))
            if time.monotonic() >= end - 1:
                break
            c.unit.untether()
            self.handovers += 1
            self.work(c, cycle_end)
            c.unit.tether()
            c.wait(c.app.connected, 20)
        self.judge(c)

    def judge(self, c):
        c.expect("the controller ran throughout", CORE, c.unit.controller_running, 0)
        c.expect("the controller still polls the MCU", MCU, lambda: polling(c), 0, needs=c.mcu)
        c.expect("the app is still answered", APPLINK, lambda: c.ask("BatteryLevel?"), 10, needs=c.app)
        c.expect("most app requests were answered (%d of %d)" % (self.answered, self.requests), APPLINK,
                 lambda: self.answered >= 0.8 * self.requests, 0, needs=c.app)
        first, last = self.cycles[0], self.cycles[-1]
        verdicts = []
        for name, limit in sorted(GROWTH_LIMITS.items()):
            ok = last[name] <= first[name] + limit
            verdicts.append((name, ok))
            c.expect("%s do not grow (%d at the first hand-over cycle, %d at the last)"
                     % (name.replace("files", "open files"), first[name], last[name]), CORE, lambda ok=ok: ok, 0)
        rss_limit = max(RSS_GROWTH_KIB, first["rss_kib"] * RSS_GROWTH_SHARE)
        rss_ok = last["rss_kib"] <= first["rss_kib"] + rss_limit
        c.expect("resident memory does not grow (%d KiB at the first cycle, %d KiB at the last, peak %d KiB)"
                 % (first["rss_kib"], last["rss_kib"], max(s[2]["rss_kib"] for s in self.samples)), CORE,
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


SCENARIOS = {
    "soak": soak_steps,
}
