#!/usr/bin/env python3
"""Runs the real hx4471-sandboxed against a simulated unit, shows the unit live and drives a scenario.

    launch.py [--build DIR] [--duration SECONDS] [--scenario NAME | --session FILE] [--plain]
              [--exit-when-done] [--keep] [--view | --record FILE.h264] [--web-port PORT]

The launcher first enters namespaces of its own (network, PID and mount; a user namespace too when it is not
run as root), so that everything it starts sees only loopback and the phone network made here, and so that
every process it started ends with it. Exit status: 0 when no check failed, 1 when one did, 2 when the
simulated unit could not be set up."""

import argparse
import os
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from . import endurance, namespaces, peers, rig, sessions, tour, view, webrelay

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

INSIDE = "HX4471_SIM_INSIDE"
HOST_PID_FILE = "HX4471_SIM_HOST_PID_FILE"
HOST_USER_NS = "HX4471_SIM_USER_NS"
# The socket file that joins this machine's loopback to the unit's web service, and the address to open.
WEB_SOCKET = "HX4471_SIM_WEB_SOCKET"
WEB_URL = "HX4471_SIM_WEB_URL"
DEFAULT_WEB_PORT = 8471
# The tour of the unit's life, the soak and the fault suite.
SCENARIOS = dict(tour.SCENARIOS, **endurance.SCENARIOS)
RTP_CAPS = "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96"


def parse(argv):
    parser = argparse.ArgumentParser(prog="scripts/sim", description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(REPO, "build"), help="build folder (default: build)")
    parser.add_argument("--duration", type=float, default=0, help="end the run after SECONDS (0: at Ctrl-C)")
    parser.add_argument("--scenario", default="tour", choices=sorted(SCENARIOS) + ["none"],
                        help="what to drive (default: tour); none only shows the unit")
    parser.add_argument("--plain", action="store_true", help="plain lines even on a terminal")
    parser.add_argument("--exit-when-done", action="store_true", help="end the run when the scenario is done")
    parser.add_argument("--keep", action="store_true", help="keep the unit's temporary root afterwards")
    parser.add_argument("--session", metavar="FILE", help="replay a recorded MCU session (sim/sessions/*.txt) "
                        "and check its results, in place of the scenario")
    watch = parser.add_mutually_exclusive_group()
    watch.add_argument("--view", action="store_true", help="show the local video in a window (needs a display)")
    watch.add_argument("--record", metavar="FILE", help="record the local video as a raw H.264 file")
    parser.add_argument("--web-port", type=int, default=DEFAULT_WEB_PORT, metavar="PORT",
                        help="this machine's loopback port forwarded to the unit's web page (default %d; "
                        "0 or a taken port: a free one)" % DEFAULT_WEB_PORT)
    return parser.parse_args(argv)


