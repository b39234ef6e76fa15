"""The scenarios that drive the simulated unit, and the checks that judge each step by what a user or a peer
could see: the state file, the command log, the stubs' calls, the simulators' records, the video port.

A scenario is a list of steps; each step acts on the unit (through the rig and the simulators) and then
checks. A step passes when all of its checks pass."""

import threading
import time

from . import rig as rigmodule

# The part of the controller that a check judges, named with a failed check to say where to look.
CORE, MCU, APPLINK, DISPATCHER, TELEMETRY, VIDEO = "core", "mcu", "applink", "dispatcher", "telemetry", "video"

PASSED, FAILED, CUT_SHORT, NOT_REACHED = "passed", "failed", "cut short", "not reached"


class Stopped(Exception):
    """The run ends while a scenario is still going."""


class Check:
    def __init__(self, text, part, status, detail=""):
        self.text = text
        self.part = part
        self.status = status
        self.detail = detail

    def line(self):
        if self.status == PASSED:
            return "ok   " + self.text
        return "FAIL %s  [%s: %s]" % (self.text, self.part, self.detail)


class Step:
    def __init__(self, title, action):
        self.title = title
        self.action = action
        self.checks = []
        self.error = None
        self.done = False

    @property
    def status(self):
        if not self.done:
            return CUT_SHORT if self.checks else NOT_REACHED
        statuses = [check.status for check in self.checks]
        if self.error or FAILED in statuses:
            return FAILED
        return PASSED


class Context:
    """What a step works with: the unit, the two simulators, and waiting with a deadline."""

    def __init__(self, unit, mcu, app, stop_event):
        self.unit = unit
        self.files = unit.files
        self.mcu = mcu
        self.app = app
        self.stop_event = stop_event
        self.step = None

    def wait(self, condition, timeout):
        """Polls the condition until it holds or the time is up; returns its last result."""
        deadline = time.monotonic() + timeout
        while True:
            if self.stop_event.is_set():
                raise Stopped()
            try:
                result = condition()
            except (KeyError, ValueError, IndexError, OSError):
                result = None
            if result or time.monotonic() >= deadline:
                return result
            time.sleep(0.05)

    def pause(self, seconds):
        if self.stop_event.wait(seconds):
            raise Stopped()

    def expect(self, text, part, condition, timeout=5.0, detail=None, needs=None):
        """Records one check. needs names a simulator (self.mcu or self.app) that the check relies on; what the
        app is answered comes from the MCU's values, so a check that needs the app needs the MCU too."""
        for simulator in (needs, self.mcu if needs is self.app else None):
            if simulator is not None and not simulator.available():
                self.step.checks.append(Check(text, part, FAILED, simulator.name + " not available"))
                return False
        ok = bool(self.wait(condition, timeout))
        why = ""
        if not ok:
            why = detail() if callable(detail) else (detail or "not seen within %gs" % timeout)
        self.step.checks.append(Check(text, part, PASSED if ok else FAILED, why))
        return ok

    def ask(self, line):
        """Has the phone app send a request; the controller's first answer, None without one."""
        return self.app.ask(line) if self.app.available() else None

    def tell(self, line):
        """Has the phone app send a request that gets no answer."""
        if self.app.available():
            self.app.tell(line)

    def mcu_mark(self):
        return self.mcu.mark() if self.mcu.available() else 0

    # --- what the checks read ------------------------------------------------------------------------------

    def state(self, key):
        return self.files.state().get(key)

    def state_is(self, key, value):
        return lambda: self.state(key) == value

    def state_number(self, key):
        value = self.state(key)
        return None if value is None else float(value)

    def calls(self):
        return self.files.calls()

    def has_call(self, prefix, after=0):
        return lambda: any(call.startswith(prefix) for call in self.calls()[after:])

    def log_has(self, pattern, level=None):
        return lambda: self.files.log_has(pattern, level)

    def last_calls(self, count=5):
        return "last calls: " + "; ".join(self.calls()[-count:])


