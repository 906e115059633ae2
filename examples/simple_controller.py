#!/usr/bin/env python3
"""A minimal Velsork controller: steers for home, dodges what is right ahead.

    simple_controller.py [--host HOST] [--port PORT]

The server sends messages such as "T 300 a- -40.000 25.562 90.0 0.500 ;"
(letter, fields each followed by one space, ";", no line end). The
controller answers with commands that STEP the controls by one:
"a" "b" (acceleration up/down), "l" "r" (turn left/right), "al" "ar" "bl"
"br" (both), each followed by ";". Every telemetry message gets one
answer: the commands (maybe none) and then one empty command ";", which
ends the server's command poll in real time and is what a lockstep server
(velsork-fast --lockstep) waits for. Home is the circle of radius 5 at the
origin. Standard library only.
"""

import argparse
import math
import socket
import sys

ACCEL = "b-a"    # control letter -> acceleration -1, 0, +1
TURN = "Rr-lL"   # control letter -> turn -2 .. +2 (positive turns left)


def parse(message):
    """Splits one message (without its ";") into its letter and fields."""
    tokens = message.split(" ")
    return tokens[0], [t for t in tokens[1:] if t]


def millis(text):
    return -int(text[1:]) if text.startswith("~") else int(text)


def wrap(degrees):
    return (degrees + 180.0) % 360.0 - 180.0


def obstacles(fields):
    """Circles (x, y, keep-away distance) reported after the vehicle fields."""
    found, i = [], 6
    while i < len(fields):
        tag = fields[i]
        if tag == "m":
            found.append((float(fields[i + 1]), float(fields[i + 2]), 4.0))
            i += 5
        else:
            x, y, r = (float(v) for v in fields[i + 1:i + 4])
            if tag in ("b", "c"):  # "h" is home: no need to dodge it
                found.append((x, y, r + 1.5))
            i += 4
    return found


def wanted_controls(fields, max_speed):
    """Returns (accel, turn) wanted for one telemetry message."""
    x, y, direction, speed = (float(v) for v in fields[2:6])
    goal = math.degrees(math.atan2(-y, -x))
    # Dodge: if something is within 12 units and within 30 degrees of the
    # course to home, aim 45 degrees past it on the side home is.
    for ox, oy, keep in obstacles(fields):
        dist = math.hypot(ox - x, oy - y)
        bearing = math.degrees(math.atan2(oy - y, ox - x))
        off = wrap(bearing - goal)
        if dist < 12.0 + keep and abs(off) < 30.0 and dist < math.hypot(x, y):
            goal = bearing - 45.0 if off >= 0 else bearing + 45.0
    error = wrap(goal - direction)
    if abs(error) > 20:
        turn = 2 if error > 0 else -2
    elif abs(error) > 3:
        turn = 1 if error > 0 else -1
    else:
        turn = 0
    target = max_speed if abs(error) < 30 else 0.4 * max_speed
    accel = 1 if speed < target - 0.5 else (-1 if speed > target + 0.5 else 0)
    return accel, turn


def commands(have, want):
    """The commands that step the controls from `have` to `want`."""
    (accel, turn), out = have, ""
    while (accel, turn) != want:
        cmd = ""
        if want[0] != accel:
            step = 1 if want[0] > accel else -1
            accel += step
            cmd += "a" if step > 0 else "b"
        if want[1] != turn:
            step = 1 if want[1] > turn else -1
            turn += step
            cmd += "l" if step > 0 else "r"
        out += cmd + ";"
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=17676)
    args = p.parse_args()

    sock = socket.create_connection((args.host, args.port))
    pending, max_speed, last_answer, ending, run = "", 10.0, None, None, 0
    while True:
        try:
            data = sock.recv(4096)
        except ConnectionResetError:
            data = b""
        if not data:  # the server closes the connection after the last run
            break
        pending += data.decode("ascii")
        while ";" in pending:
            message, pending = pending.split(";", 1)
            letter, fields = parse(message)
            if letter == "I":
                max_speed = float(fields[5])
            elif letter == "T":
                now = millis(fields[0])
                # Commands take effect at the server's next poll (every 50 ms);
                # steer every 100 ms only, so each decision sees the last one.
                out = ""
                if last_answer is None or now >= last_answer + 100:
                    last_answer = now
                    have = (ACCEL.index(fields[1][0]) - 1, TURN.index(fields[1][1]) - 2)
                    out = commands(have, wanted_controls(fields, max_speed))
                sock.sendall((out + ";").encode("ascii"))
            elif letter in "CKS":
                ending = letter
            elif letter == "E":
                run += 1
                outcome = {"S": "reached home", "C": "crater", "K": "martian"}.get(ending, "time limit")
                print(f"run {run}: {outcome}, score {millis(fields[1])}", flush=True)
                last_answer, ending = None, None
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
