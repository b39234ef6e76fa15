"""The way from a browser on this machine to the unit's web service inside the simulated unit's network.

A network namespace cannot be reached from outside, but a socket file can: inside, a relay listens on a
socket file and connects each caller to the web service on the unit's loopback; outside, the launcher
listens on this machine's loopback and passes each connection to that socket file. Only loopback and the
socket file are used, and every connection is bounded in number."""

import os
import socket
import threading

MAX_CONNECTIONS = 32


def _pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass


class Relay:
    """Accepts on `listener` and joins each connection to a new one from `connect()`, in threads of its own."""

    def __init__(self, listener, connect, name):
        self.listener = listener
        self.connect = connect
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                caller, _ = self.listener.accept()
            except OSError:
                return
            if not self.slots.acquire(blocking=False):
                caller.close()
                continue
            threading.Thread(target=self._join, args=(caller,), daemon=True).start()

    def _join(self, caller):
        try:
            try:
                peer = self.connect()
            except OSError:
                caller.close()
                return
            back = threading.Thread(target=_pump, args=(peer, caller), daemon=True)
            back.start()
            _pump(caller, peer)
            back.join(60)
            peer.close()
            caller.close()
        finally:
            self.slots.release()

    def close(self):
        try:
            self.listener.close()
        except OSError:
            pass


def forward_from_host(port, socket_path):
    """Outside: listens on 127.0.0.1:port (a free one when it is taken or 0) and passes each connection to
    the socket file. Returns the relay and the port."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", port))
    except OSError:
        listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def connect():
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        peer.connect(socket_path)
        return peer

    return Relay(listener, connect, "web-forward"), listener.getsockname()[1]


def relay_into_unit(socket_path, port):
    """Inside the unit's network: the socket file, joined to the web service on 127.0.0.1:port."""
    if os.path.exists(socket_path):
        os.unlink(socket_path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(socket_path)
    listener.listen(16)

    def connect():
        peer = socket.create_connection(("127.0.0.1", port), timeout=5)
        peer.settimeout(None)
        return peer

    return Relay(listener, connect, "web-relay")
