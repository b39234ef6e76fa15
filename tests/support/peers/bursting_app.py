#!/usr/bin/env python3
# An app that sends bursts of requests in one write each: valid ones past the app link's 4096-byte read,
# then unknown ones, then "LampUp", and writes what came back. Arguments: READY SUMMARY CONNECTED VALID UNKNOWN.
import json, os, socket, sys, time

from greeted_app import greeted_unit

unit = greeted_unit(sys.argv[1], sys.argv[3])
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
