#!/usr/bin/python3
"""A controller whose game never depends on its timing, for the tests of
the evaluation tool.

    scripted_controller.py PORT MODE [DELAY_MS]

MODE:
    drive   accelerate once per run: "a;" sent before the run starts (on
            connecting, and at the end of each run for the next), so the
            run's first command poll takes it however fast the clock runs
    idle    never steer: every run ends at the time limit
    crash   as drive, but exit with status 3 after the first run
    late    accelerate in the answer to the first "T" of each run, which
            lands as late as the controller is slow
    exit    exit with status 0 at once, without connecting
    hang    never connect, never end
    mute    connect, then never answer nor end
    shout   print 5 MB on one line, a terminal escape at its end, and
            exit with status 3 without connecting
Every "T" is answered with an empty command ";" (the answer lockstep waits
for; in real time it changes nothing), after DELAY_MS (default 0): a slow
controller.
"""

import socket
import sys
import time


def main():
    port, mode = int(sys.argv[1]), sys.argv[2]
    delay = float(sys.argv[3]) / 1000.0 if len(sys.argv) > 3 else 0.0
    if mode == "exit":
        return
    if mode == "shout":
        sys.stdout.write("x" * 5_000_000 + "\x1b[2J the end\n")
        sys.exit(3)
    if mode == "hang":
        time.sleep(3600)
    s = socket.create_connection(("127.0.0.1", port))
    if mode == "mute":
        time.sleep(3600)
    steer = b"a;" if mode in ("drive", "crash") else b""
    pending = b""
    try:
        s.sendall(steer)
        while True:
            data = s.recv(65536)
            if not data:
                break
            pending += data
            *messages, pending = pending.split(b";")
            for m in messages:
                kind = m.strip()[:1]
                if kind == b"T":
                    if delay:
                        time.sleep(delay)
                    s.sendall(b"a;;" if mode == "late" and m.split()[1] == b"0" else b";")
                elif kind == b"E":
                    if mode == "crash":
                        sys.exit(3)
                    s.sendall(steer)
    except (ConnectionResetError, BrokenPipeError):  # the server closed after the last run
        pass
    s.close()


if __name__ == "__main__":
    main()