def enter_namespaces(argv, web_port):
    """Re-runs this launcher inside new namespaces, unless it already is there."""
    if namespaces.inside(INSIDE):
        return
    if shutil.which("unshare") is None:
        sys.exit("scripts/sim: unshare (util-linux) is missing; run scripts/deps.sh")
    probe = subprocess.run(["unshare"] + namespaces.network_flags() + ["true"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        reason = probe.stderr.strip()
        if os.geteuid() == 0:
            sys.exit("scripts/sim: cannot make a network namespace (%s)." % reason)
        sys.exit("scripts/sim: this system does not let a normal user make user and network namespaces "
                 "(unshare -rn: %s).\n  Allow them (Debian: sysctl kernel.unprivileged_userns_clone=1; elsewhere "
                 "check user.max_user_namespaces and kernel.apparmor_restrict_unprivileged_userns),\n  or run "
                 "scripts/sim as root. The simulated unit never runs on this machine's own network." % reason)
    env = dict(os.environ)
    env[INSIDE] = "1"
    env[HOST_USER_NS] = "1" if os.geteuid() != 0 else "0"
    command = namespaces.rerun_command(namespaces.network_flags(), argv)
    # The launcher inside learns its own process id as this machine sees it, for the nsenter line it shows.
    pid_file = tempfile.NamedTemporaryFile(prefix="hx4471-sim-pid-", delete=False)
    pid_file.close()
    env[HOST_PID_FILE] = pid_file.name
    # The unit's web page, reached from this machine's loopback through a socket file (see webrelay.py).
    web_folder = tempfile.mkdtemp(prefix="hx4471-sim-web-")
    env[WEB_SOCKET] = os.path.join(web_folder, "web.sock")
    web_forward, port = webrelay.forward_from_host(web_port, env[WEB_SOCKET])
    env[WEB_URL] = "http://127.0.0.1:%d/" % port
    child = subprocess.Popen(command, env=env)

    deadline = time.monotonic() + 5
    while not namespaces.inner_pids(child.pid) and child.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    with open(pid_file.name, "w") as f:
        f.write(" ".join(str(pid) for pid in namespaces.inner_pids(child.pid)))

    namespaces.forward_signals(child.pid, (signal.SIGINT, signal.SIGTERM, signal.SIGHUP))
    code = child.wait()
    web_forward.close()
    shutil.rmtree(web_folder, ignore_errors=True)
    os.unlink(pid_file.name)
    sys.exit(namespaces.exit_status(code))


def enter_command():
    """How to run a command in the unit's network from another terminal of this machine."""
    try:
        with open(os.environ.get(HOST_PID_FILE, "")) as f:
            pid = f.read().strip()
    except OSError:
        return None
    if not pid:
        return None
    # The unit's PID and mount namespaces too: the controller's instance lock names its process id as the
    # unit sees it, and hx4471-status looks for it in the unit's /proc. --wd keeps this folder, so that a
    # command given as build/bin/... is found.
    where = "-p -m --wd=%s" % shlex.quote(os.getcwd())
    if os.environ.get(HOST_USER_NS) == "1":
        return "nsenter -t %s -U -n %s --preserve-credentials COMMAND" % (pid, where)
    return "nsenter -t %s -n %s COMMAND" % (pid, where)


def start_watcher(unit, args):
    """A GStreamer receiver of the local video, fed by the rig's relay of 127.0.0.1:8083."""
    source = ["udpsrc", "port=%d" % rig.VIDEO_RELAY_PORT, "caps=" + RTP_CAPS, "!", "rtph264depay", "!"]
    if args.view:
        command = ["gst-launch-1.0", "-q"] + source + ["decodebin", "!", "videoconvert", "!", "autovideosink",
                                                       "sync=false"]
    else:
        # The H.264 stream as it is (Annex B byte stream): no muxer or parser plugin needed to write it.
        command = ["gst-launch-1.0", "-q"] + source + ["video/x-h264,stream-format=byte-stream", "!", "filesink",
                                                       "location=" + os.path.abspath(args.record)]
    env = dict(os.environ)
    return unit.spawn("video-watcher", command, env=env)


class Drift:
    """Slow changes of what the board reports: the boost converter and the LED warm up every 20 s and, once
    no scenario needs exact values, the MCU simulator's battery runs down as it does by itself."""

    def __init__(self, unit, mcu, scenario):
        self.unit = unit
        self.mcu = mcu
        self.scenario = scenario
        self.next_warming = time.monotonic() + 20
        self.warming = 0
        self.battery_held = mcu.available() and mcu.battery_held()

    def tick(self):
        now = time.monotonic()
        if now >= self.next_warming and self.warming < 10:
            self.next_warming += 20
            self.warming += 1
            self.unit.set_adc("0x12", rig.SENSOR_BOARD["0x12"] - self.warming)
            self.unit.set_adc("0x15", rig.SENSOR_BOARD["0x15"] - self.warming)
        if self.battery_held and self.scenario.finished.is_set() and self.mcu.running():
            self.battery_held = False
            self.mcu.release_battery()


def main(argv):
    args = parse(argv)
    # ip, nsenter and unshare live in the system folders, which a normal user's PATH may lack.
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    enter_namespaces(argv, args.web_port)

    stop = threading.Event()

    def terminate(number, frame):
        # The first signal ends the run; repeats (the terminal's and the forwarded one) must not cut the
        # clean-up short.
        for other in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(other, signal.SIG_IGN)
        raise KeyboardInterrupt()

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, terminate)

    unit = rig.Unit(REPO, os.path.abspath(args.build), keep_root=args.keep)
    mcu = peers.mcu_simulator(REPO)
    app = peers.app_simulator(REPO)
    scenario = None
    live = None
    code = 0
    web_relay = None
    try:
        unit.make_root()
        if not args.session:
            unit.seed_status_log()
        unit.make_network()
        unit.start_video_probe()
        if args.view or args.record:
            start_watcher(unit, args)
        if args.session:
            # A recorded session needs the MCU side only: no phone, no tethering.
            app = peers.Missing("phone app simulator")
            if mcu.available():
                mcu.start(unit, replay=os.path.abspath(args.session))
            name, steps = sessions.name_of(args.session), sessions.session_steps(args.session)
        else:
            mcu.start(unit)
            app.start(unit)
            name = args.scenario
            steps = SCENARIOS[args.scenario]() if args.scenario != "none" else None
            if steps is not None and mcu.available():
                # The tour checks readings exactly: its battery stays where it sets it until the tour is done.
                mcu.hold_battery()
        unit.start_controller()
        web = unit.start_web()
        if web is not None and os.environ.get(WEB_SOCKET):
            web_relay = webrelay.relay_into_unit(os.environ[WEB_SOCKET], rig.WEB_PORT)
        if steps is not None:
            context = tour.Context(unit, mcu, app, stop)
            scenario = tour.Scenario(name, steps, context, note=lambda text: live.note(text))
        live = view.LiveView(unit, mcu, app, scenario, plain=True if args.plain else None, enter=enter_command)
        live.note("simulated unit in %s; controller %s" % (unit.root, unit.binary()))
        if enter_command():
            live.note("to run a command in the unit's network: %s" % enter_command())
        if web_relay is not None:
            live.web = "%s  (open it in a browser on this machine)" % os.environ[WEB_URL]
            live.note("web page: open %s in a browser on this machine (the unit's port %d)"
                      % (os.environ[WEB_URL], rig.WEB_PORT))
        else:
            live.note("web page: not running (%s is not built)" % unit.web_binary())
        if scenario:
            scenario.start()
        drift = Drift(unit, mcu, scenario)
        deadline = time.monotonic() + args.duration if args.duration > 0 else None
        next_refresh = time.monotonic()
        while True:
            now = time.monotonic()
            if deadline is not None and now >= deadline:
                break
            if args.exit_when_done and scenario and scenario.finished.is_set():
                break
            if now >= next_refresh:
                live.refresh()
                try:
                    drift.tick()
                except (peers.PeerError, OSError) as error:
                    live.note("drift: %s" % error)
                next_refresh += 1.0
            time.sleep(min(0.1, max(0.0, next_refresh - time.monotonic())))
    except KeyboardInterrupt:
        pass
    except (rig.RigError, peers.PeerError, OSError) as error:
        print("scripts/sim: %s" % error, file=sys.stderr)
        code = 2
    finally:
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(number, signal.SIG_IGN)
        stop.set()
        died = unit.controller is not None and unit.controller.poll() is not None
        if scenario:
            scenario.join(3.0)
        if live:
            live.refresh()
        if web_relay is not None:
            web_relay.close()
        unit.stop()
    if died:
        print("the controller ended by itself with status %s; the end of its standard error:"
              % unit.controller.returncode)
        print(unit.files.tail("controller.err"))
    if scenario:
        for line in scenario.report():
            print(line)
        if scenario.failed():
            code = max(code, 1)
    keep = args.keep or code != 0
    if keep:
        print("the unit's files are kept in %s" % unit.root)
    else:
        unit.remove_root()
    if scenario:
        print(scenario.summary())
    sys.stdout.flush()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
