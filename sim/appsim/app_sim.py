#!/usr/bin/env python3
"""Phone app simulator: plays the mobile app that the HX4471 unit talks to over a tethered network.

The app on the phone listens on TCP port 8082; the unit finds the phone as its default gateway, connects,
greets it with "Connected To Velmor" and CR LF, and answers one-line requests. This simulator listens at
an address, accepts the unit, checks the greeting, sends its identifier as keep-alive (the unit drops a
connection on which nothing arrived for 10 s), sends a list of requests one at a time and checks every
answer against the exact texts the unit sends (immediate replies and the answers to queries, each with
its own line end: some end in CR, some in CR LF, "SondeFreq <value>" in nothing). Every exchange is
logged; a JSON summary can be written.

The requests come from the command line (sent on every connection, in order) and, with --control, from a
control socket as well, one at a time when a driver wants them sent (after it has changed the MCU's values,
say): the connection stays open for them once the command-line requests are done.

The options: app_sim.py --help.

The built-in expectations, for the requests the unit knows (the value of a query is checked by form):
    LampUp "LampUp\\r"            LampDown "LampDown\\r"        LampOff (nothing)
    LampValue? "LampValue N\\r\\n"  CoilerValue? "CoilerValue X\\r" CoilerSet [X] "CoilerSet\\r"
    StartStream "StartStream\\r"  StopStream "StopStream\\r"    SondeOn "SondeOn\\r"   SondeOff "SondeOff\\r"
    SondeFreq X (nothing)         SondeFreq? "SondeFreq X" (X as last set by this simulator, if it did)
    SondeState? "SondeState 0|1\\r\\n"   BatteryLevel? "BatteryLevel N\\r"   BatteryState? "BatteryState N\\r"
    PeriboreDetect? "PBR 0|1\\r"  *IDN? "HX4471 vX.Y.Z\\r\\n" (exactly --unit-version when given)  Model X (nothing)
    Model? "Model X\\r\\n" (X as last set by this simulator, if it did)   Port X "Port\\r"   IP X "IP\\r"
    TovikApp [...] (nothing)      VelmorApp (nothing)           anything else "ERROR\\r"

Control channel (--control SOCKET): each line written to the socket is one request in the same form as
--request ("TEXT", "TEXT=>EXPECTED", "TEXT=>re:PATTERN"), sent to the connected unit after the requests
before it; the answer is one JSON line once the unit's answer is in (at most --answer-timeout plus
--quiet-time later):
    {"ok": true|false, "request": "TEXT", "sent": "TEXT\\r", "received": "...", "expected": "PATTERN",
     "connection": N}
    {"ok": false, "request": "TEXT", "error": "no unit connected"}   (or "the unit closed the connection",
                                                                      "send failed: ...", "empty request")
Sent and received texts are the bytes as Latin-1 (in JSON, CR is "\\r"); the exchange is counted and
logged as any other, and the connection stays open for more (as --hold says) once the command-line
requests are done. Any number of clients may connect; their requests are sent one after the other.
From a shell, the same program as a client (prints one JSON line per request; exit 0 when all were ok):
    app_sim.py --ask /tmp/app.sock --request LampUp --request 'BatteryLevel?=>re:BatteryLevel 7\\d{3}\\r'

Example, a phone at 192.168.42.1 that checks three requests and keeps the link up:
    app_sim.py --address 192.168.42.1 --request LampUp --request '*IDN?' --request Bogus \\
        --summary /tmp/app.json

Example, a phone driven request by request (the connection is held until the unit closes it):
    app_sim.py --address 192.168.42.1 --control /tmp/app.sock --summary /tmp/app.json

Exit status: 0 when every greeting and answer was right, 1 otherwise, 2 for bad options.
"""

import argparse
import json
import os
import queue
import re
import select
import signal
import socket
import sys
import threading
import time

GREETING = b"Connected To Velmor\r\n"
ERROR = b"ERROR\r"
LINE_ENDS = {"cr": b"\r", "crlf": b"\r\n", "lf": b"\n"}