class Scenario:
    """Runs its steps in a thread of its own; the live view reads progress() meanwhile."""

    def __init__(self, name, steps, context, note):
        self.name = name
        self.steps = steps
        self.context = context
        self.note = note
        self.current = None
        self.finished = threading.Event()
        self._thread = threading.Thread(target=self._run, name="scenario", daemon=True)

    def start(self):
        self._thread.start()

    def _run(self):
        try:
            for step in self.steps:
                self.current = step
                self.context.step = step
                try:
                    step.action(self.context)
                except Stopped:
                    return
                except Exception as error:  # a broken step is a failed step, the run goes on
                    step.error = "%s: %s" % (type(error).__name__, error)
                step.done = True
                self.note(self.step_line(step))
                for check in step.checks:
                    if check.status != PASSED:
                        self.note("      " + check.line())
            self.current = None
        finally:
            self.finished.set()

    def join(self, timeout):
        self._thread.join(timeout)

    @staticmethod
    def step_line(step):
        passed = sum(1 for check in step.checks if check.status == PASSED)
        text = "%-11s %-34s %d/%d checks" % (step.status, step.title, passed, len(step.checks))
        if step.error:
            text += "  error: " + step.error
        return text

    def progress(self):
        lines = []
        for step in self.steps:
            if step.done:
                lines.append(self.step_line(step))
                lines += ["      " + check.line() for check in step.checks if check.status == FAILED]
            elif step is self.current:
                lines.append("running     %s" % step.title)
        return "\n".join(lines)

    def report(self):
        lines = ["%s:" % self.name]
        for step in self.steps:
            lines.append("  " + self.step_line(step))
            for check in step.checks:
                lines.append("      " + check.line())
        return lines

    def summary(self):
        counts = {status: sum(1 for step in self.steps if step.status == status)
                  for status in (PASSED, FAILED, CUT_SHORT, NOT_REACHED)}
        text = "%s: %d passed, %d failed" % (self.name, counts[PASSED], counts[FAILED])
        if counts[CUT_SHORT]:
            text += ", %d cut short" % counts[CUT_SHORT]
        if counts[NOT_REACHED]:
            text += ", %d not reached" % counts[NOT_REACHED]
        return text

    def failed(self):
        return any(step.status == FAILED for step in self.steps)

    def complete(self):
        return all(step.done for step in self.steps)


# --- the tour: a day in the unit's life -----------------------------------------------------------------------

START_UP_MESSAGES = ["BOOT:READY", "UPGRADE:STATE 0", "SONDE:OFF", "*IDN?", "LOGS?"]
POLL_QUERIES = ["BAT:V?", "COILER:VALUE?", "BAT:STATE?", "PWR:I?", "SONDE:EN?", "PBR?", "TEMP?"]
LOW_BATTERY_RAW = 1700      # x 3.13 = 5321 mV, under the 5500 mV limit
LOW_BATTERY_STATE = 0       # the MCU's charge in percent at 5321 mV: below its empty pack's 6000 mV
COILER_OFFSET = 2.5
COILER_COUNT = 40           # 5 m of cable at 0.125 m per count
ENCODER_SCALE = 0.125


def in_order(lines, wanted):
    """Whether the wanted lines occur in lines in this order (others may come between)."""
    position = 0
    for line in lines:
        if position < len(wanted) and line == wanted[position]:
            position += 1
    return position == len(wanted)


def scaled_voltage(raw):
    """The controller's battery voltage in mV from the MCU's raw reading (x 3.13, truncated)."""
    return raw * 313 // 100


def answer_is(answer, expected):
    return lambda: answer == expected


def shown(answer):
    return "answer %r" % (answer,)


