#!/usr/bin/env python3
"""Plays maps with a controller and tabulates the results.

    play.py --server PATH --controller "CMD ARGS" map1.json [map2.json ...]
    play.py --fast PATH [--speed K] [--jobs N] --controller "CMD ARGS" maps...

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

With --fast the games are played on the time-scaled server (velsork-fast)
at --speed K (default 20): the same games, K times sooner, as long as the
controller keeps up. --jobs N plays up to N games at a time, each on its own
port (17700 + slot); the controller command then must contain "{port}",
which is replaced by the game's port (it is replaced by 17676 otherwise).
The table is the same as for one game at a time: rows in map order.
"""

import argparse
import concurrent.futures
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

SERVER_PORT = 17676  # the port of `server`, and of a lone game on velsork-fast
FIRST_JOB_PORT = 17700  # games side by side: this port plus the slot number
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


def game_timeout(map_path, speed=1.0):
    """Seconds a whole game on this map may take: every run to its time limit
    (in game time, which runs `speed` times faster than real time)."""
    try:
        with open(map_path, encoding="utf-8") as f:
            world = json.load(f)
        limit_ms = max(0, int(world["timeLimit"]))
        runs = len(world["runs"])
    except (OSError, ValueError, KeyError, TypeError):
        return GAME_MARGIN  # the server will refuse the map quickly
    return runs * ((RUN_PAUSE + limit_ms / 1000.0) / speed + RUN_MARGIN) + GAME_MARGIN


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


class Server:
    """How games are served: `server` on its fixed port, or velsork-fast at a
    speed on a port of our choice."""

    def __init__(self, path, fast=False, speed=1.0):
        self.path = path
        self.fast = fast
        self.speed = speed if fast else 1.0

    def command(self, map_path, port):
        if not self.fast:
            return [self.path, map_path]
        return [self.path, "--speed", f"{self.speed:g}", "--port", str(port), map_path]


def play_map(map_path, server, controller, timeout=None, port=SERVER_PORT):
    """Plays one game: the server (a path, or a Server) on `map_path` and
    `port`, then the controller with "{port}" replaced. Returns a MapResult."""
    result = MapResult(map_path)
    server = server if isinstance(server, Server) else Server(server)
    timeout = game_timeout(map_path, server.speed) if timeout is None else timeout
    waiting_line = f"waiting for client connection on port {port}"
    with tempfile.TemporaryDirectory(prefix="velsork-play-") as scratch:
        server_err = os.path.join(scratch, "server.err")
        controller_out = os.path.join(scratch, "controller.out")
        with open(server_err, "w") as err:
            srv = subprocess.Popen(server.command(map_path, port), stdout=subprocess.PIPE, stderr=err,
                                   stdin=subprocess.DEVNULL, text=True, bufsize=1)
        ready = threading.Event()  # the waiting line came, or the server's output ended
        waiting = []  # holds True once the waiting line came

        def read_server():
            for line in srv.stdout:
                line = line.rstrip("\n")
                if line == waiting_line:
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
            ctl = subprocess.Popen(shlex.split(controller.replace("{port}", str(port))), stdout=out, stderr=subprocess.STDOUT,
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
    p.add_argument("--server", help="path of the server program")
    p.add_argument("--fast", help="path of velsork-fast: play the games time-scaled")
    p.add_argument("--speed", type=float, default=20.0, help="speed of velsork-fast (default 20)")
    p.add_argument("--jobs", type=int, default=1, help="games played at a time (needs --fast)")
    p.add_argument("--controller", required=True,
                   help='controller command line, e.g. "velsork-bot --quiet --port {port}"')
    p.add_argument("maps", nargs="+", help="map files, tabulated in this order")
    args = p.parse_args(argv)
    if (args.server is None) == (args.fast is None):
        p.error("give exactly one of --server and --fast")
    if not 0 < args.speed <= 1000:
        p.error("--speed must lie in (0, 1000]")
    if args.jobs < 1:
        p.error("--jobs must be at least 1")
    if args.jobs > 1 and args.fast is None:
        p.error("--jobs needs --fast: the server has one fixed port")
    if args.jobs > 1 and "{port}" not in args.controller:
        p.error('--jobs needs "{port}" in the controller command')
    return args


def play_one(map_path, server, controller, port):
    print(f"play.py: playing {map_path}", file=sys.stderr, flush=True)
    result = play_map(map_path, server, controller, port=port)
    for failure in result.failures:
        print(f"play.py: {map_path}: {failure}", file=sys.stderr, flush=True)
    return result


def main(argv):
    args = parse_args(argv)
    server = Server(args.fast, fast=True, speed=args.speed) if args.fast else Server(args.server)
    if args.jobs == 1:
        results = [play_one(m, server, args.controller, SERVER_PORT) for m in args.maps]
    else:
        # Each game borrows a free slot, and with it a port, for as long as it runs.
        slots = list(range(args.jobs))
        lock = threading.Lock()

        def play_in_slot(map_path):
            with lock:
                slot = slots.pop()
            try:
                return play_one(map_path, server, args.controller, FIRST_JOB_PORT + slot)
            finally:
                with lock:
                    slots.append(slot)

        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = list(pool.map(play_in_slot, args.maps))
    print_table(results)
    return 0 if all(r.ok for r in results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
