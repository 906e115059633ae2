"""A controller that plays the events fixture map the same way every time:
it accelerates straight ahead in every run and, in the first run only,
brakes after its first bounce. On the fixture map that gives a bounce and
a time limit, a crater, a martian and home. It also writes the debug side
channel: each telemetry a line along its heading, a circle at the point it
heads for and a one-line reason.

    scripted_controller.py PORT DEBUG_FILE
"""

import json
import math
import socket
import sys


def main():
    port = int(sys.argv[1])
    debug = open(sys.argv[2], "w", encoding="utf-8")
    sock = socket.create_connection(("127.0.0.1", port))
    run = 0
    bounced = False
    pending = b""
    while True:
        data = sock.recv(65536)
        if not data:
            break
        pending += data
        while b";" in pending:
            raw, pending = pending.split(b";", 1)
            fields = raw.decode("ascii").split()
            letter = fields[0]
            if letter == "T":
                t = int(fields[1])
                x, y, heading = float(fields[3]), float(fields[4]), float(fields[5])
                if t == 0:
                    run += 1
                    bounced = False
                    sock.sendall(b"a;")
                    reason = "run start: full ahead"
                elif bounced:
                    reason = "bounced: braking"
                else:
                    reason = "straight ahead"
                dx, dy = math.cos(math.radians(heading)), math.sin(math.radians(heading))
                record = {
                    "t": t, "run": run,
                    "lines": [[x, y, x + 10 * dx, y + 10 * dy]],
                    "circles": [[x + 10 * dx, y + 10 * dy, 1.0, "#00ffff"]],
                    "text": reason,
                }
                debug.write(json.dumps(record) + "\n")
            elif letter == "B" and run == 1 and not bounced:
                bounced = True
                sock.sendall(b"b;b;")
    debug.close()


if __name__ == "__main__":
    main()