def step_start_up(c):
    software_version = "V" + c.unit.version()
    c.expect("state file records the software version " + software_version, CORE,
             c.state_is("Compute/SoftwareVersion", software_version), 10)
    c.expect("command log opens with the start banner", CORE,
             # The banner spells the build's version digit group by group ("v 1 . 2 . 13").
             c.log_has(r"^Starting\s+HX4471 - v " + r" \. ".join(c.unit.version().split(".")) + "$", level=4), 5)
    c.expect("start-up scripts HX4471_gstreamer.sh and HX4471_usb_monitor.sh ran", CORE,
             lambda: c.has_call("HX4471_gstreamer.sh")() and c.has_call("HX4471_usb_monitor.sh")(), 5,
             detail=c.last_calls)
    c.expect("the MCU received the five start-up messages in order", MCU,
             lambda: in_order(c.mcu.received(), START_UP_MESSAGES), 8, needs=c.mcu,
             detail=lambda: "received: %s" % c.mcu.received()[:8])
    c.expect("the MCU is polled for every value of its cycle", MCU,
             lambda: all(query in c.mcu.received() for query in POLL_QUERIES), 6, needs=c.mcu)
    c.expect("state file holds the MCU's firmware version", DISPATCHER,
             lambda: c.state("MCU/Version") == c.mcu.firmware_version(), 6, needs=c.mcu,
             detail=lambda: "MCU/Version=%s" % c.state("MCU/Version"))
    c.expect("state file holds the scaled battery voltage", DISPATCHER,
             lambda: c.state_number("Battery/Voltage") == scaled_voltage(c.mcu.battery_raw()), 6, needs=c.mcu,
             detail=lambda: "Battery/Voltage=%s" % c.state("Battery/Voltage"))
    # The simulated temperature drifts every 100 ms, faster than the poll cycle asks for it: the state file
    # holds one of the latest answers, not necessarily the simulator's value of the moment.
    c.expect("state file holds the compute-module temperature", DISPATCHER,
             lambda: c.state_number("Temperature/CM3") in [t / 100.0 for t in c.mcu.answered("TEMP")[-3:]], 6,
             needs=c.mcu,
             detail=lambda: "Temperature/CM3=%s, the MCU's latest answers %s"
             % (c.state("Temperature/CM3"), c.mcu.answered("TEMP")[-3:]))
    c.expect("local video: H.264 RTP packets arrive on 127.0.0.1:8083", VIDEO,
             lambda: c.unit.video.counts()[1] > 10, 10,
             detail=lambda: "packets %d, H.264 RTP %d" % c.unit.video.counts())


def step_tethering(c):
    before = len(c.calls())
    c.unit.tether()
    c.expect("controller sees the tethering", APPLINK, c.log_has(r"Mobile Tethering state changed to\s+true"), 8)
    c.expect("splash image shown with pngview", APPLINK,
             lambda: any(call.startswith("pngview -d 3 -l 9 -b 0x000F ") and call.endswith("splashStream.png -n")
                         for call in c.calls()[before:]), 4, detail=c.last_calls)
    c.expect("stream start script runs for %s port 49152" % rigmodule.BROADCAST_ADDRESS, APPLINK,
             c.has_call("HX4471_stream_start.sh %s 49152" % rigmodule.BROADCAST_ADDRESS, before), 4,
             detail=c.last_calls)
    c.expect("local PAL output stopped (command log)", APPLINK, c.log_has(r"^PAL Output Stopped$"), 3)
    c.expect("local video stops", APPLINK, lambda: not c.unit.video.flowing(), 5)
    c.expect("the phone app is connected and greeted with \"Connected To Velmor\"", APPLINK,
             lambda: c.app.greeted(), 12, needs=c.app)


def step_lamp(c):
    mark = c.mcu_mark()
    calls = len(c.calls())
    # The MCU confirms every level it is set to ("LAMP:VALUE"), and the controller takes the confirmed level
    # as its own: from 0 a step gives 15 (set 14, confirmed 14), the next 29 (set 26, confirmed 26).
    for set_value in (14, 26):
        answer = c.ask("LampUp")
        c.expect("app \"LampUp\" is acknowledged", APPLINK, answer_is(answer, "LampUp\r"), 0, needs=c.app,
                 detail=shown(answer))
        c.expect("the MCU is set to %d, confirms it, and Camera/Lamp = %d" % (set_value, set_value), DISPATCHER,
                 lambda: "LAMP:SET %d" % set_value in c.mcu.received(mark) and c.state("Camera/Lamp") == str(set_value),
                 4, needs=c.app, detail=lambda: "Camera/Lamp=%s, MCU got %s" % (c.state("Camera/Lamp"),
                                                                               c.mcu.received(mark)[-6:]))
    c.expect("lamp power on first: GPIO 21 driven low", DISPATCHER, c.has_call("HX4471_gpio_write.sh 21 0", calls), 0,
             needs=c.app, detail=c.last_calls)
    c.expect("the MCU received LAMP:SET 14, LAMP:ON, LAMP:SET 26, LAMP:ON in order", DISPATCHER,
             lambda: in_order(c.mcu.received(mark), ["LAMP:SET 14", "LAMP:ON", "LAMP:SET 26", "LAMP:ON"]), 2,
             needs=c.app)
    answer = c.ask("LampValue?")
    c.expect("app \"LampValue?\" answers 26", APPLINK, answer_is(answer, "LampValue 26\r\n"), 0, needs=c.app,
             detail=shown(answer))
    # The unit's web page: one step down, 26 - 15 = 11, set 10 (90 %), confirmed 10.
    mark = c.mcu_mark()
    c.unit.write_web_command("LAMPDOWN")
    c.expect("web page \"LAMPDOWN\" dims it: LAMP:SET 10, Camera/Lamp = 10", DISPATCHER,
             lambda: "LAMP:SET 10" in c.mcu.received(mark) and c.state("Camera/Lamp") == "10", 4, needs=c.app,
             detail=lambda: "Camera/Lamp=%s" % c.state("Camera/Lamp"))