# What the unit sends for each one-word request: its immediate reply and the dispatcher's answer.
ONE_WORD = {
    "LampUp": re.escape(b"LampUp\r"),
    "LampDown": re.escape(b"LampDown\r"),
    "LampValue?": rb"LampValue \d+\r\n",
    "LampOff": b"",
    "CoilerSet": re.escape(b"CoilerSet\r"),
    "CoilerValue?": rb"CoilerValue -?(\d+(\.\d+)?(e[+-]\d\d+)?|inf|nan)\r",
    "StartStream": re.escape(b"StartStream\r"),
    "StopStream": re.escape(b"StopStream\r"),
    "SondeOn": re.escape(b"SondeOn\r"),
    "SondeOff": re.escape(b"SondeOff\r"),
    "SondeFreq?": None,  # from what this simulator set
    "SondeState?": rb"SondeState [01]\r\n",
    "BatteryLevel?": rb"BatteryLevel \d+\r",
    "BatteryState?": rb"BatteryState -?\d+\r",
    "PeriboreDetect?": rb"PBR [01]\r",
    "*IDN?": None,  # the controller's version: --unit-version, else any version
    "TovikApp": b"",
    "VelmorApp": b"",
    "Model?": None,  # from what this simulator set
}

# Requests whose first word takes a value.
WITH_VALUE = {
    "Port": re.escape(b"Port\r"),
    "IP": re.escape(b"IP\r"),
    "TovikApp": b"",
    "SondeFreq": b"",
    "Model": b"",
    "CoilerSet": re.escape(b"CoilerSet\r"),
}


class Request:
    """One request line and what must come back for it."""

    def __init__(self, text, expected=None):
        self.text = text
        self.expected = expected  # a regular expression (bytes) matching the whole answer, or None: built in

    @staticmethod
    def parse(line):
        if "=>" not in line:
            return Request(line)
        text, expected = line.split("=>", 1)
        if expected.startswith("re:"):
            return Request(text, expected[3:].encode())
        exact = expected.encode("latin-1").decode("unicode_escape").encode("latin-1")
        return Request(text, re.escape(exact))


class Expectations:
    """The built-in expectations, with the values this simulator has set itself."""

    def __init__(self, unit_version=None):
        self.sonde_frequency = None
        self.model = None
        self.unit_version = unit_version

    def expected(self, request):
        if request.expected is not None:
            return request.expected
        words = request.text.strip().split(" ")
        if not words[0]:
            return b""  # an empty line is no request
        if len(words) >= 2:
            if words[0] not in WITH_VALUE:
                return re.escape(ERROR)
            if words[0] == "SondeFreq":
                self.sonde_frequency = words[1]
            if words[0] == "Model":
                self.model = words[1]
            return WITH_VALUE[words[0]]
        word = words[0]
        if word == "SondeFreq?":
            if self.sonde_frequency is None:
                return rb"SondeFreq [^\r\n]*"
            return re.escape(b"SondeFreq " + self.sonde_frequency.encode())
        if word == "*IDN?":
            if self.unit_version is None:
                return rb"HX4471 v\d+\.\d+\.\d+\r\n"
            return re.escape(b"HX4471 v" + self.unit_version.encode() + b"\r\n")
        if word == "Model?":
            if self.model is None:
                return rb"Model [^\r\n]*\r\n"
            return re.escape(b"Model " + self.model.encode() + b"\r\n")
        return ONE_WORD.get(word, re.escape(ERROR))


class Log:
    def __init__(self, path, quiet):
        self.file = open(path, "a", buffering=1) if path else None
        self.quiet = quiet
        self.lock = threading.Lock()

    def __call__(self, what, detail=""):
        stamp = time.strftime("%H:%M:%S") + ".%03d" % (int(time.time() * 1000) % 1000)
        line = "%s %s %s" % (stamp, what, detail)
        with self.lock:
            if not self.quiet:
                print(line, flush=True)
            if self.file:
                self.file.write(line + "\n")


class Summary:
    def __init__(self, path, address, port):
        self.path = path
        self.data = {
            "address": address,
            "port": port,
            "connections": 0,
            "greetings_ok": 0,
            "greetings_bad": 0,
            "requests_sent": 0,
            "answers_ok": 0,
            "answers_bad": 0,
            "keepalives_sent": 0,
            "unexpected": [],
            "exchanges": [],
        }
        self.lock = threading.Lock()

    def count(self, key, by=1):
        with self.lock:
            self.data[key] += by

    def add(self, key, item):
        with self.lock:
            self.data[key].append(item)
        self.write()

    def ok(self):
        return self.data["answers_bad"] == 0 and self.data["greetings_bad"] == 0

    def write(self):
        if not self.path:
            return
        with self.lock:
            text = json.dumps(self.data, indent=2)
        # Readers poll the file: replace it whole.
        temporary = self.path + ".tmp"
        with open(temporary, "w") as out:
            out.write(text + "\n")
        os.replace(temporary, self.path)


