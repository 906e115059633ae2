"""`velsork-contest run`: builds what is new, plays what is missing, keeps
every game in the database as it ends.

A game is (submission version, map, seed). The plan is every game of every
current version that built, in submission, map, seed order, less those the
database holds: so a rerun after a kill plays only what is missing, and a
changed submission (a new content hash) plays only its own games.

Games at a time: in lockstep, `jobs` (contest.toml or --jobs). In real
time, also at most real_time_slots(): every game gets one core for its
server and one for its controller and recorder, disjoint from every other
game's, and the runner keeps one core of its own (see cpu_plan()).
"""

import concurrent.futures
import json
import os
import queue
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from velsork_play import games as play_games, results as play_results, runner as play_runner

from . import confine, database, folder, gamehost, kit, lateness

LATE_REPLAYS = 2  # a game later than lateness.LATE_MS is played at most this many times more
LOG_LIMIT = 1024 * 1024  # bytes of a build log kept
GAME_MARGIN = 30.0  # seconds beyond the game's own time-out for its namespace to end
CONTROLLER_ENV = {"HOME": "/tmp", "LANG": "C.UTF-8", "PYTHONDONTWRITEBYTECODE": "1"}
# The runner's sanitizer settings reach the submissions' commands too, so a
# kit built with the sanitizers (its sample controller, its Python package)
# runs confined: leak detection needs ptrace, which the filter refuses, so
# ASAN_OPTIONS should turn it off. VELSORK_CONTROLLER_PRELOAD becomes their
# LD_PRELOAD (the instrumented Python package needs the sanitizer's runtime
# loaded first), without preloading it into every program the runner starts.
SANITIZER_ENV = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")
PRELOAD_ENV = "VELSORK_CONTROLLER_PRELOAD"


