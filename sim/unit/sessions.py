"""Recorded MCU sessions (sim/sessions/*.txt) replayed against the real controller.

A session file is a script of the MCU simulator (mcu_sim.py --script: send, expect, wait, control lines),
which the simulator replays on the unit's serial port and which fails when the controller does not send what
the recording expects. Lines starting "#>" are ignored by the simulator and hold the results the rig checks
once the replay is over:
    #> state KEY = VALUE        the state file holds VALUE under KEY
    #> log LEVEL MESSAGE        the command log has MESSAGE at LEVEL (info, warning, critical)
    #> call TEXT                a board script or tool ran with exactly this command line ("name args")
    #> file PATH = TEXT         the file PATH under the unit's root holds exactly TEXT
"""

import os

from . import observe, tour

LEVELS = {"info": observe.QT_INFO, "warning": observe.QT_WARNING, "critical": observe.QT_CRITICAL}
REPLAY_TIMEOUT = 40.0
RESULT_TIMEOUT = 3.0


class SessionError(Exception):
    pass


def expectations(path):
    """The "#>" lines of a session file as (kind, argument text, line number)."""
    found = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if line.startswith("#>"):
                kind, _, rest = line[2:].strip().partition(" ")
                if kind not in ("state", "log", "call", "file"):
                    raise SessionError("%s:%d: unknown result kind %r" % (path, number, kind))
                found.append((kind, rest, number))
    return found


def check_result(c, kind, rest):
    if kind == "state":
        key, _, value = rest.partition(" = ")
        c.expect("state file %s = %s" % (key, value), tour.DISPATCHER, c.state_is(key, value), RESULT_TIMEOUT,
                 needs=c.mcu, detail=lambda: "%s=%s" % (key, c.state(key)))
    elif kind == "log":
        level, _, message = rest.partition(" ")
        number = LEVELS[level]
        c.expect("command log: %s %r" % (level, message), tour.DISPATCHER,
                 lambda: any(line.level == number and line.message == message for line in c.files.command_log()),
                 RESULT_TIMEOUT, needs=c.mcu, detail=lambda: "last lines: %s" % c.files.command_log()[-4:])
    elif kind == "call":
        c.expect("ran: %s" % rest, tour.DISPATCHER, lambda: rest in c.calls(), RESULT_TIMEOUT, needs=c.mcu,
                 detail=c.last_calls)
    elif kind == "file":
        path, _, text = rest.partition(" = ")
        c.expect("%s holds %r" % (path, text), tour.MCU,
                 lambda: observe.read_text(c.unit.path(path)) == text, RESULT_TIMEOUT, needs=c.mcu,
                 detail=lambda: "holds %r" % observe.read_text(c.unit.path(path)))


def session_steps(path):
    results = expectations(path)

    def replay(c):
        c.expect("the controller sent everything the recording expects", tour.DISPATCHER,
                 lambda: c.mcu.exit_code() is not None, REPLAY_TIMEOUT, needs=c.mcu,
                 detail="replay still running")
        c.expect("every expect of the recording was met", tour.DISPATCHER, lambda: c.mcu.exit_code() == 0, 0, needs=c.mcu,
                 detail=lambda: c.unit.files.tail("log/mcu-sim.log", 6).replace("\n", "; "))

    def check(c):
        for kind, rest, _ in results:
            check_result(c, kind, rest)

    return [tour.Step("replay of " + os.path.basename(path), replay),
            tour.Step("results in the unit's files", check)]


def name_of(path):
    return "session " + os.path.splitext(os.path.basename(path))[0]