def shown(data):
    return repr(bytes(data))[1:]


class Connection:
    """One accepted unit: greeting, keep-alive, requests and answers."""

    def __init__(self, sock, options, log, summary, number):
        self.sock = sock
        self.options = options
        self.log = log
        self.summary = summary
        self.number = number
        self.buffer = b""
        self.closed = False
        self.send_lock = threading.Lock()
        self.stop = threading.Event()

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def receive(self, timeout):
        """Waits up to timeout for bytes; adds them to the buffer. False once the unit has closed."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return True
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
            self.log("CLOSED", "connection %d closed by the unit" % self.number)
            return False
        self.log("RECV", shown(data))
        self.buffer += data
        return True

    def answer(self, pattern):
        """Collects the answer to the last request; True when it matches the pattern as a whole."""
        options = self.options
        deadline = time.monotonic() + (options.quiet_time if pattern == b"" else options.answer_timeout)
        expression = re.compile(pattern, re.DOTALL)
        while time.monotonic() < deadline and not expression.fullmatch(self.buffer):
            if not self.receive(deadline - time.monotonic()):
                break
        # An answer without a line end may still grow, and stray bytes may follow any answer.
        if pattern == b"" or not pattern.endswith((b"\\r", b"\\n", b"\r", b"\n")):
            quiet_until = time.monotonic() + options.quiet_time
            while time.monotonic() < quiet_until and self.receive(quiet_until - time.monotonic()):
                pass
        return bool(expression.fullmatch(self.buffer))

    def keepalive(self):
        identifier = self.options.identifier.encode() + LINE_ENDS[self.options.line_end]
        while not self.stop.wait(self.options.keepalive):
            try:
                self.send(identifier)
            except OSError:
                return
            self.summary.count("keepalives_sent")
            self.log("KEEPALIVE", shown(identifier))

    def greet(self):
        """Checks the unit's greeting and starts the keep-alive."""
        ok = self.answer(re.escape(GREETING))
        self.summary.count("greetings_ok" if ok else "greetings_bad")
        self.log("GREETING", ("ok " if ok else "BAD ") + shown(self.buffer))
        self.buffer = b""
        self.summary.write()
        if self.options.keepalive > 0:
            threading.Thread(target=self.keepalive, daemon=True).start()

    def exchange(self, request, expectations):
        """Sends one request and checks its answer; the exchange as the control channel reports it."""
        pattern = expectations.expected(request)
        line = request.text.encode() + LINE_ENDS[self.options.line_end]
        self.buffer = b""
        try:
            self.send(line)
        except OSError as error:
            self.log("CLOSED", "send failed: %s" % error)
            self.closed = True
            return {"ok": False, "request": request.text, "error": "send failed: %s" % error}
        self.summary.count("requests_sent")
        self.log("SEND", shown(line))
        ok = self.answer(pattern)
        self.summary.count("answers_ok" if ok else "answers_bad")
        self.log("OK" if ok else "BAD", "%s expected %s received %s" % (
            request.text, shown(pattern), shown(self.buffer)))
        received = self.buffer.decode("latin-1")
        self.summary.add("exchanges", {
            "connection": self.number,
            "request": request.text,
            "expected": pattern.decode("latin-1"),
            "received": received,
            "ok": ok,
        })
        self.buffer = b""
        return {"ok": ok, "request": request.text, "sent": line.decode("latin-1"), "received": received,
                "expected": pattern.decode("latin-1"), "connection": self.number}

    def run(self, requests, expectations, ends_at, control=None):
        options = self.options
        self.greet()
        if control is not None:
            # Requests of the control channel wait for those of the command line.
            control.attach(self)
        try:
            for request in requests:
                if self.closed or time.monotonic() > ends_at:
                    break
                self.exchange(request, expectations)
                if self.closed:
                    break
                if options.delay > 0:
                    time.sleep(options.delay)
            self.hold(ends_at, control, expectations)
        finally:
            if control is not None:
                control.detach()
            self.stop.set()
            self.sock.close()

    def hold(self, ends_at, control=None, expectations=None):
        """Keeps the connection open, sending what the control channel asks for meanwhile; anything else the
        unit sends answers nothing."""
        hold_until = ends_at if self.options.hold < 0 else min(ends_at, time.monotonic() + self.options.hold)
        while not self.closed and time.monotonic() < hold_until:
            wait = min(0.2 if control is not None else 0.5, hold_until - time.monotonic())
            if control is not None:
                pending = control.next(wait)
                if pending is not None:
                    request, reply = pending
                    reply.put(self.exchange(request, expectations))
                    continue
                wait = 0.0
            self.receive(wait)
            if self.buffer:
                self.log("UNEXPECTED", shown(self.buffer))
                self.summary.add("unexpected", self.buffer.decode("latin-1"))
                self.buffer = b""


