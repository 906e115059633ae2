"""The same contest played on a Dask cluster and on this machine's threads
gives the same games in the database, with their recordings."""

import os

from conftest import EXAMPLE, contest, quick_map, rows, write_contest


def test_dask_plays_the_games_the_threads_play(tmp_path):
    made = {}
    for how in (["--jobs", "2"], ["--dask", "local:2"]):
        path = write_contest(tmp_path / how[0].strip("-"), {"a.json": quick_map(2), "b.json": quick_map(1)},
                             {"bot": os.path.join(EXAMPLE, "submissions", "bot")}, seeds="1..2")
        r = contest("run", str(path), *how)
        assert r.returncode == 0, r.stderr
        made[how[0]] = rows(path / "contest.sqlite")
        recordings = sorted(p.relative_to(path) for p in (path / "store" / "games").rglob("game.vrec"))
        assert len(recordings) == 4
    assert len(made["--jobs"]) == 4
    assert made["--dask"] == made["--jobs"]
