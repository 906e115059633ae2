"""The weakened controller of the examples: its relay drops every brake."""

import os
import socket
import subprocess
import sys

from conftest import SOURCE

RELAY = os.path.join(SOURCE, "examples", "no_brake.py")


def test_the_relay_drops_every_b_and_passes_the_rest():
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    port = server.getsockname()[1]
    # A controller that sends its commands in pieces, then reads until the end.
    controller = ("import socket, sys; s = socket.create_connection(('127.0.0.1', int(sys.argv[1]))); "
                  "[s.sendall(p) for p in (b'ab', b';b;;a', b'l;br;', b'bb;')]; s.shutdown(1); "
                  "assert s.recv(100) == b'I 1 ;'")
    relay = subprocess.Popen([sys.executable, RELAY, "--port", str(port), "--", sys.executable, "-c", controller,
                              "{relay_port}"])
    conn, _ = server.accept()
    conn.sendall(b"I 1 ;")
    got = b""
    while chunk := conn.recv(100):
        got += chunk
    conn.close()
    assert relay.wait(timeout=30) == 0
    assert got == b"a;;al;r;"
