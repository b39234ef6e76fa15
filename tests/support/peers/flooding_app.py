#!/usr/bin/env python3
# An app that floods the unit with one line far past the app link's bound, then asks "LampUp" and writes
# what came back. Arguments: READY BYTES FLOODED SUMMARY CONNECTED.
import json, os, socket, sys, time

from greeted_app import greeted_unit

unit = greeted_unit(sys.argv[1], sys.argv[5])
time.sleep(1)
chunk = b"A" * 65536
for _ in range(int(sys.argv[2]) // len(chunk)):
    unit.sendall(chunk)
unit.sendall(b"\r")
open(sys.argv[3], "w").close()
time.sleep(0.5)
unit.sendall(b"LampUp\r")
# The controller drains the flood before it reaches the request: wait for both answers, not for a time.
unit.settimeout(0.2)
received = b""
end = time.time() + 45
while time.time() < end and not (b"ERROR\r" in received and b"LampUp\r" in received):
    try:
        data = unit.recv(65536)
    except socket.timeout:
        continue
    if not data:
        break
    received += data
# A second answer to the flood would follow the first at once.
time.sleep(0.5)
unit.settimeout(0.1)
try:
    received += unit.recv(65536)
except socket.timeout:
    pass
# Written aside and renamed: the test reads the summary as soon as its name exists.
with open(sys.argv[4] + ".part", "w") as summary:
    json.dump({"errors": received.count(b"ERROR\r"), "lampup": b"LampUp\r" in received}, summary)
os.rename(sys.argv[4] + ".part", sys.argv[4])
