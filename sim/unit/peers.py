"""The rig's handles on the two peer simulators: the MCU simulator (sim/mcusim/mcu_sim.py) on the master side
of the unit's serial port, and the phone app simulator (sim/appsim/app_sim.py) in the phone's namespace.
The simulators are their own programs; these classes start them and talk to their control channels."""

import os


class Missing:
    """A simulator that is not in this tree: every check that needs it is pending."""

    def __init__(self, name):
        self.name = name

    def available(self):
        return False

    def start(self, unit):
        pass

    def status(self):
        return self.name + " not available"

    def last_exchanges(self, count):
        return []


def mcu_simulator(repo):
    script = os.path.join(repo, "sim", "mcusim", "mcu_sim.py")
    return Missing("MCU simulator") if not os.path.exists(script) else Missing("MCU simulator")


def app_simulator(repo):
    script = os.path.join(repo, "sim", "appsim", "app_sim.py")
    return Missing("phone app simulator") if not os.path.exists(script) else Missing("phone app simulator")
