"""What the app peers share: the app's port on the phone, listened on until the unit connects and greets."""
import socket

GREETING = b"Connected To Velmor\r\n"


def greeted_unit(ready, connected):
    """Listens on the phone's app port, makes `ready` once it listens, accepts the unit, waits for its
    greeting and makes `connected`; the unit's socket."""
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("192.168.42.1", 8082))
    server.listen(1)
    open(ready, "w").close()
    unit, _ = server.accept()
    seen = b""
    while GREETING not in seen:
        seen += unit.recv(100)
    open(connected, "w").close()
    return unit