def step_sonde(c):
    mark = c.mcu_mark()
    calls = len(c.calls())
    answer = c.ask("SondeOn")
    c.expect("app \"SondeOn\" is acknowledged", APPLINK, answer_is(answer, "SondeOn\r"), 0, needs=c.app,
             detail=shown(answer))
    c.expect("sonde enable line 43 set by its script", DISPATCHER,
             c.has_call("HX4471_sonde_en_write.sh 43 1", calls), 3, needs=c.app, detail=c.last_calls)
    c.expect("state file Sonde/Enabled = 1", DISPATCHER, c.state_is("Sonde/Enabled", "1"), 3, needs=c.app)
    c.expect("the MCU received SONDE:ON and reports the sonde on", DISPATCHER,
             lambda: "SONDE:ON" in c.mcu.received(mark) and c.mcu.values()["sonde"] == 1, 3, needs=c.app)
    answer = c.ask("SondeState?")
    c.expect("app \"SondeState?\" answers 1", APPLINK, answer_is(answer, "SondeState 1\r\n"), 0, needs=c.app,
             detail=shown(answer))
    c.tell("SondeFreq 33")
    answer = c.ask("SondeFreq?")
    c.expect("app \"SondeFreq 33\", then \"SondeFreq?\" answers 33", APPLINK, answer_is(answer, "SondeFreq 33"), 0,
             needs=c.app, detail=shown(answer))
    c.expect("state file Sonde/Frequency = 33", DISPATCHER, c.state_is("Sonde/Frequency", "33"), 2, needs=c.app)


def step_coiler(c):
    mark = c.mcu_mark()
    answer = c.ask("CoilerSet %g" % COILER_OFFSET)
    c.expect("app \"CoilerSet %g\" is acknowledged" % COILER_OFFSET, APPLINK, answer_is(answer, "CoilerSet\r"), 0,
             needs=c.app, detail=shown(answer))
    c.expect("the MCU received COILER:ZERO", DISPATCHER, lambda: "COILER:ZERO" in c.mcu.received(mark), 3,
             needs=c.app)
    c.expect("state file Camera/CoilerOffset = %g" % COILER_OFFSET, DISPATCHER,
             lambda: c.state_number("Camera/CoilerOffset") == COILER_OFFSET, 3, needs=c.app)
    if c.mcu.available():
        c.mcu.pay_out(COILER_COUNT)
    c.expect("the cable counter (%d) reaches the state file" % COILER_COUNT, DISPATCHER,
             c.state_is("Camera/Coiler", str(COILER_COUNT)), 4, needs=c.mcu,
             detail=lambda: "Camera/Coiler=%s" % c.state("Camera/Coiler"))
    answer = c.ask("CoilerValue?")
    expected = "CoilerValue %g\r" % (COILER_OFFSET + COILER_COUNT * ENCODER_SCALE)
    c.expect("app \"CoilerValue?\" answers offset + count x 0.125 m", APPLINK, answer_is(answer, expected), 0,
             needs=c.app, detail=shown(answer))
    if c.mcu.available():
        c.mcu.turn_reel()


def step_low_battery(c):
    if c.mcu.available():
        c.mcu.set_battery(LOW_BATTERY_RAW)
    low = scaled_voltage(LOW_BATTERY_RAW)
    c.expect("command log warns \"Battery Voltage Under Threshold ( %d )\"" % low, DISPATCHER,
             c.log_has(r"^Battery Voltage Under Threshold \( %d \)$" % low, level=1), 6, needs=c.mcu)
    answer = c.ask("BatteryLevel?")
    c.expect("app \"BatteryLevel?\" answers %d" % low, APPLINK, answer_is(answer, "BatteryLevel %d\r" % low), 0,
             needs=c.app, detail=shown(answer))
    # The MCU's charge follows the raw reading it was set by: an empty pack at this voltage.
    c.expect("state file Battery/State = the MCU's charge at %d mV (%d)" % (low, LOW_BATTERY_STATE), DISPATCHER,
             lambda: c.mcu.values()["battery_state"] == LOW_BATTERY_STATE
             and c.state("Battery/State") == str(LOW_BATTERY_STATE), 6, needs=c.mcu,
             detail=lambda: "Battery/State=%s, MCU %s" % (c.state("Battery/State"), c.mcu.values().get("battery_state")))
    if c.mcu.available():
        c.mcu.restore_battery()
    c.expect("sensor board readings reach the state file", TELEMETRY,
             lambda: c.state_number("Voltage/Camera") == 11983 and c.state_number("Current/LedOut") == 26, 25,
             detail=lambda: "Voltage/Camera=%s Current/LedOut=%s" % (c.state("Voltage/Camera"),
                                                                   c.state("Current/LedOut")))
    c.expect("processor temperature recorded", TELEMETRY, c.state_is("Temperature/Internal", "48.3"), 12)


