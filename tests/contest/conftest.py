"""Shared pieces of velsork-contest's tests: where the programs are, the
environment the tool runs in, and contest folders made from the example
contest and the fixtures."""

import importlib.util
import json
import os
import shutil
import sqlite3
import subprocess
import sys

SOURCE = os.environ.get("VELSORK_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
BUILD = os.environ.get("VELSORK_BINARY_DIR", os.path.join(SOURCE, "build"))
CONTEST = os.path.join(SOURCE, "tools", "velsork-contest", "contest.py")
EXAMPLE = os.path.join(SOURCE, "examples", "contest")
FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures")

sys.path.insert(0, os.path.join(SOURCE, "tools", "velsork-play"))
sys.path.insert(0, os.path.join(SOURCE, "tools", "velsork-contest"))

PARAMS = {"maxSpeed": 15, "accel": 6, "brake": 8, "turn": 45, "hardTurn": 100, "rotAccel": 0,
          "frontView": 45, "rearView": 8}


def environment():
    """The kit's programs of the build tree on PATH, its velsork package on
    PYTHONPATH: what an installed kit gives."""
    env = dict(os.environ)
    tools = [os.path.join(BUILD, "tools", t) for t in ("velsork-fast", "velsork-record", "velsork-replay", "velsork-bot")]
    env["PATH"] = os.pathsep.join(tools + [BUILD, env.get("PATH", "/usr/bin:/bin")])
    env["PYTHONPATH"] = os.path.join(BUILD, "python")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.pop("CI", None)
    return env


def contest(*args, timeout=600):
    """Runs velsork-contest to its end; returns the CompletedProcess, with
    the tool's process id as `pid`."""
    process = start(*args)
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    done = subprocess.CompletedProcess(process.args, process.returncode, out, err)
    done.pid = process.pid
    return done


def start(*args):
    return subprocess.Popen([sys.executable, CONTEST, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, stdin=subprocess.DEVNULL, env=environment())


def quick_map(runs, time_limit=3000):
    """An open terrain; every run starts 20 units south of home facing it."""
    run = {"vehicle": {"x": 0, "y": -20, "dir": 90}, "enemies": []}
    return {"size": 60, "timeLimit": time_limit, "vehicleParams": PARAMS, "martianParams": PARAMS,
            "craters": [], "boulders": [], "runs": [run] * runs}


def write_contest(path, maps, submissions, **settings):
    """A contest folder at `path`: `maps` {file name: map object or source
    path}, `submissions` {folder: source folder}, contest.toml from
    `settings` (title, seeds, mode, jobs...)."""
    os.makedirs(os.path.join(path, "maps"))
    for name, m in maps.items():
        target = os.path.join(path, "maps", name)
        if isinstance(m, str):
            shutil.copy(m, target)
        else:
            with open(target, "w") as f:
                json.dump(m, f)
    for name, source in submissions.items():
        shutil.copytree(source, os.path.join(path, "submissions", name))
    settings.setdefault("title", "Test contest")
    with open(os.path.join(path, "contest.toml"), "w") as f:
        for key, value in settings.items():
            f.write(f"{key} = {json.dumps(value)}\n")
    return path


def rows(db_path):
    """Every game of the database as comparable data: (folder, hash, map,
    seed, status, failure kind, (outcome, score) per run)."""
    conn = sqlite3.connect(db_path)
    try:
        out = []
        for folder, h, gid, m, seed, status in conn.execute(
                "SELECT s.folder, s.hash, g.id, g.map, g.seed, g.status FROM games g "
                "JOIN submissions s ON s.id = g.submission_id ORDER BY s.folder, s.hash, g.map, g.seed"):
            runs = tuple(conn.execute("SELECT outcome, score FROM runs WHERE game_id = ? ORDER BY run", (gid,)))
            out.append((folder, h, m, seed, status, runs))
        return out
    finally:
        conn.close()


def sandbox_processes(runner, patience=5.0):
    """Ids of live processes that run as a game slot's user of the tool run
    with process id `runner` (as root), once `patience` seconds have let
    the killed ones go."""
    import time
    deadline = time.monotonic() + patience
    while True:
        found = _slot_processes(runner)
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def _slot_processes(runner):
    from velsork_contest import confine
    first = confine.slot_uid(0, runner)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                uid = os.stat(f"/proc/{entry}").st_uid
            except OSError:
                continue
            if first is not None and first <= uid < first + confine.MAX_SLOTS:
                found.append(int(entry))
    return found


def _web_tests():
    """The replay page tests' browser helpers (headless Chromium)."""
    folder = os.path.join(SOURCE, "web", "tests")
    sys.path.insert(0, folder)
    found = importlib.util.spec_from_file_location("web_tests_conftest", os.path.join(folder, "conftest.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


_web = _web_tests()
browser = _web.browser
wait_for_hook = _web.wait_for_hook
