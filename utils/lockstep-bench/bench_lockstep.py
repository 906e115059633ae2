#!/usr/bin/env python3
"""Lockstep throughput: games on velsork-fast --lockstep against a trivial
controller, beside a bare loopback TCP ping-pong of the same message sizes.

    bench_lockstep.py --build BUILD [--cpus A,B] [--games N] [--port PORT]

For each map (maps/default.json, maps/large.json and a generated map of
100 000 objects with 100 martians per run) and each placement (the server
on CPU A and the controller on CPU B with taskset, then unpinned) it plays
N lockstep games with `lockstep-bench controller` and reports the median
of telemetry steps per wall second and game seconds per wall second. Then
`lockstep-bench ping` plays the same controller a ping-pong with messages
of the map's mean telemetry size, in the same placement: the round trips
per second that bound the lockstep rate. The last column is the ratio.

Every program listens on PORT (default 17790) of the loopback address and
is ended by its PID. Progress goes to standard error, the table to
standard output.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
WAITING = "waiting for client connection"
PING_SECONDS = 1.0  # the length of one ping-pong measurement, about


def pinned(cpu, argv):
    return argv if cpu is None else ["taskset", "-c", str(cpu)] + argv


def fields(line):
    """'telemetry 3 runs 1 ...' -> {'telemetry': 3.0, 'runs': 1.0, ...}"""
    words = line.split()
    return {words[i]: float(words[i + 1]) for i in range(0, len(words) - 1, 2)}


def serve_and_play(server_argv, ready_text, controller_argv, timeout):
    """Starts the server, waits for `ready_text` on its standard output,
    runs the controller to its end and returns the controller's counts."""
    server = subprocess.Popen(server_argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        while line and ready_text not in line:
            line = server.stdout.readline()
        if not line:
            raise RuntimeError("%s did not start: %s" % (server_argv, server.stderr.read()))
        out = subprocess.run(controller_argv, capture_output=True, text=True, timeout=timeout, check=True).stdout
        status = server.wait(timeout=timeout)
        if status != 0:
            raise RuntimeError("%s ended with %d: %s" % (server_argv, status, server.stderr.read()))
        return fields(out.strip().splitlines()[-1]), server.stdout.read()
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def lockstep_games(args, map_path, cpus, games):
    rows = []
    for _ in range(games):
        counts, _ = serve_and_play(
            pinned(cpus[0], [args.fast, "--lockstep", "--port", str(args.port), map_path]), WAITING,
            pinned(cpus[1], [args.bench, "controller", "--port", str(args.port)]), 600)
        rows.append(counts)
    return rows


def ping_pong(args, size, cpus, rate_guess):
    count = max(1000, int(rate_guess * PING_SECONDS))
    rates = []
    for _ in range(3):
        _, out = serve_and_play(
            pinned(cpus[0], [args.bench, "ping", "--size", str(size), "--count", str(count), "--port", str(args.port)]),
            "listening", pinned(cpus[1], [args.bench, "controller", "--port", str(args.port)]), 600)
        ping = fields(out.strip().splitlines()[-1])
        rates.append(ping["round-trips"] / ping["wall-s"])
    return statistics.median(rates)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True, help="the build directory")
    p.add_argument("--cpus", default="2,3", help="the two CPUs of the pinned placement (default 2,3)")
    p.add_argument("--games", type=int, default=5, help="games per map and placement (default 5)")
    p.add_argument("--port", type=int, default=17790, help="the port every program listens on (default 17790)")
    args = p.parse_args()
    args.fast = os.path.join(args.build, "tools", "velsork-fast", "velsork-fast")
    args.bench = os.path.join(args.build, "utils", "lockstep-bench", "lockstep-bench")
    cpus = [int(c) for c in args.cpus.split(",")]
    if len(cpus) != 2:
        p.error("--cpus takes two CPU numbers, such as 2,3")

    with tempfile.TemporaryDirectory() as tmp:
        big = os.path.join(tmp, "objects100k.json")
        print("bench_lockstep: writing the 100 000-object map", file=sys.stderr)
        with open(big, "w") as out:
            subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "velsork-genmap", "genmap.py"), "--objects",
                            "100000", "--martians", "100", "--runs", "2", "--size", "3600", "--time-limit", "60000",
                            "--seed", "1"], stdout=out, check=True)
        maps = [("default.json", os.path.join(SOURCE, "maps", "default.json")),
                ("large.json (5 000)", os.path.join(SOURCE, "maps", "large.json")),
                ("100 000 + 100 martians", big)]
        print("%-24s %-9s %7s %11s %11s %11s %11s %6s" % ("map", "cpus", "T bytes", "steps/s", "game s/s",
                                                          "ping-pong/s", "wall s", "ratio"))
        for name, path in maps:
            for placement, where in (("%d,%d" % tuple(cpus), cpus), ("unpinned", [None, None])):
                print("bench_lockstep: %s, %s" % (name, placement), file=sys.stderr)
                games = lockstep_games(args, path, where, args.games)
                steps = statistics.median(g["telemetry"] / g["wall-s"] for g in games)
                game_rate = statistics.median(g["game-ms"] / 1000.0 / g["wall-s"] for g in games)
                wall = statistics.median(g["wall-s"] for g in games)
                size = round(games[0]["telemetry-bytes"] / games[0]["telemetry"])
                ping = ping_pong(args, size, where, steps)
                print("%-24s %-9s %7d %11.0f %11.0f %11.0f %11.3f %6.2f" % (name, placement, size, steps, game_rate,
                                                                            ping, wall, steps / ping), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
