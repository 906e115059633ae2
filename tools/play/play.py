#!/usr/bin/env python3
"""Plays maps with a controller and tabulates the results.

    play.py --server PATH --controller "CMD ARGS" map1.json [map2.json ...]

For every map in turn: starts the server on the map, waits for its line
"waiting for client connection on port 17676", starts the controller
command, collects the server's result lines ("Round N: <outcome>; score =
<ms>") and waits for both programs to end, within a time-out derived from
the map's time limit and number of runs. Then prints one table for all
maps: a row per run with its outcome and score, the total per map and the
overall total (lower is better).

Exit status 0 when every server and controller ended with status 0, 1 when
one failed (non-zero status, signal, time-out, server not ready), 2 on a
usage error. Progress and failure details go to standard error; standard
output carries only the table.

Playing one map (play_map) depends on nothing but its arguments, and the
table (print_table) is made from the list of results in map order, so
games may also be played side by side with the same table.
"""

import argparse
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time

WAITING_LINE = "waiting for client connection on port 17676"
RESULT_LINE = re.compile(r"^Round (\d+): (.+); score = (~?\d+)$")
READY_TIMEOUT = 60.0  # seconds for the server to load its map
RUN_PAUSE = 1.0  # the server waits one second before every run
RUN_MARGIN = 2.0  # per run, for start-up work and a slow machine
GAME_MARGIN = 10.0  # per game
FAILURE_GRACE = 2.0  # seconds a server may go on after its controller failed


class MapResult:
    """What one game on one map gave."""

    def __init__(self, map_path):
        self.map_path = map_path
        self.runs = []  # (run number, outcome text, score in ms), in run order
        self.failures = []  # one text per program that failed

    @property
    def total(self):
        return sum(score for _, _, score in self.runs)

    @property
    def ok(self):
        return not self.failures


def game_timeout(map_path):
    """Seconds a whole game on this map may take: every run to its time limit."""
    try:
        with open(map_path, encoding="utf-8") as f:
            world = json.load(f)
        limit_ms = max(0, int(world["timeLimit"]))
        runs = len(world["runs"])
    except (OSError, ValueError, KeyError, TypeError):
        return GAME_MARGIN  # the server will refuse the map quickly
    return runs * (RUN_PAUSE + limit_ms / 1000.0 + RUN_MARGIN) + GAME_MARGIN


def parse_score(text):
    return -int(text[1:]) if text.startswith("~") else int(text)


def describe_end(name, status):
    if status is None:
        return f"{name} timed out"
    if status < 0:
        return f"{name} ended by signal {signal.Signals(-status).name}"
    return f"{name} exited with status {status}"


def tail(path, lines=5):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:]).rstrip()
    except OSError:
        return ""


def stop(process):
    """Kills one process we started, by its id, and reaps it."""
    if process.poll() is None:
        process.kill()
    process.wait()


def wait_for_game(srv, ctl, deadline):
    """Exit statuses of server and controller; None for one still running at
    the deadline. A controller that fails leaves a server that may never end
    (it may still be waiting for a connection): the server gets a short
    grace period, then counts as stopped."""
    controller_failed_at = None
    while time.monotonic() < deadline:
        if srv.poll() is not None and ctl.poll() is not None:
            break
        if ctl.poll() not in (None, 0):
            controller_failed_at = controller_failed_at or time.monotonic()
            if time.monotonic() > controller_failed_at + FAILURE_GRACE:
                break
        time.sleep(0.02)
    return {"server": srv.poll(), "controller": ctl.poll()}


def play_map(map_path, server, controller, timeout=None):
    """Plays one game: server on `map_path`, then the controller. Returns a MapResult."""
    result = MapResult(map_path)
    timeout = game_timeout(map_path) if timeout is None else timeout
    with tempfile.TemporaryDirectory(prefix="velsork-play-") as scratch:
        server_err = os.path.join(scratch, "server.err")
        controller_out = os.path.join(scratch, "controller.out")
        with open(server_err, "w") as err:
            srv = subprocess.Popen([server, map_path], stdout=subprocess.PIPE, stderr=err,
                                   stdin=subprocess.DEVNULL, text=True, bufsize=1)
        ready = threading.Event()  # the waiting line came, or the server's output ended
        waiting = []  # holds True once the waiting line came

        def read_server():
            for line in srv.stdout:
                line = line.rstrip("\n")
                if line == WAITING_LINE:
                    waiting.append(True)
                    ready.set()
                m = RESULT_LINE.match(line)
                if m:
                    result.runs.append((int(m.group(1)), m.group(2), parse_score(m.group(3))))
            ready.set()  # the server ended: stop waiting for it either way

        reader = threading.Thread(target=read_server, daemon=True)
        reader.start()
        ready.wait(READY_TIMEOUT)
        if not waiting:
            ended = ready.is_set()
            if ended:
                srv.wait()
            stop(srv)
            reader.join()
            why = describe_end("server", srv.returncode) if ended else "server never got ready"
            result.failures.append(f"{why} before the game: {tail(server_err)}".rstrip(": "))
            return result

        with open(controller_out, "w") as out:
            ctl = subprocess.Popen(shlex.split(controller), stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        statuses = wait_for_game(srv, ctl, time.monotonic() + timeout)
        for process in (srv, ctl):
            stop(process)
        reader.join()
        controller_failed = statuses["controller"] not in (None, 0)
        for name, detail in (("server", server_err), ("controller", controller_out)):
            if name == "server" and statuses[name] is None and controller_failed:
                result.failures.append("server stopped: its controller had failed")
            elif statuses[name] != 0:
                result.failures.append(f"{describe_end(name, statuses[name])}: {tail(detail)}".rstrip(": "))
    return result


def print_table(results, out=sys.stdout):
    """The summary of all games, in the order of `results`."""
    width = max([len("map")] + [len(r.map_path) for r in results])
    row = f"{{:<{width}}}  {{:>3}}  {{:<20}}  {{:>9}}\n"
    out.write(row.format("map", "run", "outcome", "score"))
    for r in results:
        for number, outcome, score in r.runs:
            out.write(row.format(r.map_path, number, outcome, score))
        status = "total" if r.ok else "total (FAILED)"
        out.write(row.format(r.map_path, "", status, r.total))
    out.write(row.format("all maps", "", "overall total", sum(r.total for r in results)))


def parse_args(argv):
    p = argparse.ArgumentParser(description="Play maps with a controller and tabulate the results.")
    p.add_argument("--server", required=True, help="path of the server program")
    p.add_argument("--controller", required=True, help='controller command line, e.g. "velsork-bot --quiet"')
    p.add_argument("maps", nargs="+", help="map files, played in this order")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    results = []
    for map_path in args.maps:
        print(f"play.py: playing {map_path}", file=sys.stderr, flush=True)
        result = play_map(map_path, args.server, args.controller)
        for failure in result.failures:
            print(f"play.py: {map_path}: {failure}", file=sys.stderr, flush=True)
        results.append(result)
    print_table(results)
    return 0 if all(r.ok for r in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
