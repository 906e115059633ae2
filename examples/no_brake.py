#!/usr/bin/python3
"""A deliberately weakened controller for trying out comparisons: runs
another controller through a relay that drops every "b" from its commands,
so it can never slow down (not for turns, not for obstacles).

    no_brake.py --port PORT -- CONTROLLER COMMAND with {relay_port} ...

The relay connects to the server at 127.0.0.1:PORT, listens on a free
loopback port for the controller, starts the controller command with
"{relay_port}" replaced by that port (velsork-play fills in "{port}"
itself), and passes the server's bytes on
unchanged. A command left empty by the dropped "b" (the "b;" that eases
off the throttle) is dropped whole; an empty command the controller sent
(";") is passed on. Exits with the controller's status.

For example, with velsork-play:

    velsork-play --controller "bot=velsork-bot --quiet --port {port}" \\
        --controller "nobrake=examples/no_brake.py --port {port} -- velsork-bot --quiet --port {relay_port}" maps/
"""

import argparse
import socket
import subprocess
import sys
import threading


def without_brakes(pending, data):
    """(bytes to send on, bytes kept for later) for the controller's bytes
    `data` after `pending`: whole commands only, each without its "b"."""
    *commands, rest = (pending + data).split(b";")
    out = b""
    for c in commands:
        kept = c.replace(b"b", b"")
        if kept or not c:
            out += kept + b";"
    return out, rest


def pass_on(source, sink, edit=None):
    pending = b""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            if edit:
                data, pending = edit(pending, data)
            sink.sendall(data)
    except OSError:
        pass
    finally:
        try:
            sink.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser(description="Relay a controller's commands without brakes.")
    p.add_argument("--port", type=int, required=True, help="the server's port")
    p.add_argument("command", nargs=argparse.REMAINDER, help="-- the controller's command, with {relay_port}")
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not command:
        p.error("no controller command")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    relay_port = str(listener.getsockname()[1])
    server = socket.create_connection(("127.0.0.1", a.port))
    controller = subprocess.Popen([w.replace("{relay_port}", relay_port) for w in command])
    listener.settimeout(10)
    try:
        bot, _ = listener.accept()
    except socket.timeout:
        controller.kill()
        sys.exit("no_brake.py: the controller never connected")
    down = threading.Thread(target=pass_on, args=(server, bot), daemon=True)
    down.start()
    pass_on(bot, server, without_brakes)
    down.join()
    return controller.wait()


if __name__ == "__main__":
    sys.exit(main())
