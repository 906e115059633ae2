#!/usr/bin/python3
"""A minimal Velsork controller on the velsork package's client: steers for
home, dodges what lies right ahead, prints a line per run.

    simple_controller.py [--host HOST] [--port PORT]

Every telemetry message gets one answer: the commands that step the
controls (maybe none), which the client ends with the empty command ";",
so it plays the real-time `server` and `velsork-fast --lockstep` alike.
Needs the velsork package (docs/python.md): installed, or the build tree's
on the path, e.g. PYTHONPATH=build/python.
"""

import argparse
import math
import sys

import velsork


def wrap(degrees):
    return (degrees + 180.0) % 360.0 - 180.0


def wanted_controls(t, max_speed):
    """(accel, turn) wanted after the telemetry record t: aim at home, or 45
    degrees past a boulder, crater or martian that lies within 12 units (and
    30 degrees) of the course to home."""
    goal = math.degrees(math.atan2(-t.y, -t.x))
    keep_away = [(b.x, b.y, b.r + 1.5) for b in t.boulders + t.craters] + [(m.x, m.y, 4.0) for m in t.martians]
    for ox, oy, keep in keep_away:
        dist = math.hypot(ox - t.x, oy - t.y)
        bearing = math.degrees(math.atan2(oy - t.y, ox - t.x))
        off = wrap(bearing - goal)
        if dist < 12.0 + keep and abs(off) < 30.0 and dist < math.hypot(t.x, t.y):
            goal = bearing - 45.0 if off >= 0 else bearing + 45.0
    error = wrap(goal - t.dir)
    turn = (2 if error > 0 else -2) if abs(error) > 20 else (1 if error > 0 else -1) if abs(error) > 3 else 0
    target = max_speed if abs(error) < 30 else 0.4 * max_speed
    accel = 1 if t.speed < target - 0.5 else (-1 if t.speed > target + 0.5 else 0)
    return accel, turn


def commands(have, want):
    """The commands that step the controls from `have` to `want`: each
    command moves acceleration and turn by at most one."""
    (accel, turn), out = have, b""
    while (accel, turn) != want:
        da = (want[0] > accel) - (want[0] < accel)
        dt = (want[1] > turn) - (want[1] < turn)
        accel, turn = accel + da, turn + dt
        out += {1: b"a", 0: b"", -1: b"b"}[da] + {1: b"l", 0: b"", -1: b"r"}[dt] + b";"
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=17676)
    args = p.parse_args()

    max_speed, last_decision, ending, run = 10.0, None, None, 0
    with velsork.Client(args.host, args.port) as client:
        for message in client:  # ends when the server closes after the last run
            if message.kind == "I":
                max_speed = message.max_speed
            elif message.kind == "T":
                # Commands take effect at the server's next poll (every 50
                # ms); decide every 100 ms only, so each decision sees the
                # controls the last one set.
                out = b""
                if last_decision is None or message.time_ms >= last_decision + 100:
                    last_decision = message.time_ms
                    have = (message.control.accel, message.control.turn)
                    out = commands(have, wanted_controls(message, max_speed))
                client.answer(out)
            elif message.kind in "CKS":
                ending = message.kind
            elif message.kind == "E":
                run += 1
                outcome = {"S": "reached home", "C": "crater", "K": "martian"}.get(ending, "time limit")
                print(f"run {run}: {outcome}, score {message.score}", flush=True)
                last_decision, ending = None, None
    return 0


if __name__ == "__main__":
    sys.exit(main())
