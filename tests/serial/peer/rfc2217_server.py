"""An RFC 2217 device server built on pyserial's PortManager, the far end of
the network line test. Its serial port is pyserial's loop:// port, so what the
client sends comes back to it. Listens on 127.0.0.1 at a port of the system's
choosing and prints "ready PORT"; then, for one client, prints
"settings BAUD PARITY STOPBITS" whenever the client changes them. Ends when
the client goes or on SIGTERM."""
import select
import socket
import sys

import serial
import serial.rfc2217


class Connection:
    """The socket as PortManager writes to it."""

    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print("ready", listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    port = serial.serial_for_url("loop://", timeout=0)
    manager = serial.rfc2217.PortManager(port, Connection(conn))
    shown = None
    while True:
        readable, _, _ = select.select([conn], [], [], 0.05)
        if readable:
            data = conn.recv(1024)
            if not data:
                return
            port.write(b"".join(manager.filter(data)))
        waiting = port.in_waiting
        if waiting:
            conn.sendall(b"".join(manager.escape(port.read(waiting))))
        now = (port.baudrate, port.parity, port.stopbits)
        if now != shown:
            shown = now
            print("settings %d %s %d" % now, flush=True)


if __name__ == "__main__":
    sys.exit(main())