class Control:
    """The control channel: a Unix stream socket taking one request per line and answering each with one
    JSON line. Client threads queue the requests; the connection's thread sends them one after the other."""

    def __init__(self, path, log):
        self.path = path
        self.log = log
        self.pending = queue.Queue()
        self.lock = threading.Lock()  # guards connection and the queue's handover when it changes
        self.connection = None
        if os.path.exists(path):
            os.unlink(path)
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(8)

    def start(self):
        threading.Thread(target=self.serve, daemon=True).start()
        self.log("CONTROL", self.path)

    def close(self):
        self.server.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def attach(self, connection):
        with self.lock:
            self.connection = connection

    def detach(self):
        """The unit has gone: what is still queued gets no answer from it."""
        with self.lock:
            self.connection = None
            while True:
                try:
                    request, reply = self.pending.get_nowait()
                except queue.Empty:
                    break
                reply.put({"ok": False, "request": request.text, "error": "the unit closed the connection"})

    def next(self, timeout):
        """The next queued request and its reply queue, or None after timeout."""
        try:
            return self.pending.get(timeout=max(0.0, timeout))
        except queue.Empty:
            return None

    def ask(self, text):
        """Queues one request for the connected unit and waits for its exchange."""
        if not text.strip():
            return {"ok": False, "request": text, "error": "empty request"}
        request = Request.parse(text)
        reply = queue.Queue()
        with self.lock:
            if self.connection is None:
                return {"ok": False, "request": request.text, "error": "no unit connected"}
            self.pending.put((request, reply))
        return reply.get()

    def serve(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.client, args=(client,), daemon=True).start()

    def client(self, client):
        try:
            with client, client.makefile("rwb") as stream:
                for raw in stream:
                    answer = self.ask(raw.decode("utf-8", "replace").rstrip("\r\n"))
                    stream.write((json.dumps(answer) + "\n").encode())
                    stream.flush()
        except OSError:
            pass  # the client went away before its answer


def ask(options, requests):
    """The client side of a running simulator's control channel: sends the requests, prints the answers."""
    ok = True
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as connection:
        connection.connect(options.ask)
        with connection.makefile("rwb") as stream:
            for request in requests:
                stream.write((request + "\n").encode())
                stream.flush()
                line = stream.readline().decode().rstrip("\n")
                print(line, flush=True)
                ok = ok and bool(line) and json.loads(line).get("ok", False)
    return 0 if ok else 1


def request_lines(options):
    """The requests of the command line and the requests file, as written."""
    lines = list(options.request or [])
    if options.requests_file:
        with open(options.requests_file) as listed:
            for line in listed:
                line = line.rstrip("\r\n")
                if line.strip() and not line.lstrip().startswith("#"):
                    lines.append(line)
    return lines


def read_requests(options):
    return [Request.parse(line) for line in request_lines(options)]


