#!/usr/bin/env python3
# A phone whose app listens and never accepts: its accept queue is full of its own connections, so
# the unit's attempt waits. Arguments: READY (made once it listens).
import socket, sys, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("192.168.42.1", 8082))
server.listen(0)
waiting = []
for _ in range(3):
    client = socket.socket()
    client.setblocking(False)
    try:
        client.connect(("192.168.42.1", 8082))
    except BlockingIOError:
        pass
    waiting.append(client)
open(sys.argv[1], "w").close()
time.sleep(3600)
