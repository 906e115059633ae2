#!/usr/bin/python3
"""Environment steps per second of the Python package, beside the same games
played through the lockstep TCP server.

    bench/bench_python.py [--build build] [--seconds 3] [--pair ROUNDS [--slice 0.25] [--against OLD_BUILD]]
                          [--memory]
                          [--lockstep GAMES]

For the default map and a generated map of 10 000 objects with 100 martians
in every run, it measures:
  - velsork.Env, one process, one core: env.step in a loop, reset at the end
    of each episode;
  - velsork.VectorEnv with 1, 2, 4, 8 threads and one per core (those not
    above the core count), 64 games per thread: steps/s counts every game's
    step, per core divides by the threads, and the scaling is the figure
    over the one for 1 thread;
  - the same with a linear policy between the calls (the observations times
    a 9 x 68 matrix, as examples/train_cem.py does), at 8 threads;
  - velsork-fast --lockstep over TCP, with velsork.Client answering every
    telemetry: one step is one telemetry answered;
and, on the default map's terrain, Env and VectorEnv (8 threads) drawing an
episode from the five bundled maps, and on a new generated map (100
objects, 3 martians, size 200) for every episode.
With --pair ROUNDS it measures only the pair that the goal of one thread
stepping many games is set against, on the 10 000-object map: one Env, and
one VectorEnv of 64 games on 1 thread, both made once and then stepped in
turn, --slice seconds each (0.25 by default), --seconds of each per round;
it prints every round's steps/s of both and their ratio (the VectorEnv's
over the Env's), then the smallest and the median ratio. Slices this short
keep a drift of the machine's speed out of the ratio.

    bench/bench_python.py --pair 10 --seconds 2

With --against OLD_BUILD as well, it measures the pair of both builds in
one run: each build's Env and VectorEnv live in a process of their own,
and the four take their turns one after the other (only one runs at a
time), so that the machine's drift falls on both builds alike. Every
round prints both builds' steps/s and ratios, and the new build's steps/s
over the old one's; then the medians.

    bench/bench_python.py --build build --against ../main/build --pair 10 --seconds 2

With --lockstep GAMES it measures only the lockstep TCP server on both
maps, GAMES whole games on each: a fixed amount of work, so that the time
of the whole process compares two builds.

    bench/bench_python.py --lockstep 20

With --memory it measures only the memory an extra game holds on the
10 000-object map: the resident memory of a process with a VectorEnv of 65
games, less that of one with a VectorEnv of 1 game, over 64, both after
2 500 steps.

Every figure comes with the process's user and system CPU time over its
measurement, as a share of the wall time (100 % is one core). Every player
uses the same fixed random action sequence. A benchmark, not a test: the
figures depend on the machine and on what else runs on it, so it prints the
load average before and after. With --build naming an older build, the
modes that build does not have are left out.
"""

import argparse
import json
import os
import resource
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

import numpy as np

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
GAMES_PER_THREAD = 64


def actions(count, seed=0):
    return np.random.default_rng(seed).integers(0, 9, count)


class Measured:
    """Steps per second with the process's user and system CPU time per
    second of wall time over the measurement."""

    def __enter__(self):
        self.usage = resource.getrusage(resource.RUSAGE_SELF)
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        usage = resource.getrusage(resource.RUSAGE_SELF)
        wall = time.perf_counter() - self.start
        self.user = (usage.ru_utime - self.usage.ru_utime) / wall
        self.system = (usage.ru_stime - self.usage.ru_stime) / wall


def measure(play, *args, **kwargs):
    """(steps/s, user CPU share, system CPU share) of play(*args, **kwargs)."""
    with Measured() as m:
        rate = play(*args, **kwargs)
    return rate, m.user, m.system


def bench_env(velsork, map_path, seconds, **kwargs):
    env = velsork.Env(map_path, seed=1, **kwargs)
    env.reset()
    plan = actions(1 << 16).tolist()
    steps, start = 0, time.perf_counter()
    while True:
        for a in plan[:4096]:
            _, _, terminated, _, _ = env.step(a)
            if terminated:
                env.reset()
        steps += 4096
        plan = plan[4096:] + plan[:4096]
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return steps / elapsed


def bench_vector(velsork, map_path, threads, seconds, policy=False, **kwargs):
    n = GAMES_PER_THREAD * threads
    vec = velsork.VectorEnv(map_path, n, threads=threads, seed=1, **kwargs)
    obs, _ = vec.reset()
    plan = actions(n * 256).reshape(256, n)
    weights = np.random.default_rng(1).normal(size=(obs.shape[1], 9)).astype(np.float32)
    calls, start = 0, time.perf_counter()
    while True:
        for row in plan[:32]:
            if policy:
                row = np.argmax(obs @ weights, axis=1)
            obs = vec.step(row)[0]
        calls += 32
        plan = np.roll(plan, -32, axis=0)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            vec.close()
            return calls * n / elapsed


