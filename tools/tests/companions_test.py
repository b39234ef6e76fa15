#!/usr/bin/env python3
"""hx4471-status, hx4471-check and hx4471-collect on prepared roots: a unit's files written here, and stub
tools first on PATH standing for the board's (i2cget, gst-inspect-1.0, gpioset, gpioget).

    companions_test.py BUILD_DIR [unittest arguments, e.g. StatusTest]"""

import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

BUILD = None
BIN_DIR = "home/pi/HX4471/bin"


class Root:
    """A temporary folder standing for the unit's /."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="hx4471-companions-")
        self.stubs = self.path + "-stubs"  # beside the root, not in it
        os.makedirs(self.stubs)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
        shutil.rmtree(self.stubs, ignore_errors=True)

    def at(self, unit_path):
        return os.path.join(self.path, unit_path.lstrip("/"))

    def write(self, unit_path, text, mode=None):
        path = self.at(unit_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb" if isinstance(text, bytes) else "w") as f:
            f.write(text)
        if mode is not None:
            os.chmod(path, mode)
        return path

    def device(self, unit_path):
        """A character device at the unit path: a link to /dev/null, which is one."""
        path = self.at(unit_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        os.symlink("/dev/null", path)

    def remove_file(self, unit_path):
        os.unlink(self.at(unit_path))

    def stub(self, name, body):
        path = os.path.join(self.stubs, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)

    def run(self, command, *arguments, env=None):
        # This machine's loopback is no unit's: hx4471-status asks a web page only where a test says.
        if command in ("hx4471-status", "hx4471-check") and not any(a.startswith("--web-port") for a in arguments):
            arguments = ("--web-port", "0") + arguments
        environment = dict(os.environ)
        environment["PATH"] = self.stubs + ":" + environment.get("PATH", "/usr/bin:/bin")
        environment.update(env or {})
        return subprocess.run([os.path.join(BUILD, "bin", command), "--root", self.path] + list(arguments),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment,
                              timeout=60)


def log_line(stamp, level, message):
    return "%s,%d,%s\n" % (stamp, level, message)


class Page(http.server.BaseHTTPRequestHandler):
    """The web page's state request, as the unit's service answers it."""

    def do_GET(self):
        self.send_response(200 if self.path == "/api/state" else 404)
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *arguments):
        pass


def start_page():
    server = http.server.HTTPServer(("127.0.0.1", 0), Page)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    return server, thread


class StatusTest(unittest.TestCase):
    def setUp(self):
        self.root = Root()

    def tearDown(self):
        self.root.remove()

    def status(self, *arguments):
        result = self.root.run("hx4471-status", "--json", *arguments)
        return result.returncode, json.loads(result.stdout)

    def test_values_come_from_the_state_and_configuration_files(self):
        self.root.write(BIN_DIR + "/velmorConfig.ini", "[Coiler]\nEncoderScalar=0.25\n")
        # (state-file lines, the report's section, what it must hold)
        cases = [
            ("[Battery]\nVoltage=5400\nCurrent=120\nState=7\n", "battery",
             {"voltage_mv": 5400, "current_ma": 120, "state": 7, "band": "low"}),
            ("[Battery]\nVoltage=8700\n", "battery", {"voltage_mv": 8700, "current_ma": None, "state": None,
                                                      "band": "high"}),
            ("[Camera]\nLamp=-1\n", "lamp", {"level_percent": -1, "on": False}),
            ("[Camera]\nLamp=45\n", "lamp", {"level_percent": 45, "on": True}),
            # A signed count below the zero point, with the offset the app set and the configured scale.
            ("[Camera]\nCoiler=-8\nCoilerOffset=2.5\n", "coiler",
             {"distance_m": 0.5, "count": -8, "offset_m": 2.5, "metres_per_count": 0.25}),
            ("[Camera]\nCoiler=0\n", "coiler", {"distance_m": 0, "count": 0, "offset_m": 0,
                                                "metres_per_count": 0.25}),
            ("[Sonde]\nEnabled=1\nFrequency=33\n", "sonde", {"on": True, "frequency": "33"}),
            ("[Sonde]\nEnabled=0\n", "sonde", {"on": False, "frequency": "512"}),
            ("[Peribore]\nDetected=1\n", "probe", {"present": True}),
            ("[Battery]\nVoltage=7400\n", "probe", {"present": False}),
            # -9999 is the sensor board's "no reading"; the firmware's text may be empty.
            ("[Temperature]\nCM3=-1.5\nInternal=\nBoost=-9999\nLED=3512\n", "temperatures_c",
             {"cm3": -1.5, "processor": None, "boost": None, "led": 35.12}),
        ]
        for content, section, expected in cases:
            with self.subTest(content=content):
                self.root.write(BIN_DIR + "/HX4471.ini", content)
                code, report = self.status("--warnings", "0")
                self.assertEqual(code, 3)  # no controller runs on this root
                self.assertEqual(report[section], expected)

    def test_the_command_log_since_the_last_start_gives_tethering_and_video(self):
        self.root.write(BIN_DIR + "/HX4471.ini", "[Compute]\nSoftwareVersion=V1.2.12\n")
        earlier = (log_line("17-12-2026 09:00:00", 4, "Starting  HX4471 - v 1 . 2 . 12")
                   + log_line("17-12-2026 09:00:10", 4, "Mobile Tethering state changed to  true")
                   + log_line("17-12-2026 09:00:10", 4, 'Starting video stream with IP  "10.0.0.255"  and port  "8001"')
                   + log_line("17-12-2026 09:00:10", 4, "PAL Output Stopped")
                   + log_line("17-12-2026 09:01:00", 1, "TCP Connected Timed Out"))
        self.root.write(BIN_DIR + "/commands_log.log", earlier)
        code, report = self.status()
        self.assertEqual(report["tethering"]["tethered"], True)
        self.assertEqual(report["video"], {"local_output": "off", "network_stream": True,
                                           "stream_address": "10.0.0.255", "stream_port": "8001"})

        # A restart: the controller starts untethered with its local output on, whatever the last run did.
        restarted = earlier + log_line("18-12-2026 08:00:00", 4, "Starting  HX4471 - v 1 . 2 . 12")
        self.root.write(BIN_DIR + "/commands_log.log", restarted)
        code, report = self.status()
        self.assertEqual(report["controller"]["last_start"], "18-12-2026 08:00:00")
        self.assertEqual(report["tethering"]["tethered"], False)
        self.assertEqual(report["video"]["local_output"], "on")
        self.assertEqual(report["video"]["network_stream"], False)

        # Tethered again and untethered: the stream is over and the local output back.
        later = restarted + (
            log_line("18-12-2026 08:00:05", 4, "Mobile Tethering state changed to  true")
            + log_line("18-12-2026 08:00:05", 4, 'Starting video stream with IP  "192.168.42.255"  and port  "49152"')
            + log_line("18-12-2026 08:00:05", 4, "PAL Output Stopped")
            + log_line("18-12-2026 08:10:00", 4, "Mobile Tethering state changed to  false")
            + log_line("18-12-2026 08:10:00", 4, "Stopping video stream")
            + log_line("18-12-2026 08:10:00", 4, "PAL Output Started")
            + log_line("18-12-2026 08:11:00", 2, "Error Creating MCU Log File\n")
            + log_line("18-12-2026 08:12:00", 1, "Battery Voltage Under Threshold ( 5321 )"))
        self.root.write(BIN_DIR + "/commands_log.log", later)
        code, report = self.status("--warnings", "2")
        self.assertEqual(report["tethering"]["tethered"], False)
        self.assertEqual(report["video"]["local_output"], "on")
        self.assertEqual(report["video"]["network_stream"], False)
        # The newest two warnings, oldest first; a message with its own line end stays one entry.
        self.assertEqual(report["warnings"], [
            {"time": "18-12-2026 08:11:00", "level": "critical", "message": "Error Creating MCU Log File\n"},
            {"time": "18-12-2026 08:12:00", "level": "warning", "message": "Battery Voltage Under Threshold ( 5321 )"},
        ])
        text = self.root.run("hx4471-status", "--warnings", "2").stdout
        self.assertIn("  18-12-2026 08:11:00  critical  Error Creating MCU Log File\n", text)

    def test_the_phone_and_the_app_connection_come_from_the_kernel_tables(self):
        self.root.write(BIN_DIR + "/HX4471.ini", "[Compute]\nSoftwareVersion=V1.2.12\n")
        header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        route = header + "usb0\t002AA8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" \
            + "usb0\t00000000\t012AA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
        self.root.write("/proc/net/route", route)
        code, report = self.status()
        self.assertEqual(report["tethering"]["phone"], "192.168.42.1")
        self.assertEqual(report["app"]["connected"], None)  # no TCP table: nobody can tell

        tcp = ("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               # a connection to the phone's port 8082 that is closing, and one to another port
               "   0: 642AA8C0:B3A2 012AA8C0:1F92 08 00000000:00000000 00:00000000 00000000  1000        0 1\n"
               "   1: 642AA8C0:B3A4 012AA8C0:1F93 01 00000000:00000000 00:00000000 00000000  1000        0 2\n")
        self.root.write("/proc/net/tcp", tcp)
        code, report = self.status()
        self.assertEqual(report["app"], {"connected": False, "peer": None})
        self.root.write("/proc/net/tcp", tcp + "   2: 642AA8C0:B3A6 012AA8C0:1F92 01 00000000:00000000 00:00000000"
                        " 00000000  1000        0 3\n")
        code, report = self.status()
        self.assertEqual(report["app"], {"connected": True, "peer": "192.168.42.1:8082"})

    def test_the_mcu_link_is_alive_only_while_the_state_file_is_rewritten_steadily(self):
        path = self.root.write(BIN_DIR + "/HX4471.ini", "[Camera]\nCoiler=1\n")

        def rewrite():
            temporary = path + ".new"
            with open(temporary, "w") as f:
                f.write("[Camera]\nCoiler=%d\n" % time.monotonic_ns())
            os.replace(temporary, path)

        # A live link: the cable counter alone is stored every 300 ms.
        stop = threading.Event()

        def steady():
            while not stop.wait(0.3):
                rewrite()

        writer = threading.Thread(target=steady)
        writer.start()
        try:
            code, report = self.status()
        finally:
            stop.set()
            writer.join()
        self.assertTrue(report["mcu_link"]["alive"], report["mcu_link"])

        # Without the MCU only the board's own timers store: the processor temperature, then the sensor
        # board's nine values, on a slow unit spread over more than half a second; then the temperature
        # again 10 s later.
        def burst():
            time.sleep(0.3)
            for _ in range(10):
                rewrite()
                time.sleep(0.07)

        writer = threading.Thread(target=burst)
        writer.start()
        code, report = self.status()
        writer.join()
        self.assertFalse(report["mcu_link"]["alive"], report["mcu_link"])
        self.assertLess(report["mcu_link"]["state_file_age_s"], 2)

        # Nothing stored for two hours: not even the controller's own timers ran.
        old = time.time() - 7200
        os.utime(path, (old, old))
        text = self.root.run("hx4471-status").stdout
        self.assertIn("SILENT (state file last written 2.0 h ago: the controller itself stores a temperature every "
                      "10 s, is it running?)", text)

    def test_a_running_controller_is_told_by_its_instance_lock(self):
        self.root.write(BIN_DIR + "/HX4471.ini", "[Compute]\nSoftwareVersion=V1.2.12\n")
        lock = BIN_DIR + "/HX4471_controller.lock"
        # A stand-in process under a controller's name holds the lock.
        stand_in = os.path.join(self.root.stubs, "hx4471-sandboxed")
        shutil.copy("/bin/sleep", stand_in)
        holder = subprocess.Popen([stand_in, "60"])
        try:
            # (the lock file's content or None for none, what status says, its exit status)
            cases = [
                (None, {"running": False, "pid": None}, "Controller  not running,", 3),
                ("%d\n" % holder.pid, {"running": True, "pid": holder.pid},
                 "Controller  running (pid %d)," % holder.pid, 0),
                # A pid of something else: another PID namespace's, or reused after a crash.
                ("%d\n" % os.getpid(), {"running": None, "pid": os.getpid()},
                 "Controller  lock names pid %d, not seen here," % os.getpid(), 0),
            ]
            for content, expected, line, exit_status in cases:
                with self.subTest(content=content):
                    if content is None:
                        if os.path.exists(self.root.at(lock)):
                            self.root.remove_file(lock)
                    else:
                        self.root.write(lock, content)
                    code, report = self.status()
                    self.assertEqual(code, exit_status)
                    self.assertEqual({k: report["controller"][k] for k in ("running", "pid")}, expected)
                    text = self.root.run("hx4471-status").stdout
                    self.assertIn(line, text)
                    # A stopped controller's values are its last, and said to be; a running one's with a
                    # silent MCU link (nothing rewrites the state file here) only the MCU's.
                    self.assertEqual(report["stale"]["all"], content is None)
                    self.assertTrue(report["stale"]["mcu_values"])
                    self.assertRegex(text, r"\nBattery .*\[stale\]\n")
                    self.assertEqual("[stale]" in [l for l in text.splitlines() if l.startswith("Supplies")][0],
                                     content is None)
        finally:
            holder.kill()
            holder.wait()

    def test_the_web_page_is_asked_where_it_answers(self):
        self.root.write(BIN_DIR + "/HX4471.ini", "[Battery]\nVoltage=7400\n")
        server, thread = start_page()
        try:
            port = server.server_address[1]
            code, report = self.status("--web-port", str(port))
            self.assertEqual(report["web"]["answering"], True)
            self.assertIn("Web page    answering", self.root.run("hx4471-status", "--web-port", str(port)).stdout)
        finally:
            server.shutdown()
            server.server_close()
            thread.join()
        # Nobody on the port any more.
        code, report = self.status("--web-port", str(port))
        self.assertEqual(report["web"]["answering"], False)
        self.assertIn("Web page    NOT answering", self.root.run("hx4471-status", "--web-port", str(port)).stdout)
        self.assertIsNone(self.status()[1]["web"]["answering"])  # --web-port 0: not asked

    def test_a_unit_without_state_file_and_wrong_use(self):
        code, report = self.status()
        self.assertEqual(code, 1)
        self.assertFalse(report["state_file_present"])
        self.assertEqual(report["battery"]["voltage_mv"], None)
        text = self.root.run("hx4471-status").stdout
        self.assertIn("no state file at %s/%s/HX4471.ini" % (self.root.path, BIN_DIR), text)
        self.assertEqual(subprocess.run([os.path.join(BUILD, "bin", "hx4471-status"), "--root",
                                         self.root.at("missing")], stderr=subprocess.DEVNULL).returncode, 2)
        self.assertEqual(self.root.run("hx4471-status", "--warnings", "x").returncode, 2)
        help_text = self.root.run("hx4471-status", "--help").stdout
        self.assertIn("--root", help_text)
        self.assertIn("--json", help_text)


# Stub tools for the check. Each reads what it should answer from the stubs folder, as the test sets it.
GST_INSPECT = 'grep -qx "$1" "$(dirname "$0")/gst-elements"'
I2CGET = '[ "$*" = "$(cat "$(dirname "$0")/i2c-answers")" ] && echo 0x70'
GPIOSET = '[ "$1" = --version ] && echo "gpioset (libgpiod) v$(cat "$(dirname "$0")/gpiod-version")"; exit 0'
ELEMENTS = ["omxh264enc", "omxh264dec", "v4l2src", "rtph264pay", "rtph264depay", "udpsink", "udpsrc",
            "rtpjitterbuffer", "videoconvert", "videoscale", "h264parse", "fbdevsink"]


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.root = Root()
        r = self.root
        for device in ("/dev/serial0", "/dev/i2c-1", "/dev/gpiochip0", "/dev/video0"):
            r.device(device)
        r.write("/boot/config.txt", "# the unit\nenable_uart=1\ndtparam=i2c_arm=on\n[pi4]\nenable_uart=0\n")
        r.write("/boot/cmdline.txt", "console=tty1 root=PARTUUID=6c586e13-02 rootfstype=ext4 rootwait\n")
        r.write("/etc/modules", "i2c-dev\n")
        r.write("/opt/vc/bin/vcgencmd", "#!/bin/sh\necho \"temp=48.3'C\"\n", 0o755)
        r.write("/var/www/html/commands.txt", "")
        r.write(BIN_DIR + "/velmorConfig.ini", "[Coiler]\nEncoderScalar=0.125\nModel=x40\n[Lamp]\nMaxCurrent=15\n")
        r.write(BIN_DIR + "/splashStream.png", b"\x89PNG\r\n\x1a\n" + bytes(16))
        r.write(BIN_DIR + "/HX4471_bb_read.sh", "#!/bin/sh\ni2c_bus=1\ni2c_address=0x48\n", 0o755)
        r.stub("gst-inspect-1.0", GST_INSPECT)
        r.stub("i2cget", I2CGET)
        r.stub("gpioset", GPIOSET)
        r.stub("gpioget", "exit 0")
        self.stub_state("gst-elements", "\n".join(ELEMENTS) + "\n")
        self.stub_state("i2c-answers", "-y 1 0x48 0x12 b")
        self.stub_state("gpiod-version", "1.6.2")

    def tearDown(self):
        self.root.remove()

    def stub_state(self, name, text):
        with open(os.path.join(self.root.stubs, name), "w") as f:
            f.write(text)

    def check(self):
        result = self.root.run("hx4471-check")
        verdicts = [line for line in result.stdout.splitlines() if line[:4] in ("ok  ", "warn", "FAIL")]
        return result, verdicts

    def test_a_board_with_everything_passes(self):
        result, verdicts = self.check()
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertTrue(verdicts)
        self.assertEqual([v for v in verdicts if not v.startswith("ok")], [], result.stdout)
        self.assertIn("sensor board answers at 0x48 on bus 1 (register 0x12 = 0x70)", result.stdout)

    def test_each_missing_or_wrong_thing_has_its_verdict_and_fix(self):
        def without(*names):
            return lambda r: self.stub_state("gst-elements", "\n".join(e for e in ELEMENTS if e not in names))

        # (what to break, the verdict line's start, a text of its fix, the exit status)
        cases = [
            (lambda r: r.remove_file("/dev/serial0"), "FAIL  serial port /dev/serial0 missing", "enable_uart=1", 1),
            (lambda r: r.write("/boot/cmdline.txt", "console=serial0,115200 console=tty1 rootwait\n"),
             "FAIL  login console on the MCU's serial line: console=serial0,115200", "remove console=serial0,115200",
             1),
            (lambda r: r.device("/etc/systemd/system/getty.target.wants/serial-getty@ttyS0.service"),
             "FAIL  a login prompt runs on the MCU's serial line: serial-getty@ttyS0.service",
             "systemctl disable --now serial-getty@ttyS0.service", 1),
            (lambda r: r.write("/boot/config.txt", "enable_uart=0\ndtparam=i2c_arm=on\n"),
             "FAIL  enable_uart=0 in /boot/config.txt", "set enable_uart=1", 1),
            (lambda r: r.write("/boot/config.txt", "dtparam=i2c_arm=on\n"), "warn  enable_uart not set",
             "add the line enable_uart=1", 0),
            (lambda r: r.write("/boot/config.txt", "enable_uart=1\n"), "warn  dtparam=i2c_arm=on not found",
             "add the line dtparam=i2c_arm=on", 0),
            (lambda r: r.write("/etc/default/hx4471", "HX4471_I2C_BUS=3\n"), "FAIL  I2C bus 3 missing",
             "i2c_arm=on", 1),
            (lambda r: r.write("/etc/default/hx4471", 'HX4471_I2C_ADDRESS="0x49"\n'),
             "FAIL  sensor board does not answer at 0x49 on bus 1", "i2cdetect -y 1", 1),
            # A value the board scripts would not take: they keep their default, and so does the check.
            (lambda r: r.write("/etc/default/hx4471", "HX4471_I2C_ADDRESS=0x99\n"),
             "warn  HX4471_I2C_ADDRESS=0x99 in /etc/default/hx4471 is no I2C address (0x03 to 0x77): the board "
             "scripts use 0x48", "HX4471_I2C_ADDRESS", 0),
            (lambda r: r.write("/etc/default/hx4471", "HX4471_CAMERA_DEVICE='/dev/video0 ! fakesink'\n"),
             "warn  HX4471_CAMERA_DEVICE=/dev/video0 ! fakesink in /etc/default/hx4471 is no device path",
             "HX4471_CAMERA_DEVICE", 0),
            (lambda r: r.write("/etc/modules", "# nothing\n"), "warn  i2c-dev is not loaded at boot", "i2c-dev", 0),
            (without("omxh264enc"), "FAIL  OpenMAX H.264 encoder omxh264enc missing", "gstreamer1.0-omx-rpi", 1),
            (without("fbdevsink", "h264parse"), "FAIL  GStreamer elements missing: h264parse fbdevsink",
             "apt install gstreamer1.0-plugins-bad", 1),
            (lambda r: (r.remove_file("/opt/vc/bin/vcgencmd"),
                        r.write("/usr/bin/vcgencmd", "#!/bin/sh\necho \"temp=40.0'C\"\n", 0o755)),
             "FAIL  firmware tool only at /usr/bin/vcgencmd", "ln -s /usr/bin/vcgencmd /opt/vc/bin/vcgencmd", 1),
            (lambda r: self.stub_state("gpiod-version", "2.1"), "warn  libgpiod tools 2.1", "gpiod 1.6", 0),
            (lambda r: r.remove_file("/dev/video0"), "FAIL  camera /dev/video0 missing", "v4l2-ctl", 1),
            (lambda r: r.write("/etc/default/hx4471", "HX4471_CAMERA_DEVICE=/dev/video1\n"),
             "FAIL  camera /dev/video1 missing", "v4l2-ctl", 1),
            (lambda r: r.remove_file("/var/www/html/commands.txt"), "warn  /var/www/html/commands.txt missing",
             "touch /var/www/html/commands.txt", 0),
            (lambda r: r.remove_file(BIN_DIR + "/velmorConfig.ini"),
             "warn  configuration /home/pi/HX4471/bin/velmorConfig.ini missing", "EncoderScalar", 0),
            (lambda r: r.write(BIN_DIR + "/velmorConfig.ini", "[Coiler]\nEncoderScalar=1/8\n"),
             "FAIL  Coiler/EncoderScalar=1/8", "metres of cable per count", 1),
            (lambda r: r.write(BIN_DIR + "/velmorConfig.ini", "[Lamp]\nMaxCurrent=45\n"),
             "warn  Lamp/MaxCurrent=45 is outside 1 to 30 mA", "1 to 30", 0),
            (lambda r: r.write(BIN_DIR + "/velmorConfig.ini", "[Coiler]\nModel=x 40\n"),
             "warn  Coiler/Model=x 40", "letters, digits and dashes", 0),
            (lambda r: r.remove_file(BIN_DIR + "/splashStream.png"), "warn  splash image", "reinstall", 0),
            (lambda r: r.write(BIN_DIR + "/splashStream.png", "GIF89a"), "warn  splash image", "reinstall", 0),
            (lambda r: shutil.rmtree(r.at(BIN_DIR)), "FAIL  state folder /home/pi/HX4471/bin missing", "reinstall", 1),
        ]
        for breakage, verdict, fix, code in cases:
            with self.subTest(verdict=verdict):
                self.tearDown()
                self.setUp()
                breakage(self.root)
                result, verdicts = self.check()
                lines = result.stdout.splitlines()
                found = [i for i, line in enumerate(lines) if line.startswith(verdict)]
                self.assertTrue(found, result.stdout)
                # The one thing broken is the one thing reported, with its fix on the next line.
                self.assertEqual([v for v in verdicts if not v.startswith("ok")], [lines[found[0]]], result.stdout)
                fix_line = lines[found[0] + 1] if found[0] + 1 < len(lines) else ""
                self.assertTrue(fix_line.startswith("      fix: ") and fix in fix_line, result.stdout)
                self.assertEqual(result.returncode, code, result.stdout)

    def test_the_web_page_answering_or_not(self):
        server, thread = start_page()
        port = str(server.server_address[1])
        try:
            result = self.root.run("hx4471-check", "--web-port", port)
            self.assertIn("ok    web page answers on port " + port, result.stdout)
        finally:
            server.shutdown()
            server.server_close()
            thread.join()
        result = self.root.run("hx4471-check", "--web-port", port)
        self.assertIn("warn  web page does not answer on port " + port, result.stdout)
        self.assertEqual(result.returncode, 0)  # the controller works without its page

    def test_a_masked_serial_getty_is_no_login_prompt(self):
        os.makedirs(self.root.at("/etc/systemd/system/getty.target.wants"))
        os.symlink("/lib/systemd/system/serial-getty@.service",
                   self.root.at("/etc/systemd/system/getty.target.wants/serial-getty@ttyAMA0.service"))
        os.symlink("/dev/null", self.root.at("/etc/systemd/system/serial-getty@ttyAMA0.service"))
        result, verdicts = self.check()
        self.assertIn("ok    no serial-getty on the MCU's serial line", verdicts)
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_help_and_wrong_use(self):
        result = self.root.run("hx4471-check", "--help")
        self.assertEqual(result.returncode, 0)
        self.assertIn("--root ROOT", result.stdout)
        self.assertEqual(self.root.run("hx4471-check", "--bogus").returncode, 2)
        self.assertEqual(subprocess.run([os.path.join(BUILD, "bin", "hx4471-check"), "--root", self.root.at("no")],
                                        stderr=subprocess.DEVNULL).returncode, 2)


class CollectTest(unittest.TestCase):
    SECRETS = ["hunter2", "wifisecret", "abc123key", "PRIVATE KEY", "shadowhash"]

    def setUp(self):
        self.root = Root()
        r = self.root
        self.command_log = (log_line("18-12-2026 08:00:00", 4, "Starting  HX4471 - v 1 . 2 . 12")
                            + log_line("18-12-2026 08:12:00", 1, "Battery Voltage Under Threshold ( 5321 )"))
        r.write(BIN_DIR + "/commands_log.log", self.command_log)
        r.write(BIN_DIR + "/commands_log.log.1", log_line("11-12-2026 08:00:00", 4, "an older week"))
        r.write(BIN_DIR + "/commands_log.log.2.gz", b"\x1f\x8b not really gzip")
        r.write(BIN_DIR + "/status_log.csv", "timestamp,battery voltage [mV]\n18-12-2026 08:30:00,7400\n")
        r.write(BIN_DIR + "/mcu_log.log", "boot;lamp-on")
        r.write(BIN_DIR + "/HX4471.ini", "[Battery]\nVoltage=7400\n")
        # A technician's edit that must not travel.
        r.write(BIN_DIR + "/velmorConfig.ini", "[Lamp]\nMaxCurrent=15\n[Service]\npassword=hunter2\n")
        r.write("/etc/default/hx4471", "HX4471_I2C_BUS=1\nUPLOAD_API_KEY=abc123key\n")
        r.write("/boot/config.txt", "enable_uart=1\n")
        r.write("/boot/cmdline.txt", "console=tty1 rootwait\n")
        r.write("/etc/os-release", 'PRETTY_NAME="Raspbian GNU/Linux 11 (bullseye)"\n')
        r.write("/etc/shadow", "pi:shadowhash:19000:0:99999:7:::\n")
        r.write("/etc/wpa_supplicant/wpa_supplicant.conf", 'network={\n ssid="site"\n psk="wifisecret"\n}\n')
        r.write("/home/pi/.ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nxyz\n")
        r.write("/var/lib/dpkg/status", "Package: hx4471-controller\nStatus: install ok installed\n"
                "Maintainer: HX4471 <hx4471@localhost>\nArchitecture: armhf\nVersion: 1.2.12\n"
                "Description: the unit controller\n\n")

    def tearDown(self):
        self.root.remove()

    def collect(self, *arguments):
        result = self.root.run("hx4471-collect", *arguments, env={"TMPDIR": self.root.stubs})
        self.assertEqual(result.returncode, 0, result.stderr)
        archive = result.stdout.strip()
        contents = {}
        with tarfile.open(archive) as tar:
            for member in tar.getmembers():
                if member.isfile():
                    contents[member.name.split("/", 1)[1]] = tar.extractfile(member).read()
        return archive, contents

    def test_the_archive_holds_the_unit_files_and_nothing_secret(self):
        archive, contents = self.collect()
        self.assertTrue(os.path.basename(archive).startswith("hx4471-collect-"), archive)
        self.assertEqual(os.path.dirname(archive), self.root.stubs)
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o600)
        for name in ("commands_log.log", "commands_log.log.1", "commands_log.log.2.gz", "status_log.csv",
                     "mcu_log.log", "HX4471.ini", "velmorConfig.ini"):
            self.assertIn(BIN_DIR + "/" + name, contents)
        for name in ("etc/default/hx4471", "boot/config.txt", "boot/cmdline.txt", "etc/os-release", "MANIFEST",
                     "commands/packages.txt", "commands/status.txt", "commands/check.txt",
                     "commands/board-folder.txt"):
            self.assertIn(name, contents)
        # The controller's own files arrive unchanged; the rotated, compressed one byte for byte.
        self.assertEqual(contents[BIN_DIR + "/commands_log.log"].decode(), self.command_log)
        self.assertEqual(contents[BIN_DIR + "/commands_log.log.2.gz"], b"\x1f\x8b not really gzip")
        self.assertIn(b"MaxCurrent=15", contents[BIN_DIR + "/velmorConfig.ini"])
        self.assertIn(b"HX4471_I2C_BUS=1", contents["etc/default/hx4471"])
        self.assertIn(b"hx4471-controller:armhf 1.2.12 ii", contents["commands/packages.txt"])
        self.assertIn(b"Battery     7.40 V", contents["commands/status.txt"])
        manifest = contents["MANIFEST"].decode()
        self.assertIn("missing  /etc/rpi-issue", manifest)
        self.assertIn("the service's journal", manifest)
        # Nothing secret, by name or by content.
        for name, data in contents.items():
            self.assertFalse(any(part in name for part in ("shadow", "wpa_supplicant", ".ssh")), name)
            for secret in self.SECRETS:
                self.assertNotIn(secret.encode(), data, name)

    def test_o_chooses_the_archive(self):
        wanted = os.path.join(self.root.stubs, "case 4711.tar.gz")
        archive, contents = self.collect("-o", wanted)
        self.assertEqual(archive, wanted)
        self.assertIn(BIN_DIR + "/HX4471.ini", contents)
        self.assertEqual(self.root.run("hx4471-collect", "-o").returncode, 2)
        # A folder that does not exist: said in one line, before anything is collected.
        missing = self.root.run("hx4471-collect", "-o", self.root.at("no/such/folder/x.tar.gz"))
        self.assertEqual(missing.returncode, 1)
        self.assertEqual(missing.stderr.splitlines(), ["hx4471-collect: the folder %s does not exist; give -o a file in "
                                                       "an existing folder" % self.root.at("no/such/folder")])


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