def parse_options(argv):
    summary, _, details = __doc__.partition("\n\n")
    parser = argparse.ArgumentParser(description=summary, epilog=details,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--address", default="127.0.0.1",
                        help="address to listen at (default 127.0.0.1); the phone's address in a simulated "
                             "tethered network, e.g. 192.168.42.1")
    parser.add_argument("--port", type=int, default=8082, help="port to listen on (default 8082)")
    parser.add_argument("--identifier", choices=["TovikApp", "VelmorApp"], default="TovikApp",
                        help="keep-alive identifier (default TovikApp)")
    parser.add_argument("--keepalive", type=float, default=5.0, metavar="SECONDS",
                        help="interval of the identifier (default 5; 0: never send it, to see the unit drop the "
                             "connection)")
    parser.add_argument("--request", action="append", metavar="TEXT",
                        help="a request line without its line end, repeatable, sent in the order given. "
                             "\"TEXT=>EXPECTED\" replaces the built-in expectation by an exact text, with "
                             "backslash escapes (\\r, \\n, \\\\); \"TEXT=>re:PATTERN\" by a regular expression "
                             "that the whole answer must match")
    parser.add_argument("--requests-file", metavar="FILE",
                        help="more requests, one per line, in the same form; blank lines and lines starting "
                             "with \"#\" are skipped")
    parser.add_argument("--line-end", choices=sorted(LINE_ENDS), default="cr",
                        help="line end of the requests (default cr, as the app sends)")
    parser.add_argument("--delay", type=float, default=0.0, metavar="SECONDS",
                        help="pause between two requests (default 0)")
    parser.add_argument("--answer-timeout", type=float, default=3.0, metavar="SECONDS",
                        help="how long an answer may take (default 3)")
    parser.add_argument("--quiet-time", type=float, default=0.3, metavar="SECONDS",
                        help="how long to listen for stray bytes after a request without an answer, or after an "
                             "answer without a line end (default 0.3)")
    parser.add_argument("--connections", type=int, default=0, metavar="N",
                        help="stop after N connections (default 0: serve until ended); the requests are sent "
                             "again on every connection")
    parser.add_argument("--hold", type=float, default=-1.0, metavar="SECONDS",
                        help="keep each connection open this long after the requests, with keep-alive (default "
                             "-1: until the unit closes it)")
    parser.add_argument("--duration", type=float, default=0.0, metavar="SECONDS",
                        help="end after this long in all (default 0: no limit)")
    parser.add_argument("--unit-version", metavar="X.Y.Z",
                        help="the controller's version, which its *IDN? answer must carry exactly (default: any "
                             "version); the controller's build has it in generated/platform/version.h")
    parser.add_argument("--control", metavar="SOCKET",
                        help="also take requests from this Unix stream socket (made at start, removed at the "
                             "end), see \"Control channel\" below")
    parser.add_argument("--ask", metavar="SOCKET",
                        help="be a client instead: send the --request/--requests-file lines to the control "
                             "channel of a simulator already running there and print its answers")
    parser.add_argument("--summary", metavar="FILE",
                        help="write a JSON summary here, rewritten after every exchange: connections, "
                             "greetings_ok/bad, requests_sent, answers_ok, answers_bad, keepalives_sent, "
                             "unexpected (bytes that answered nothing) and the exchanges themselves")
    parser.add_argument("--log", metavar="FILE", help="also append the log lines to this file")
    parser.add_argument("--quiet", action="store_true", help="log to the file only")
    return parser.parse_args(argv)


def main(argv):
    options = parse_options(argv)
    if options.ask:
        return ask(options, request_lines(options))
    log = Log(options.log, options.quiet)
    summary = Summary(options.summary, options.address, options.port)
    requests = read_requests(options)
    expectations = Expectations(options.unit_version)
    ends_at = time.monotonic() + options.duration if options.duration > 0 else float("inf")

    # Ended from outside (the test or the simulated unit's launcher): leave the summary behind.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0 if summary.ok() else 1))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.address, options.port))
    listener.listen(1)
    log("LISTEN", "%s:%d" % (options.address, options.port))
    summary.write()
    # Made once the unit can connect: a driver that sees the socket may rely on the app listening.
    control = Control(options.control, log) if options.control else None
    if control is not None:
        control.start()
    try:
        while options.connections <= 0 or summary.data["connections"] < options.connections:
            remaining = ends_at - time.monotonic()
            if remaining <= 0:
                break
            ready, _, _ = select.select([listener], [], [], min(remaining, 1.0))
            if not ready:
                continue
            sock, peer = listener.accept()
            summary.count("connections")
            number = summary.data["connections"]
            log("ACCEPT", "connection %d from %s:%d" % (number, peer[0], peer[1]))
            Connection(sock, options, log, summary, number).run(requests, expectations, ends_at, control)
            summary.write()
    except KeyboardInterrupt:
        pass
    finally:
        listener.close()
        if control is not None:
            control.close()
        summary.write()
        log("SUMMARY", "connections %d, requests %d, answers ok %d, bad %d" % (
            summary.data["connections"], summary.data["requests_sent"], summary.data["answers_ok"],
            summary.data["answers_bad"]))
    return 0 if summary.ok() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
