"""The same records give the same answer: however the games were spread
(one after another, --jobs, Dask, shards joined in any order) and in
whatever order the lines of a results file come, the tables, intervals,
verdicts and the report's plots are the same bytes."""

import json
import random

import pytest

from conftest import FAST, MODE, play, quick_map, records, scripted

CONTROLLERS = ["--controller", f"driver={scripted('drive')}", "--controller", f"late={scripted('late')}",
               "--controller", f"idler={scripted('idle')}"]


@pytest.fixture(scope="module")
def spread(tmp_path_factory):
    """Three maps whose runs start at different distances from home, so
    that the runs of a map score differently and an interval depends on
    the order it reads them in unless that order is fixed."""
    here = tmp_path_factory.mktemp("order")
    folder = here / "maps"
    folder.mkdir()
    for name, distances in (("a.json", (12, 20, 33)), ("b.json", (15, 40)), ("c.json", (25, 18, 30, 10))):
        world = quick_map(len(distances), time_limit=6000)
        world["runs"] = [{"vehicle": {"x": 0, "y": -d, "dir": 90}, "enemies": []} for d in distances]
        (folder / name).write_text(json.dumps(world))
    return here


def evaluation(here, name, *extra):
    return ["--fast", FAST, *MODE, *CONTROLLERS, "--results", str(here / f"{name}.jsonl"),
            "--report", str(here / f"{name}-report"), *extra, str(here / "maps")]


def answer(here, name, run):
    """stdout and the bytes of the report's files."""
    assert run.returncode == 0, run.stderr
    report = here / f"{name}-report"
    return run.stdout, {f: (report / f).read_bytes() for f in ("index.html", "scores.png", "outcomes.png")}


@pytest.fixture(scope="module")
def sequential(spread):
    return answer(spread, "sequential", play(*evaluation(spread, "sequential")))


@pytest.fixture(scope="module")
def shards(spread):
    paths = []
    for i in (1, 2, 3):
        run = play(*evaluation(spread, f"shard{i}", "--shard", f"{i}/3"))
        assert run.returncode == 0, run.stderr
        paths.append(str(spread / f"shard{i}.jsonl"))
    return paths


def merged(spread, name, files):
    # The controllers in the order of the evaluation's --controller options
    # (merge's own default is by name).
    return answer(spread, name, play("merge", *files, "--results", str(spread / f"{name}.jsonl"),
                                     "--controllers", "driver,late,idler",
                                     "--report", str(spread / f"{name}-report")))


def shuffled_file(spread):
    lines = (spread / "sequential.jsonl").read_text().splitlines(keepends=True)
    random.Random(4).shuffle(lines)
    (spread / "shuffled-input.jsonl").write_text("".join(lines))
    return [str(spread / "shuffled-input.jsonl")]


WAYS = {
    "--jobs 3": lambda spread, shards: answer(spread, "jobs", play(*evaluation(spread, "jobs", "--jobs", "3"))),
    "Dask": lambda spread, shards: answer(spread, "dask", play(*evaluation(spread, "dask", "--dask", "local:2"))),
    "shards joined in order": lambda spread, shards: merged(spread, "in-order", shards),
    "shards joined in another order": lambda spread, shards: merged(spread, "other-order", shards[::-1]),
    "a shuffled file": lambda spread, shards: merged(spread, "shuffled", shuffled_file(spread)),
}


@pytest.mark.parametrize("way", WAYS)
def test_every_way_gives_the_answer_of_one_game_after_another(spread, shards, sequential, way):
    stdout, files = WAYS[way](spread, shards)
    assert stdout == sequential[0]
    for name, data in files.items():
        assert data == sequential[1][name], name


def test_the_fixture_has_intervals_that_depend_on_the_order(sequential):
    # Were the runs of a map to score alike, any order would give the same
    # interval and the comparisons above would prove nothing.
    board = sequential[0][sequential[0].index("leaderboard"):].splitlines()
    driver = next(line for line in board if " driver " in line).split()
    assert driver[4] != driver[5], "an interval wider than a point"


def test_the_merged_file_is_in_canonical_order(spread, shards):
    merged(spread, "canonical", shards[::-1])
    recs = records(spread / "canonical.jsonl")
    keys = [(r["controller"], r["map"], r["run"]) for r in recs]
    assert keys == sorted(keys)
