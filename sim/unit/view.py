"""The live view of the simulated unit, refreshed every second: a panel redrawn in place on a terminal, one
plain line per refresh otherwise. Everything shown comes from what a user or a peer could see: the state
file, the command log, the stubs' calls, the simulators' records and the local video port."""

import re
import shutil
import sys

from . import observe, rig

TETHER_LINE = re.compile(r"Mobile Tethering state changed to\s+(true|false)")


def number(values, key, default=None):
    try:
        return float(values[key])
    except (KeyError, ValueError):
        return default


def signed16(value):
    value = int(value) & 0xFFFF
    return value - 0x10000 if value >= 0x8000 else value


def fmt(value, form="%d", unit="", missing="-"):
    if value is None:
        return missing
    return (form % value) + unit


class Snapshot:
    """One reading of everything the view shows."""

    def __init__(self, unit, mcu, app, tour, enter=None, web=None):
        self.enter = enter
        self.web = web
        files = unit.files
        state = files.state()
        config = files.config()
        self.uptime = unit.uptime()
        self.root = unit.root
        self.running = unit.controller_running()
        self.battery_mv = number(state, "Battery/Voltage")
        self.battery_state = number(state, "Battery/State")
        self.battery_ma = number(state, "Battery/Current")
        self.lamp = number(state, "Camera/Lamp")
        count = number(state, "Camera/Coiler")
        self.coiler_count = None if count is None else signed16(count)
        scale = number(config, "Coiler/EncoderScalar", 0.125)
        self.coiler_offset = number(state, "Camera/CoilerOffset", 0.0)
        self.coiler_m = None if self.coiler_count is None else self.coiler_offset + self.coiler_count * scale
        self.sonde = number(state, "Sonde/Enabled")
        self.sonde_freq = state.get("Sonde/Frequency")
        self.probe = number(state, "Peribore/Detected")
        self.cm3 = number(state, "Temperature/CM3")
        self.cpu = number(state, "Temperature/Internal")
        self.boost = number(state, "Temperature/Boost")
        self.led = number(state, "Temperature/LED")
        self.supplies = [(name, number(state, "Voltage/" + name)) for name in ("Inter", "Encoder", "Camera", "Sonde")]
        self.currents = [(name, number(state, "Current/" + name)) for name in ("LedOut", "Inter", "LedPeribore")]
        self.mcu_version = state.get("MCU/Version")
        self.software = state.get("Compute/SoftwareVersion")
        log = files.command_log()
        self.controller_tethered = None
        for line in log:
            match = TETHER_LINE.search(line.message)
            if match:
                self.controller_tethered = match.group(1) == "true"
        self.warnings = [line for line in log if line.level in (observe.QT_WARNING, observe.QT_CRITICAL)][-3:]
        self.tethered = unit.tethered
        self.app_status = app.status() if app.available() else "phone simulator not available"
        self.video_rate = unit.video.rate() if unit.video else 0
        self.video_on = unit.video.flowing() if unit.video else False
        self.stream = "off"
        for call in files.calls():
            if call.startswith("HX4471_stream_start.sh"):
                self.stream = "on to " + " ".join(call.split()[1:3])
            elif call.startswith("HX4471_stream_stop.sh"):
                self.stream = "off"
        self.mcu_last = mcu.last_exchanges(3) if mcu.available() else []
        self.mcu_status = mcu.status() if mcu.available() else "MCU simulator not available"
        self.app_last = app.last_exchanges(3) if app.available() else []
        self.tour = tour.progress() if tour else ""

    def panel(self, width):
        def line(label, text):
            return ("%-10s %s" % (label, text))[:width]

        minutes, seconds = divmod(int(self.uptime), 60)
        supplies = "  ".join("%s %s" % (name.lower(), fmt(value, "%d", " mV")) for name, value in self.supplies)
        currents = "  ".join("%s %s" % (name, fmt(value, "%d", " mA")) for name, value in self.currents)
        tether = "usb0 up, broadcast 192.168.42.255" if self.tethered else "usb0 down"
        if self.controller_tethered is not None:
            tether += "  (controller: %s)" % ("tethered" if self.controller_tethered else "untethered")
        lines = [
            ("HX4471 simulated unit  up %02d:%02d  controller %s  software %s  MCU firmware %s"
             % (minutes, seconds, "running" if self.running else "STOPPED", self.software or "-",
                self.mcu_version or "-"))[:width],
            line("Battery", "%s  state %s  current %s" % (fmt(self.battery_mv, "%d", " mV"),
                                                            fmt(self.battery_state), fmt(self.battery_ma, "%d", " mA"))),
            line("Lamp", "switched off (-1)" if self.lamp == -1 else fmt(self.lamp, "%d", " %")),
            line("Coiler", "%s  (count %s, offset %s m)" % (fmt(self.coiler_m, "%.3f", " m"), fmt(self.coiler_count),
                                                           fmt(self.coiler_offset, "%g"))),
            line("Sonde", "%s  frequency %s" % ({None: "-", 0.0: "off", 1.0: "on"}.get(self.sonde, self.sonde),
                                                self.sonde_freq or "512")),
            line("Probe", {None: "-", 0.0: "absent", 1.0: "plugged"}.get(self.probe, str(self.probe))),
            line("Temps", "CM3 %s  CPU %s  boost %s  LED %s" % (
                fmt(self.cm3, "%.2f", " C"), fmt(self.cpu, "%.1f", " C"),
                fmt(None if self.boost is None else self.boost / 100, "%.2f", " C"),
                fmt(None if self.led is None else self.led / 100, "%.2f", " C"))),
            line("Supplies", supplies),
            line("Currents", currents),
            line("Tethering", tether),
            line("App", self.app_status),
            line("Video", "local output %s  |  network stream %s" % (
                "on, %d RTP packets/s" % self.video_rate if self.video_on else "off", self.stream)),
            line("MCU", self.mcu_status),
        ]
        lines += [line("", text) for text in self.mcu_last]
        lines.append(line("Last app", ""))
        lines += [line("", text) for text in self.app_last]
        lines.append(line("Warnings", "" if self.warnings else "none"))
        lines += [line("", "%s %s" % (w.stamp, w.message.replace("\n", " "))) for w in self.warnings]
        if self.tour:
            lines.append(line("Tour", ""))
            lines += [line("", text) for text in self.tour.splitlines()]
        lines.append(line("Root", self.root))
        if self.web:
            lines.append(line("Web page", self.web))
        if self.enter:
            lines.append(line("Enter", "%s  (a command in the unit's network; local video relayed to udp %d)"
                              % (self.enter, rig.VIDEO_RELAY_PORT)))
        return lines

    def plain(self):
        return ("[%4ds] battery %s st %s | lamp %s | coiler %s | sonde %s | probe %s | cm3 %s cpu %s | usb0 %s | "
                "app %s | video %s, stream %s | warnings %d" % (
                    self.uptime, fmt(self.battery_mv, "%d", "mV"), fmt(self.battery_state), fmt(self.lamp),
                    fmt(self.coiler_m, "%.2f", "m"), fmt(self.sonde), fmt(self.probe), fmt(self.cm3, "%.1f", "C"),
                    fmt(self.cpu, "%.1f", "C"), "up" if self.tethered else "down", self.app_status,
                    "%d pkt/s" % self.video_rate if self.video_on else "off", self.stream, len(self.warnings)))


class LiveView:
    def __init__(self, unit, mcu, app, tour, plain=None, out=sys.stdout, enter=None):
        self.enter = enter
        self.web = None  # where a browser on this machine opens the unit's page, once it runs
        self.unit = unit
        self.mcu = mcu
        self.app = app
        self.tour = tour
        self.out = out
        self.terminal = out.isatty() if plain is None else not plain

    def refresh(self):
        try:
            snapshot = Snapshot(self.unit, self.mcu, self.app, self.tour, self.enter() if self.enter else None,
                                self.web)
        except Exception as error:  # a half-written record must not end the run
            self.out.write("view: %s\n" % error)
            return
        if self.terminal:
            width = shutil.get_terminal_size((120, 40)).columns
            self.out.write("\x1b[H\x1b[2J" + "\n".join(snapshot.panel(width)) + "\n")
        else:
            self.out.write(snapshot.plain() + "\n")
        self.out.flush()

    def note(self, text):
        """A line of its own (a tour step's result); on a terminal it shows in the panel instead."""
        if not self.terminal:
            self.out.write(text + "\n")
            self.out.flush()