def cpu_plan(cpus, games_wanted):
    """[(server cpus, controller cpus)] for each game slot, as taskset lists.
    With 5 cores or more, core 0 stays for the runner and each slot takes
    two more: (cores - 1) // 2 slots. With 2 to 4 cores, one slot: the server
    on one core, the controller on the others. With one core, one slot,
    unpinned."""
    cpus = sorted(cpus)
    if len(cpus) == 1:
        return [(None, None)]
    if len(cpus) < 5:
        return [(str(cpus[-1]), ",".join(str(c) for c in cpus[:-1]))]
    slots = min(games_wanted, (len(cpus) - 1) // 2)
    return [(str(cpus[1 + 2 * k]), str(cpus[2 + 2 * k])) for k in range(slots)]


def real_time_priority_allowed():
    """Whether this runner may give the server SCHED_FIFO (root, or an
    RLIMIT_RTPRIO that allows it, and a kernel that grants it here)."""
    if shutil.which("chrt") is None:
        return False
    return subprocess.run(["chrt", "-f", gamehost.FIFO_PRIORITY, "true"], capture_output=True).returncode == 0


def store_dir(contest, version, *parts):
    return os.path.join(contest.store, *parts[:1], version["folder"], version["hash"][:16], *parts[1:])


def game_folder(info, seed):
    return f"{os.path.splitext(folder.map_name(info))[0]}.s{seed}"


def _limit_dict(limits, build=False):
    return {"memory_mib": limits.build_memory_mib if build else limits.memory_mib, "processes": limits.processes,
            "cpu_seconds": limits.build_seconds if build else limits.cpu_seconds, "tmp_mib": limits.tmp_mib}


def _readable():
    """The kit's folders a submission sees: {host folder: path inside}."""
    out = {}
    for k, d in enumerate(kit.controller_path_dirs()):
        out[d] = f"{confine.KIT_DIR}/bin{k}"
    for k, d in enumerate(kit.python_path_dirs()):
        out[d] = f"{confine.KIT_DIR}/python{k}"
    return out


def _controller_env():
    env = dict(CONTROLLER_ENV)
    inside = list(_readable().values())
    env["PATH"] = os.pathsep.join([p for p in inside if "/bin" in p] + ["/usr/local/bin", "/usr/bin", "/bin"])
    python = [p for p in inside if "/python" in p]
    if python:
        env["PYTHONPATH"] = os.pathsep.join(python)
    env.update({k: os.environ[k] for k in SANITIZER_ENV if k in os.environ})
    if os.environ.get(PRELOAD_ENV):
        env["LD_PRELOAD"] = os.environ[PRELOAD_ENV]
    return env


def build(contest, sub, conn):
    """Copies the submission into the store and builds the copy confined, with
    no network, within the build limits; returns its database row."""
    row = database.version(conn, sub.folder, sub.content_hash)
    target = os.path.join(contest.store, "builds", sub.folder, sub.content_hash[:16])
    if row is not None and os.path.isdir(target):
        return row
    if os.path.exists(target):
        shutil.rmtree(target)
    shutil.copytree(sub.path, target, symlinks=True)
    status, log = "nothing to build", ""
    if sub.build:
        uid = confine.slot_uid(0)
        argv = confine.confined(shlex.split(sub.build), workdir=target, writable_workdir=True,
                                readable=_readable(), env=_controller_env(), limits=_limit_dict(contest.limits, True),
                                network=False, uid=uid)
        with tempfile.TemporaryFile() as out:
            build_limits = _limit_dict(contest.limits, True)
            confined = confine.start(argv, stdout=out, stderr=subprocess.STDOUT)
            try:
                code = confined.process.wait(contest.limits.build_seconds)
                ending = f"build exited with status {code}" if code >= 0 else play_games.describe_end("build", code)
                if confined.limit_hit() == "memory":
                    ending = f"memory limit {build_limits['memory_mib']} MiB: {ending}"
            except subprocess.TimeoutExpired:
                code = None
                ending = f"build time limit {contest.limits.build_seconds} s: stopped"
            confined.end()
            out.seek(0)
            log = out.read(LOG_LIMIT).decode("utf-8", errors="replace")
        log += ("" if log.endswith("\n") or not log else "\n") + ending + "\n"
        status = "built" if code == 0 else "failed"
    _readable_by_all(target)
    if row is None:
        row = database.add_version(conn, sub, status, log)
    return row


def _readable_by_all(path):
    for root, dirs, files in os.walk(path):
        os.chmod(root, 0o755)
        for f in files:
            p = os.path.join(root, f)
            if not os.path.islink(p):
                os.chmod(p, 0o755 if os.stat(p).st_mode & 0o100 else 0o644)


class Game:
    """One game to play: everything a worker needs, as plain data."""

    def __init__(self, contest, version, info, seed):
        self.version = dict(version)
        self.map = info
        self.seed = seed
        self.mode = contest.mode
        self.work = os.path.join(contest.store, "builds", version["folder"], version["hash"][:16])
        self.limits = contest.limits
        self.live_dir = os.path.join(contest.store, "live", version["folder"], version["hash"][:16],
                                     game_folder(info, seed))

    @property
    def label(self):
        return f"{self.version['folder']} on {folder.map_name(self.map)} seed {self.seed}"

    def setup(self, scratch, slot, cpus, fifo, programs):
        uid = confine.slot_uid(slot)
        out_dir = os.path.join(scratch, "out")
        os.makedirs(out_dir, exist_ok=True)
        command = self.version["run"].replace("{port}", str(gamehost.RECORDER_PORT)).replace(
            "{debug}", f"{confine.GAME_DIR}/debug.jsonl")
        controller = confine.confined(shlex.split(command), workdir=self.work, game_dir=out_dir,
                                      readable=_readable(), env=_controller_env(),
                                      limits=_limit_dict(self.limits), network=True, uid=uid)
        servers = play_games.Servers("real-time" if self.mode == "realtime" else "lockstep", "")
        return {"mode": self.mode, "map": self.map.path, "seed": self.seed, "runs": self.map.runs,
                "timeout": servers.timeout(self.map), "game_dir": scratch, "controller": controller,
                "output_bytes": self.limits.output_kib * 1024, "server_cpus": cpus[0], "controller_cpus": cpus[1],
                "limits": _limit_dict(self.limits),
                "fifo": fifo, **programs}


def play_in_namespace(setup, tool):
    """Plays a game setup in a network namespace of its own; returns the
    result with the files the game left (recording, debug drawing, output)."""
    setup_path = os.path.join(setup["game_dir"], "setup.json")
    with open(setup_path, "w", encoding="utf-8") as f:
        json.dump(setup, f)
    argv = ["bwrap", "--unshare-net", "--dev-bind", "/", "/", "--die-with-parent", "--",
            sys.executable, tool, "game", setup_path]
    process = play_games.start(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = process.communicate(timeout=setup["timeout"] + GAME_MARGIN)
        result = json.loads(out) if process.returncode == 0 and out.strip() else None
    except subprocess.TimeoutExpired:
        result, err = None, "the game's namespace did not end in time"
    except ValueError:
        result = None
    finally:
        play_games.stop(process)
    if result is None:
        result = {"runs": [], "failure": f"the game could not be played: {err.strip()[-500:]}",
                  "server_status": None, "controller_status": None, "output_dropped": 0}
    for name in ("game.vrec", "controller.out"):
        result[name] = _read(os.path.join(setup["game_dir"], name))
    result["debug.jsonl"] = _read(os.path.join(setup["game_dir"], "out", "debug.jsonl"))
    return result


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


class Runner:
    """Plays games on `jobs` slots of this machine (threads), or on Dask."""

    def __init__(self, contest, jobs, tool, dask=None, on_start=None):
        self.contest = contest
        self.tool = tool  # this program's script: `tool game SETUP` plays a game
        self.programs = {"fast": kit.find("fast"), "record": kit.find("record")}
        self.fifo = False
        cpus = [(None, None)] * jobs
        if contest.mode == "realtime":
            self.programs["server"] = kit.find("server")
            cpus = cpu_plan(os.sched_getaffinity(0), jobs)
            self.fifo = real_time_priority_allowed()
        self.slots = queue.Queue()
        for k, c in enumerate(cpus):
            self.slots.put((k, c))
        self.jobs = len(cpus)
        self.dask = dask
        self.on_start = on_start or (lambda game, path: None)

    def play(self, game):
        """Plays one game until it is on time or out of replays; returns
        (result, attempts, per-attempt lateness)."""
        slot, cpus = self.slots.get()
        started = time.monotonic()
        try:
            attempts, late = 0, []
            while True:
                attempts += 1
                if os.path.exists(game.live_dir):
                    shutil.rmtree(game.live_dir)
                os.makedirs(game.live_dir)
                self.on_start(game, os.path.join(game.live_dir, "game.vrec"))
                result = play_in_namespace(game.setup(game.live_dir, slot, cpus, self.fifo, self.programs), self.tool)
                result["lateness"] = None
                if game.mode == "realtime" and result["game.vrec"]:
                    result["lateness"] = lateness.summary(lateness.lateness_ms(result["game.vrec"]))
                    late.append(result["lateness"]["max"] if result["lateness"] else None)
                on_time = not result["lateness"] or result["lateness"]["max"] <= lateness.LATE_MS
                if on_time or result["failure"] or attempts > LATE_REPLAYS:
                    result["wall_s"] = time.monotonic() - started
                    return result, attempts, late
        finally:
            self.slots.put((slot, cpus))

    def run(self, todo):
        """Yields (game, result, attempts, lateness list) as games end."""
        if self.dask:
            client, cluster = play_runner.open_cluster(self.dask)
            try:
                futures = {client.submit(_remote_play, self.contest, g, self.tool, pure=False): g for g in todo}
                import distributed
                for future in distributed.as_completed(futures):
                    yield (futures[future], *future.result())
            finally:
                client.close()
                if cluster is not None:
                    cluster.close()
            return
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.jobs) as pool:
            futures = {pool.submit(self.play, g): g for g in todo}
            try:
                for future in concurrent.futures.as_completed(futures):
                    yield (futures[future], *future.result())
            finally:
                for f in futures:
                    f.cancel()


def _remote_play(contest, game, tool):
    """A game on a Dask worker: one slot of its own, a scratch folder of its
    own (the files come back in the result). The worker sees the contest's
    store and the kit at the same paths (one machine, or a shared file
    system)."""
    runner = Runner(contest, 1, tool)
    with tempfile.TemporaryDirectory(prefix="velsork-contest-") as scratch:
        game.live_dir = os.path.join(scratch, "game")
        return runner.play(game)


def records_of(game, result):
    """One record per run of the map, as velsork-play makes them: a missing
    run is the map's worst case."""
    by_run = {run: (outcome, score, line) for run, outcome, score, line in result["runs"]}
    out = []
    for run in range(1, game.map.runs + 1):
        worst = play_results.worst_score(game.map.time_limit_ms)
        outcome, score, line = by_run.get(run, (play_results.MISSING, worst, None))
        out.append({"run": run, "outcome": outcome, "score": score, "missing": line is None, "result_line": line})
    return out


# What a controller says when a limit of its sandbox stopped it (the
# limits are rlimits and a tmpfs: the program sees the refusal itself).
LIMIT_SIGNS = (
    ("memory", ("MemoryError", "std::bad_alloc", "Cannot allocate memory", "out of memory")),
    ("processes", ("Resource temporarily unavailable", "can't start new thread", "fork: retry")),
    ("tmp", ("No space left on device",)),
)


def named_limit(result, limits):
    """The limit that ended a failed game's controller, as "memory limit
    1024 MiB", or None when no limit shows in its end or its output."""
    hit = result.get("limit_hit")  # told by the controller's control group
    if hit == "memory":
        return f"memory limit {limits.memory_mib} MiB"
    if hit == "processes":
        return f"process limit {limits.processes}"
    status = result.get("controller_status")
    if status == -signal.SIGXCPU or (status == -signal.SIGKILL and "CPU" in (result.get("controller.out") or "")):
        return f"CPU limit {limits.cpu_seconds} s"
    tail = (result.get("controller.out") or "")[-4096:]
    for limit, signs in LIMIT_SIGNS:
        if any(sign in tail for sign in signs):
            return {"memory": f"memory limit {limits.memory_mib} MiB", "processes": f"process limit {limits.processes}",
                    "tmp": f"/tmp limit {limits.tmp_mib} MiB"}[limit]
    return None


def keep(contest, conn, game, result, attempts, late):
    """Writes the game's files into the store and its rows into the database."""
    target = store_dir(contest, game.version, "games", game_folder(game.map, game.seed))
    os.makedirs(target, exist_ok=True)
    for name in ("game.vrec", "debug.jsonl", "controller.out"):
        path = os.path.join(target, name)
        if result.get(name):
            with open(path, "w", encoding="utf-8") as f:
                f.write(result[name])
        elif os.path.exists(path):
            os.remove(path)
    lat = result.get("lateness") or {}
    failure = result["failure"]
    status = "failed" if failure else "ok"
    limit = named_limit(result, game.limits) if failure and result.get("controller_status") not in (None, 0) else None
    if limit:
        failure = f"{limit}: {failure}"
    if not failure and lat and lat["max"] > lateness.LATE_MS:
        status = "late"
        failure = (f"telemetry up to {lat['max']:.1f} ms late in each of {attempts} attempts "
                   f"(the limit is {lateness.LATE_MS:g} ms)")
    output = result.get("controller.out") or ""
    row = {"submission_id": game.version["id"], "map": folder.map_name(game.map), "map_sha256": game.map.sha256,
           "seed": game.seed, "mode": game.mode, "status": status, "failure": failure, "attempts": attempts,
           "attempt_lateness": json.dumps(late) if late else None, "late_p50": lat.get("p50"),
           "late_p99": lat.get("p99"), "late_max": lat.get("max"), "late_count": lat.get("count"),
           "output": output, "output_dropped": result.get("output_dropped", 0),
           "recording": os.path.relpath(os.path.join(target, "game.vrec"), contest.path)
           if result.get("game.vrec") else None, "wall_s": round(result["wall_s"], 3), "played": time.time()}
    database.add_game(conn, row, records_of(game, result))
    shutil.rmtree(game.live_dir, ignore_errors=True)
    return status, failure


def plan(contest, conn, versions):
    todo = []
    for version in versions:
        if version["build_status"] == "failed":
            continue
        done = database.played_keys(conn, version["id"], contest.mode)
        for info in contest.maps:
            for seed in contest.seeds:
                if (folder.map_name(info), info.sha256, seed) not in done:
                    todo.append(Game(contest, version, info, seed))
    return todo
