#!/usr/bin/env python3
# An app that sends bursts of requests in one write each: valid ones past the app link's 4096-byte read,
# then unknown ones, then "LampUp", and writes what came back. Arguments: READY SUMMARY CONNECTED VALID UNKNOWN.
import json, os, socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("192.168.42.1", 8082))
server.listen(1)
open(sys.argv[1], "w").close()
unit, _ = server.accept()
seen = b""
while b"Connected To Velmor\r\n" not in seen:
    seen += unit.recv(100)
open(sys.argv[3], "w").close()
valid, unknown = int(sys.argv[4]), int(sys.argv[5])
unit.sendall(b"SondeState?\r" * valid)
unit.sendall(b"Bogus\r" * unknown)
unit.sendall(b"LampUp\r")
unit.settimeout(0.2)
received = b""
end = time.time() + 30
while time.time() < end and not received.endswith(b"LampUp\r"):
    try:
        data = unit.recv(65536)
    except socket.timeout:
        continue
    if not data:
        break
    received += data
with open(sys.argv[2] + ".part", "w") as summary:
    json.dump({"answers": received.count(b"SondeState "), "errors": received.count(b"ERROR\r"),
               "lampup": received.endswith(b"LampUp\r")}, summary)
os.rename(sys.argv[2] + ".part", sys.argv[2])
