"""Shared fixtures of the Python package's tests. CTest runs them with the
build tree's package first on the path (PYTHONPATH) and tells where the
build is (VELSORK_BUILD_DIR) and where the sources are."""

import json
import os
import pathlib
import socket

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("VELSORK_BUILD_DIR", SOURCE_DIR / "build"))


def map_path(name):
    return str(SOURCE_DIR / "maps" / name)


def program(name):
    path = BUILD_DIR / name
    if not path.exists():
        path = BUILD_DIR / "tools" / name / name
    return str(path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# A map on which a short scripted game meets every kind of event: run 1
# drives into a boulder (bounces), run 2 into a crater, runs 3 and 4 have
# martians that wander with the game's random source, and the time limit is
# short so that runs end even when nothing is hit.
EVENT_MAP = {
    "size": 100,
    "timeLimit": 9000,
    "vehicleParams": {"maxSpeed": 15, "accel": 4, "brake": 8, "turn": 45, "hardTurn": 100,
                      "rotAccel": 360, "frontView": 45, "rearView": 8},
    "martianParams": {"maxSpeed": 8, "accel": 3, "brake": 6, "turn": 40, "hardTurn": 90,
                      "rotAccel": 180, "frontView": 30, "rearView": 5},
    "craters": [{"x": 0, "y": -22, "r": 2.5}, {"x": 25, "y": 25, "r": 2}],
    "boulders": [{"x": -22, "y": 0, "r": 2}, {"x": -10, "y": 30, "r": 3}],
    "runs": [
        {"vehicle": {"x": -35, "y": 0, "dir": 0}, "enemies": []},
        {"vehicle": {"x": 0, "y": -35, "dir": 90}, "enemies": []},
        {"vehicle": {"x": 30, "y": -30, "dir": 135},
         "enemies": [{"x": 24, "y": -24, "dir": -45, "speed": 0, "view": 30},
                     {"x": 10, "y": -30, "dir": 90, "speed": 3, "view": 30}]},
        {"vehicle": {"x": -30, "y": 30, "dir": -45},
         "enemies": [{"x": -20, "y": 20, "dir": 180, "speed": 2, "view": 30},
                     {"x": -35, "y": 15, "dir": 45, "speed": 1, "view": 25},
                     {"x": -5, "y": 5, "dir": 0, "speed": 0, "view": 20}]},
    ],
}


@pytest.fixture(scope="session")
def event_map(tmp_path_factory):
    path = tmp_path_factory.mktemp("maps") / "events.json"
    path.write_text(json.dumps(EVENT_MAP))
    return str(path)


@pytest.fixture(scope="session")
def default_map():
    return map_path("default.json")


@pytest.fixture(scope="session")
def martian_map():
    return map_path("martians.json")


def scripted_commands(run, index):
    """The scripted controller's answer to the index-th telemetry (from 0) of
    run `run` (from 0): runs 1 to 3 go straight at full speed (into the
    boulder, into the crater, at a martian); run 4 follows a fixed pattern of
    turns, with multi-command answers, among the martians."""
    if run < 3:
        return b"a;" if index < 2 else b""
    pattern = [b"a;", b"", b"", b"l;", b"", b"a;r;", b"", b"r;", b"", b"", b"al;", b"br;l;", b"", b"a;"]
    return pattern[(index * 7 + index // 13) % len(pattern)]


class ScriptedController:
    """Feeds scripted_commands from the messages it is shown."""

    def __init__(self):
        self.run = 0
        self.index = 0

    def answer(self, records):
        """The answer after these messages, the last of which is a "T"."""
        for r in records[:-1]:
            if r.kind == "E":
                self.run += 1
                self.index = 0
        commands = scripted_commands(self.run, self.index)
        self.index += 1
        return commands