class PairPlayers:
    """One Env and one VectorEnv (64 games, 1 thread) on one map, made once
    and stepped in turns: turn("env" or "vec", seconds) steps one of them
    for at least that long and gives (steps, seconds taken)."""

    def __init__(self, velsork, map_path):
        self.env = velsork.Env(map_path, seed=1)
        self.env.reset()
        self.vec = velsork.VectorEnv(map_path, GAMES_PER_THREAD, threads=1, seed=1)
        self.vec.reset()
        self.plan = actions(1 << 16).tolist()
        self.rows = actions(GAMES_PER_THREAD * 256).reshape(256, GAMES_PER_THREAD)
        self.done = {"env": 0, "vec": 0}

    def turn(self, kind, duration):
        steps, start = 0, time.perf_counter()
        while True:
            if kind == "env":
                for _ in range(64):
                    if self.env.step(self.plan[self.done["env"] % len(self.plan)])[2]:
                        self.env.reset()
                    self.done["env"] += 1
                steps += 64
            else:
                self.vec.step(self.rows[self.done["vec"] % len(self.rows)])
                self.done["vec"] += 1
                steps += GAMES_PER_THREAD
            elapsed = time.perf_counter() - start
            if elapsed >= duration:
                return steps, elapsed

    def close(self):
        self.vec.close()


def pair_rounds(turn, players, rounds, seconds, slice_seconds, alternate=False):
    """players take turns of slice_seconds through turn(player, slice): per
    round {player: steps/s} over at least `seconds` of each. With
    `alternate`, every other round takes the turns from the other end."""
    for player in players:  # warm each up
        turn(player, slice_seconds)
    figures = []
    for k in range(rounds):
        order = players[::-1] if alternate and k % 2 else players
        totals = {player: [0, 0.0] for player in players}
        while min(elapsed for _, elapsed in totals.values()) < seconds:
            for player in order:
                steps, elapsed = turn(player, slice_seconds)
                totals[player][0] += steps
                totals[player][1] += elapsed
        figures.append({player: steps / elapsed for player, (steps, elapsed) in totals.items()})
    return figures


def bench_pair(velsork, map_path, rounds, seconds, slice_seconds):
    """Env against VectorEnv (64 games, 1 thread) on one map, in turns of
    slice_seconds: [(Env steps/s, VectorEnv steps/s)] per round."""
    pair = PairPlayers(velsork, map_path)
    figures = pair_rounds(pair.turn, ["env", "vec"], rounds, seconds, slice_seconds)
    pair.close()
    return [(f["env"], f["vec"]) for f in figures]


def serve_pair_turns(velsork, map_path):
    """The worker of --against: reads "env SECONDS" or "vec SECONDS" lines,
    answers each with "STEPS ELAPSED" once the turn is over."""
    pair = PairPlayers(velsork, map_path)
    print("ready", flush=True)
    for line in sys.stdin:
        kind, duration = line.split()
        steps, elapsed = pair.turn(kind, float(duration))
        print(steps, elapsed, flush=True)
    pair.close()


