"""Shared pieces of the evaluation tool's tests: where the programs are,
small maps, and running the tool."""

import json
import os
import subprocess
import sys

import pytest

SOURCE = os.environ.get("VELSORK_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
BUILD = os.environ.get("VELSORK_BINARY_DIR", os.path.join(SOURCE, "build"))
PLAY = os.path.join(SOURCE, "tools", "velsork-play", "play.py")
FAST = os.path.join(BUILD, "tools", "velsork-fast", "velsork-fast")
RECORDER = os.path.join(BUILD, "tools", "velsork-record", "velsork-record")
REPLAYER = os.path.join(BUILD, "tools", "velsork-replay", "velsork-replay")
SCRIPTED = os.path.join(os.path.dirname(__file__), "scripted_controller.py")

sys.path.insert(0, os.path.join(SOURCE, "tools", "velsork-play"))

PARAMS = {"maxSpeed": 15, "accel": 6, "brake": 8, "turn": 45, "hardTurn": 100, "rotAccel": 0,
          "frontView": 45, "rearView": 8}

# How the games of these tests are played: in lockstep, the tool's default
# named aloud.
MODE = ["--lockstep"]


def quick_map(runs, time_limit=3000):
    """An open terrain; every run starts 20 units south of home facing it,
    so a vehicle that accelerates once reaches home."""
    run = {"vehicle": {"x": 0, "y": -20, "dir": 90}, "enemies": []}
    return {"size": 60, "timeLimit": time_limit, "vehicleParams": PARAMS, "martianParams": PARAMS,
            "craters": [], "boulders": [], "runs": [run] * runs}


@pytest.fixture
def maps(tmp_path):
    """Two small maps of one run each, in a folder of their own."""
    folder = tmp_path / "maps"
    folder.mkdir()
    for name in ("a-one.json", "b-one.json"):
        (folder / name).write_text(json.dumps(quick_map(1)))
    return folder


def scripted(mode, delay_ms=None):
    return f"{sys.executable} {SCRIPTED} {{port}} {mode}" + ("" if delay_ms is None else f" {delay_ms}")


def play(*args, timeout=240, **kwargs):
    """Runs the tool to its end; returns the CompletedProcess."""
    return subprocess.run([sys.executable, PLAY, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, **kwargs)


def records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def games_of(recs):
    """Records without their wall times, sorted by game and run: what must
    not depend on where or when the games were played."""
    strip = [{k: v for k, v in r.items() if k != "wall_s"} for r in recs]
    return sorted(strip, key=lambda r: (r["controller"], r["map"], r["seed"] or 0, r["run"]))


def _stat(pid):
    """(state, parent id) of process `pid`, or None when there is none."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return fields[0], int(fields[1])


def children_of(pid):
    """Ids of the live processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        stat = _stat(entry) if entry.isdigit() else None
        if stat is not None and stat[0] != "Z" and stat[1] == pid:
            found.append(int(entry))
    return found


def command_of(pid):
    """The words of process `pid`'s command line (none once it has gone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace").split("\0")[:-1]
    except OSError:
        return []
