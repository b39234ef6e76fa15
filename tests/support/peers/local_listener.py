#!/usr/bin/env python3
# A listener on the app's port inside the unit itself, counting the connections it is offered.
# Arguments: READY ACCEPTED (the count so far).
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("0.0.0.0", 8082))
server.listen(4)
open(sys.argv[1], "w").close()
count = 0
while True:
    connection, _ = server.accept()
    count += 1
    open(sys.argv[2], "w").write(str(count))
