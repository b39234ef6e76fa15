#!/usr/bin/env python3
"""The phone of the simulated unit: sim/appsim/app_sim.py's app, driven request by request.

app_sim.py sends a list of requests fixed at its start. A tour needs to send each request when its step
comes (after the rig has changed the MCU's values, say), so this wrapper runs app_sim's own pieces (the
greeting check, the identifier keep-alive, the expectations of every answer, its log and JSON summary) and
takes the requests from a control socket instead of a list. It runs in the phone's network namespace.

    phone.py --control SOCKET --summary FILE --log FILE [--address ADDR] [--port PORT] [--keepalive S]

Each line written to the control socket is one request as app_sim.py takes it ("TEXT" or
"TEXT=>EXPECTED"); the answer is one JSON line: {"ok": true|false, "received": "...", "expected": "..."},
or {"error": "..."} when no unit is connected.
"""

import argparse
import json
import os
import queue
import re
import signal
import socket
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "appsim"))

import app_sim  # noqa: E402


class Phone:
    def __init__(self, args):
        self.options = app_sim.parse_options(["--address", args.address, "--port", str(args.port),
                                              "--keepalive", str(args.keepalive), "--summary", args.summary,
                                              "--log", args.log, "--quiet"])
        self.log = app_sim.Log(self.options.log, True)
        self.summary = app_sim.Summary(self.options.summary, args.address, args.port)
        self.expectations = app_sim.Expectations()
        self.requests = queue.Queue()
        self.connected = threading.Event()

    def serve_unit(self):
        """Accepts the unit, one connection at a time, for as long as the phone runs."""
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((self.options.address, self.options.port))
        listener.listen(1)
        self.log("LISTEN", "%s:%d" % (self.options.address, self.options.port))
        self.summary.write()
        while True:
            sock, peer = listener.accept()
            self.summary.count("connections")
            number = self.summary.data["connections"]
            self.log("ACCEPT", "connection %d from %s:%d" % (number, peer[0], peer[1]))
            self.talk(app_sim.Connection(sock, self.options, self.log, self.summary, number))
            self.summary.write()

    def talk(self, connection):
        ok = connection.answer(re.escape(app_sim.GREETING))
        self.summary.count("greetings_ok" if ok else "greetings_bad")
        self.log("GREETING", ("ok " if ok else "BAD ") + app_sim.shown(connection.buffer))
        connection.buffer = b""
        self.summary.write()
        if self.options.keepalive > 0:
            threading.Thread(target=connection.keepalive, daemon=True).start()
        self.connected.set()
        try:
            while not connection.closed:
                try:
                    text, reply = self.requests.get(timeout=0.2)
                except queue.Empty:
                    # Between requests anything the unit sends answers nothing.
                    connection.receive(0.0)
                    if connection.buffer:
                        self.log("UNEXPECTED", app_sim.shown(connection.buffer))
                        self.summary.add("unexpected", connection.buffer.decode("latin-1"))
                        connection.buffer = b""
                    continue
                reply.put(self.exchange(connection, text))
        finally:
            self.connected.clear()
            connection.stop.set()
            connection.sock.close()
            # Requests that came in as the unit went away get no answer from it.
            while not self.requests.empty():
                self.requests.get()[1].put({"error": "the unit closed the connection"})

    def exchange(self, connection, text):
        request = app_sim.Request.parse(text)
        pattern = self.expectations.expected(request)
        line = request.text.encode() + app_sim.LINE_ENDS[self.options.line_end]
        connection.buffer = b""
        try:
            connection.send(line)
        except OSError as error:
            connection.closed = True
            return {"error": "send failed: %s" % error}
        self.summary.count("requests_sent")
        self.log("SEND", app_sim.shown(line))
        ok = connection.answer(pattern)
        self.summary.count("answers_ok" if ok else "answers_bad")
        self.log("OK" if ok else "BAD", "%s expected %s received %s" % (
            request.text, app_sim.shown(pattern), app_sim.shown(connection.buffer)))
        received = connection.buffer.decode("latin-1")
        self.summary.add("exchanges", {"connection": connection.number, "request": request.text,
                                       "expected": pattern.decode("latin-1"), "received": received, "ok": ok})
        connection.buffer = b""
        return {"ok": ok, "received": received, "expected": pattern.decode("latin-1")}

    def serve_control(self, path):
        if os.path.exists(path):
            os.unlink(path)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        server.listen(4)
        while True:
            client, _ = server.accept()
            threading.Thread(target=self.control_client, args=(client,), daemon=True).start()

    def control_client(self, client):
        with client, client.makefile("rwb") as stream:
            for raw in stream:
                text = raw.decode().rstrip("\r\n")
                if not self.connected.is_set():
                    answer = {"error": "no unit connected"}
                else:
                    reply = queue.Queue()
                    self.requests.put((text, reply))
                    answer = reply.get()
                stream.write((json.dumps(answer) + "\n").encode())
                stream.flush()


def main(argv):
    parser = argparse.ArgumentParser(description="The simulated unit's phone: app_sim.py driven request by request.")
    parser.add_argument("--control", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8082)
    parser.add_argument("--keepalive", type=float, default=5.0)
    args = parser.parse_args(argv)
    phone = Phone(args)
    threading.Thread(target=phone.serve_control, args=(args.control,), daemon=True).start()
    try:
        phone.serve_unit()
    except KeyboardInterrupt:
        pass
    finally:
        phone.summary.write()
    return 0 if phone.summary.ok() else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sys.exit(main(sys.argv[1:]))
