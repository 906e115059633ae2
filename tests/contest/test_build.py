"""A submission that builds: its build runs in a copy of its folder without
network, and its games run the program the build made; the submitted
folder itself is never written."""

import os
import sqlite3

from conftest import FIXTURES, contest, quick_map, write_contest


def test_a_built_program_plays_its_games(tmp_path):
    path = write_contest(tmp_path / "c", {"a.json": quick_map(2, time_limit=1000)},
                         {"cpp": os.path.join(FIXTURES, "idle-cpp")}, seeds="1..2")
    r = contest("run", str(path))
    assert r.returncode == 0, r.stderr
    conn = sqlite3.connect(path / "contest.sqlite")
    status, log = conn.execute("SELECT build_status, build_log FROM submissions").fetchone()
    assert (status, log) == ("built", "build exited with status 0\n")
    outcomes = conn.execute("SELECT g.seed, g.status, r.outcome FROM games g JOIN runs r ON r.game_id = g.id "
                            "ORDER BY g.seed, r.run").fetchall()
    assert outcomes == [(s, "ok", "time limit exceeded") for s in (1, 2) for _ in range(2)]
    assert sorted(os.listdir(path / "submissions" / "cpp")) == ["controller.cpp", "velsork.toml"]