def bench_pair_against(builds, map_path, rounds, seconds, slice_seconds):
    """bench_pair for each of builds {name: directory}, each in a worker
    process, all four players taking turns: per round {(name, kind): steps/s}."""
    workers = {}
    try:
        for name, build in builds.items():
            workers[name] = subprocess.Popen(
                [sys.executable, __file__, "--build", str(build), "--pair-turns", map_path],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for worker in workers.values():
            if worker.stdout.readline().strip() != "ready":
                raise RuntimeError("a worker of --against did not start")

        def turn(player, duration):
            worker = workers[player[0]]
            worker.stdin.write(f"{player[1]} {duration}\n")
            worker.stdin.flush()
            steps, elapsed = worker.stdout.readline().split()
            return int(steps), float(elapsed)

        players = [(name, kind) for name in builds for kind in ("env", "vec")]
        return pair_rounds(turn, players, rounds, seconds, slice_seconds, alternate=True)
    finally:
        for worker in workers.values():
            worker.stdin.close()
        for worker in workers.values():
            try:
                worker.wait(timeout=30)
            except subprocess.TimeoutExpired:
                worker.kill()
                worker.wait()


def median(values):
    """The middle value (of an even count, the upper of the two middle ones)."""
    return sorted(values)[len(values) // 2]


def print_pair_against(figures):
    print(f"{'round':>5} {'Env old':>9} {'Vec old':>9} {'ratio':>6} {'Env new':>9} {'Vec new':>9} {'ratio':>6}"
          f" {'Env new/old':>11} {'Vec new/old':>11}")
    columns = {"ratio old": [], "ratio new": [], "Env new/old": [], "VectorEnv new/old": []}
    for k, f in enumerate(figures):
        eo, vo, en, vn = f[("old", "env")], f[("old", "vec")], f[("new", "env")], f[("new", "vec")]
        for column, value in zip(columns, (vo / eo, vn / en, en / eo, vn / vo)):
            columns[column].append(value)
        print(f"{k + 1:5} {eo:9.0f} {vo:9.0f} {vo / eo:6.3f} {en:9.0f} {vn:9.0f} {vn / en:6.3f}"
              f" {en / eo:11.3f} {vn / vo:11.3f}", flush=True)
    print("medians: " + ", ".join(f"{column} {median(values):.3f}"
                                  for column, values in columns.items()))


# Run in a process of its own: the resident memory after 2 500 steps of a
# VectorEnv of n games on one thread.
RESIDENT_AFTER_STEPS = """
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import velsork
n = int(sys.argv[3])
vec = velsork.VectorEnv(sys.argv[2], n, threads=1, seed=1)
vec.reset()
rows = np.random.default_rng(0).integers(0, 9, (256, n))
for k in range(2500):
    vec.step(rows[k % 256])
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmRSS:")))
"""


def resident_kib(build, map_path, games):
    """Resident memory in KiB of a process after 2 500 steps of `games` games."""
    out = subprocess.run([sys.executable, "-c", RESIDENT_AFTER_STEPS, str(build / "python"), map_path, str(games)],
                         check=True, capture_output=True, text=True).stdout
    return int(out.split()[-1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bench_tcp(velsork, fast, map_path, seconds, games=None):
    """Whole lockstep games until `seconds` have passed, or `games` of
    them: telemetry steps answered per second."""
    plan = actions(1 << 16).tolist()
    steps, played, start = 0, 0, time.perf_counter()
    while (played < games) if games else (time.perf_counter() - start < seconds):
        played += 1
        port = free_port()
        server = subprocess.Popen([fast, "--lockstep", "--port", str(port), map_path],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            server.stdout.readline()  # the waiting line: it listens now
            with velsork.Client("127.0.0.1", port, timeout=60) as client:
                for message in client:
                    if message.kind == "T":
                        client.answer(velsork.ACTION_COMMANDS[plan[steps % len(plan)]])
                        steps += 1
            server.communicate(timeout=60)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
    return steps / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(SOURCE_DIR / "build"), help="the build directory")
    parser.add_argument("--seconds", type=float, default=3.0, help="time of each measurement")
    parser.add_argument("--pair", type=int, metavar="ROUNDS",
                        help="only Env against VectorEnv (64 games, 1 thread) on the 10 000-object map, ROUNDS rounds")
    parser.add_argument("--slice", type=float, default=0.25, help="with --pair: seconds of one turn")
    parser.add_argument("--against", metavar="OLD_BUILD",
                        help="with --pair: also the pair of the build OLD_BUILD, in the same turns")
    parser.add_argument("--pair-turns", metavar="MAP", help=argparse.SUPPRESS)  # the worker of --against
    parser.add_argument("--lockstep", type=int, metavar="GAMES",
                        help="only the lockstep TCP server, GAMES whole games on each map")
    parser.add_argument("--memory", action="store_true",
                        help="only the memory an extra game holds on the 10 000-object map")
    args = parser.parse_args()
    if args.pair is not None and (args.pair < 1 or not args.slice > 0):
        parser.error("--pair takes at least 1 round, and --slice a positive time")
    if args.lockstep is not None and args.lockstep < 1:
        parser.error("--lockstep takes at least 1 game")
    if args.against is not None and args.pair is None:
        parser.error("--against goes with --pair")
    build = pathlib.Path(args.build).resolve()
    sys.path.insert(0, str(build / "python"))
    import velsork  # noqa: E402 (the build tree's package)

    if args.pair_turns is not None:
        serve_pair_turns(velsork, args.pair_turns)
        return

    fast = str(build / "tools" / "velsork-fast" / "velsork-fast")
    print(f"velsork {getattr(velsork, '__version__', '(no version)')} from {build}")
    cores = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as tmp:
        large = pathlib.Path(tmp) / "large.json"
        generated = subprocess.run([sys.executable, str(SOURCE_DIR / "tools" / "velsork-genmap" / "genmap.py"),
                                    "--objects", "10000", "--martians", "100", "--runs", "3", "--seed", "1",
                                    "--size", "2000"], check=True, capture_output=True, text=True).stdout
        large.write_text(generated)
        if args.memory:
            one, many = resident_kib(build, str(large), 1), resident_kib(build, str(large), 65)
            print(f"resident memory after 2 500 steps: 1 game {one} KiB, 65 games {many} KiB; "
                  f"per extra game {(many - one) / 64:.1f} KiB")
            return
        if args.pair is not None:
            print(f"{cores} cores, Env and VectorEnv ({GAMES_PER_THREAD} games, 1 thread) on 10 000 objects, "
                  f"100 martians, in turns of {args.slice:g} s, {args.seconds:g} s of each per round, "
                  f"load average {os.getloadavg()[0]:.2f}")
            if args.against is not None:
                old_build = pathlib.Path(args.against).resolve()
                print(f"old: {old_build}, new: {build}")
                print_pair_against(bench_pair_against({"old": old_build, "new": build}, str(large), args.pair,
                                                      args.seconds, args.slice))
                print(f"load average {os.getloadavg()[0]:.2f}")
                return
            print(f"{'round':>5} {'Env':>10} {'VectorEnv':>10} {'ratio':>7}")
            ratios = []
            for k, (one, many) in enumerate(bench_pair(velsork, str(large), args.pair, args.seconds, args.slice)):
                ratios.append(many / one)
                print(f"{k + 1:5} {one:10.0f} {many:10.0f} {many / one:7.3f}", flush=True)
            print(f"ratio: smallest {min(ratios):.3f}, median {median(ratios):.3f}; "
                  f"load average {os.getloadavg()[0]:.2f}")
            return
        maps = [("default map", str(SOURCE_DIR / "maps" / "default.json")),
                ("10 000 objects, 100 martians", str(large))]
        if args.lockstep is not None:
            print(f"{cores} cores, {args.lockstep} lockstep games per map, load average {os.getloadavg()[0]:.2f}")
        else:
            print(f"{cores} cores, {args.seconds:g} s per figure, {GAMES_PER_THREAD} games per VectorEnv thread, "
                  f"load average {os.getloadavg()[0]:.2f}")
        print(f"{'map':30} {'player':34} {'steps/s':>10} {'per core':>10} {'scaling':>8} {'user':>6} {'sys':>6}")
        results = []

        def report(name, player, used, figure, one=None):
            rate, user, system = figure
            result = {"map": name, "player": player, "cores": used, "steps_per_s": round(rate),
                      "user": round(user, 3), "system": round(system, 3)}
            scaling = ""
            if one:
                result["scaling"] = round(rate / one, 2)
                scaling = f"{rate / one:.2f}x"
            print(f"{name:30} {player:34} {rate:10.0f} {rate / used:10.0f} {scaling:>8} {user:6.0%} {system:6.0%}",
                  flush=True)
            results.append(result)

        if args.lockstep is not None:
            for name, path in maps:
                report(name, "lockstep TCP server", 1,
                       measure(bench_tcp, velsork, fast, path, None, args.lockstep))
            print(f"load average {os.getloadavg()[0]:.2f}")
            return
        for name, path in maps:
            report(name, "Env", 1, measure(bench_env, velsork, path, args.seconds))
            one = None
            for threads in sorted({t for t in (1, 2, 4, 8) if t <= cores} | {cores}):
                figure = measure(bench_vector, velsork, path, threads, args.seconds)
                one = one or figure[0]
                report(name, f"VectorEnv, {threads} thread" + ("s" if threads > 1 else ""), threads, figure, one)
            threads = min(8, cores)
            report(name, f"VectorEnv, {threads} threads, linear policy", threads,
                   measure(bench_vector, velsork, path, threads, args.seconds, True))
            report(name, "lockstep TCP server", 1, measure(bench_tcp, velsork, fast, path, args.seconds))
        threads = min(8, cores)
        variety = [("several maps (the 5 bundled)", {"maps": sorted(str(p) for p in (SOURCE_DIR / "maps").glob("*.json"))}),
                   ("a generated map per episode", {"generate": {"objects": 100, "martians": 3, "size": 200}})]
        for name, kwargs in variety:
            try:
                report(name, "Env", 1, measure(bench_env, velsork, None, args.seconds, **kwargs))
                report(name, f"VectorEnv, {threads} threads", threads,
                       measure(bench_vector, velsork, None, threads, args.seconds, **kwargs))
            except TypeError:
                print(f"{name:30} (not in this build)")
        print(f"load average {os.getloadavg()[0]:.2f}")
        print(json.dumps(results))


if __name__ == "__main__":
    main()