def step_probe(c):
    mark = c.mcu_mark()
    calls = len(c.calls())
    if c.mcu.available():
        c.mcu.plug_probe(True)
    c.expect("state file Peribore/Detected = 1", DISPATCHER, c.state_is("Peribore/Detected", "1"), 6, needs=c.mcu)
    c.expect("lamp switched off: GPIO 21 high, LAMP:OFF, then LAMP:SET 0", DISPATCHER,
             lambda: c.has_call("HX4471_gpio_write.sh 21 1", calls)()
             and in_order(c.mcu.received(mark), ["LAMP:OFF", "LAMP:SET 0"]), 4, needs=c.mcu)
    c.expect("state file Camera/Lamp = 0", DISPATCHER, c.state_is("Camera/Lamp", "0"), 3, needs=c.mcu)
    answer = c.ask("PeriboreDetect?")
    c.expect("app \"PeriboreDetect?\" answers 1", APPLINK, answer_is(answer, "PBR 1\r"), 0, needs=c.app,
             detail=shown(answer))
    answer = c.ask("LampUp")
    c.pause(0.5)
    c.expect("app \"LampUp\" is acknowledged but ignored while the probe is plugged", DISPATCHER,
             lambda: answer == "LampUp\r" and c.state("Camera/Lamp") == "0"
             and not any(line.startswith("LAMP:SET") and line != "LAMP:SET 0" for line in c.mcu.received(mark)),
             0, needs=c.app, detail=shown(answer))
    c.expect("the app's connection held by its keep-alives", APPLINK,
             lambda: not c.files.log_has(r"TCP Connected Timed Out") and c.app.connections() == 1, 0,
             needs=c.app, detail=lambda: "connections %d" % c.app.connections())


def step_untethering(c):
    before = len(c.calls())
    c.unit.untether()
    c.expect("controller sees the end of tethering", APPLINK,
             c.log_has(r"Mobile Tethering state changed to\s+false"), 6)
    c.expect("stream stop script runs", APPLINK, c.has_call("HX4471_stream_stop.sh", before), 4,
             detail=c.last_calls)
    c.expect("splash image removed (killall pngview)", APPLINK, c.has_call("killall pngview", before), 4,
             detail=c.last_calls)
    c.expect("local PAL output started again (command log)", APPLINK, c.log_has(r"^PAL Output Started$"), 4)
    c.expect("local video flows again on 127.0.0.1:8083", APPLINK, lambda: c.unit.video.flowing(0.5), 8)


def step_shutdown(c):
    before = len(c.calls())
    if c.mcu.available():
        c.mcu.request_shutdown()
    c.expect("command log: \"Shutdown Event Triggered\" (critical)", DISPATCHER,
             c.log_has(r"^Shutdown Event Triggered$", level=2), 5, needs=c.mcu)
    c.expect("shutdown script runs", DISPATCHER,
             lambda: c.has_call("HX4471_shutdown.sh", before)() and c.files.stub_exists("shutdown"), 5,
             needs=c.mcu, detail=c.last_calls)
    c.expect("the controller keeps running until the power goes", CORE, c.unit.controller_running, 0)


def tour_steps():
    return [
        Step("start-up", step_start_up),
        Step("tethering", step_tethering),
        Step("app steps the lamp", step_lamp),
        Step("switching the sonde", step_sonde),
        Step("setting the coiler", step_coiler),
        Step("low battery warning", step_low_battery),
        Step("accessory probe plugged", step_probe),
        Step("untethering", step_untethering),
        Step("shutdown request", step_shutdown),
    ]


SCENARIOS = {
    "tour": tour_steps,
}
