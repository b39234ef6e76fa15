"""The bench's peers (scripts/bench): the MCU and the phone app as the controller meets them, and the store
baselines, each timing what it sees; with the few helpers they share with bench.py."""

import ctypes
import os
import pty
import select
import socket
import threading
import time
import tty

from sim.unit import observe, rig

libc = ctypes.CDLL(None, use_errno=True)


class BenchError(Exception):
    pass


def setns_thread(pid):
    """Moves the calling thread into the network namespace of pid (setns acts on the calling thread)."""
    fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
    try:
        if libc.setns(fd, 0x40000000) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def in_namespace(pid, action):
    """Runs action() on a thread inside pid's network namespace (sockets made there stay there)."""
    result = {}

    def body():
        try:
            setns_thread(pid)
            result["value"] = action()
        except Exception as error:  # handed to the caller
            result["error"] = error

    thread = threading.Thread(target=body)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def ini_value(path, key):
    """One line's value ("Coiler=123" -> "123") of an INI file, None when absent."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    marker = b"\n" + key.encode() + b"="
    at = data.find(marker)
    if at < 0:
        return None
    end = data.find(b"\n", at + len(marker))
    return data[at + len(marker):end if end >= 0 else len(data)].strip().decode("latin-1")


class McuPeer:
    """The MCU on the master side of a pseudo-terminal: answers every query at once and records when each
    one arrived; sends reports when told to."""

    def __init__(self, link):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(self.slave), link)
        self.queries = []
        self.coiler = 1000
        self.hold_coiler = False
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def answer(self, query):
        if query == "COILER:VALUE?":
            if not self.hold_coiler:
                self.coiler += 1  # the cable pays out: every answer is a new value, as on a moving reel
            return "COILER:VALUE %d" % self.coiler
        return {
            "BAT:V?": "BAT:V 7400", "BAT:STATE?": "BAT:STATE 1", "PWR:I?": "PWR:I 500", "SONDE:EN?": "SONDE:EN 0",
            "PBR?": "PBR 0", "TEMP?": "TEMP 2500", "*IDN?": "Skarnvale HX4471-MCU 1.0.0", "LOGS?": "LOGS -",
        }.get(query)

    def run(self):
        pending = b""
        while not self.stop:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            now = time.monotonic()
            pending += data
            while True:
                cut = [i for i in (pending.find(b"\n"), pending.find(b"\r")) if i >= 0]
                if not cut:
                    break
                line, pending = pending[:min(cut)], pending[min(cut) + 1:]
                text = line.decode("latin-1").strip()
                if not text:
                    continue
                with self.lock:
                    self.queries.append((now, text))
                answer = self.answer(text)
                if answer is not None:
                    self.send((answer + "\r\n").encode())

    def send(self, data):
        with self.lock:
            view = memoryview(data)
            while view:
                written = os.write(self.master, view)
                view = view[written:]

    def poll_times(self, start, end):
        with self.lock:
            return [t for t, text in self.queries if text.endswith("?") and start <= t < end]

    def first_poll(self):
        with self.lock:
            for t, text in self.queries:
                if text in ("BAT:V?", "COILER:VALUE?"):
                    return t
        return None

    def close(self):
        self.stop = True
        self.thread.join()
        os.close(self.master)
        os.close(self.slave)


class AppConnection:
    """One unit (the controller or the echo baseline) connected to the app: lines in, requests out."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.lines = []
        self.cond = threading.Condition()
        self.send_lock = threading.Lock()
        self.closed = False
        self.greeted_at = None
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        pending = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            now = time.monotonic()
            with self.cond:
                if not data:
                    self.closed = True
                    self.cond.notify_all()
                    return
                pending += data
                while True:
                    cut = [i for i in (pending.find(b"\n"), pending.find(b"\r")) if i >= 0]
                    if not cut:
                        break
                    line, pending = pending[:min(cut)], pending[min(cut) + 1:]
                    if not line:
                        continue
                    text = line.decode("latin-1")
                    if text.startswith("Connected To") and self.greeted_at is None:
                        self.greeted_at = now
                    self.lines.append((now, text))
                    self.cond.notify_all()

    def send(self, text):
        with self.send_lock:
            self.sock.sendall((text + "\r").encode())

    def request(self, text, prefix, timeout=3.0):
        """Sends one request; the time until the first line starting with prefix arrives, or None."""
        with self.cond:
            seen = len(self.lines)
        started = time.monotonic()
        self.send(text)
        deadline = started + timeout
        with self.cond:
            while True:
                for at, line in self.lines[seen:]:
                    if line.startswith(prefix):
                        del self.lines[:]
                        return at - started
                seen = len(self.lines)
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.closed:
                    return None
                self.cond.wait(remaining)

    def drain(self):
        with self.cond:
            del self.lines[:]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


class AppPeer:
    """The phone app listening on 8082 in the phone's namespace; keeps every connection alive with its
    identifier, as the app does."""

    def __init__(self, phone_pid):
        def listen():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind((rig.PHONE_ADDRESS, rig.APP_PORT))
            sock.listen(4)
            return sock

        self.listener = in_namespace(phone_pid, listen)
        self.connections = []
        self.cond = threading.Condition()
        self.stop = False
        threading.Thread(target=self.accept, daemon=True).start()
        threading.Thread(target=self.keepalive, daemon=True).start()

    def accept(self):
        while not self.stop:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.cond:
                self.connections.append(AppConnection(sock))
                self.cond.notify_all()

    def keepalive(self):
        while not self.stop:
            time.sleep(3.0)
            with self.cond:
                live = [c for c in self.connections if not c.closed]
            for connection in live:
                try:
                    connection.send("TovikApp")
                except OSError:
                    pass

    def wait_connection(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.connections) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.cond.wait(remaining)
            return self.connections[count - 1]

    def close(self):
        self.stop = True
        self.listener.close()
        for connection in self.connections:
            connection.close()


def wait_for(condition, timeout, step=0.005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


class StorePeer:
    """A store baseline (hx4471-bench-store) on a pseudo-terminal and a state folder of its own."""

    def __init__(self, bench, mode, root, device):
        self.device = device
        self.state_path = os.path.join(root, observe.STATE_FILE)
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.process = bench.spawn("store-" + mode, [bench.binary("hx4471-bench-store"), mode, root,
                                                     os.ttyname(self.slave)], env=dict(os.environ, **bench.sync_env))
        self.value = 0
        self.stores_sent = 0
        self.lock = threading.Lock()
        if not wait_for(lambda: ini_value(self.state_path, "Coiler") == "0", 10.0):
            raise BenchError("the %s store baseline did not start" % mode)

    def send(self, data):
        with self.lock:
            os.write(self.master, data)

    def report(self):
        self.value += 1
        self.stores_sent += 1
        self.send(b"COILER:VALUE %d\r\n" % self.value)
