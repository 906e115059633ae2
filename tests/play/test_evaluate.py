"""Whole evaluations with real servers and scripted controllers: the same
records however the games are spread, shards, resuming, and the comparison
of two controllers whose scores differ by a known constant."""

import json
import os
import signal
import socket
import subprocess
import sys
import time

import distributed

import conftest
from conftest import FAST, MODE, PLAY, children_of, command_of, games_of, play, quick_map, records, scripted

# Two controllers: one drives home, one waits for the time limit. On the
# quick maps (one start for every run) each run of the first scores the
# same, each run of the second scores the time limit + 100.
CONTROLLERS = ["--controller", f"driver={scripted('drive')}", "--controller", f"idler={scripted('idle')}"]


def evaluation(maps, results, *extra):
    return ["--fast", FAST, *MODE, *CONTROLLERS, "--results", str(results), *extra, str(maps)]


def test_a_known_difference_gives_its_verdict(maps, tmp_path):
    r = play(*evaluation(maps, tmp_path / "r.jsonl"))
    assert r.returncode == 0, r.stderr
    recs = records(tmp_path / "r.jsonl")
    assert len(recs) == 2 * 2
    home = {rec["score"] for rec in recs if rec["controller"] == "driver"}
    assert len(home) == 1 and all(rec["outcome"] == "reached home" for rec in recs if rec["controller"] == "driver")
    assert all((rec["outcome"], rec["score"]) == ("time limit exceeded", 3100)
               for rec in recs if rec["controller"] == "idler")
    gain = 3100 - home.pop()
    assert gain > 0
    lines = r.stdout.splitlines()
    assert lines[-1] == f"driver is better than idler by {gain} ms per run, 95% CI [{gain}, {gain}], 1 seed x 2 maps"
    overall = next(line for line in lines if line.startswith("all maps") and "[" in line).split()
    assert overall[2:] == ["2", "0", "2", "0", str(-gain), f"[{-gain},", f"{-gain}]", "0"], "pairs, wins, ties"


def test_a_dask_cluster_plays_the_sequential_records(maps, tmp_path):
    sequential = play(*evaluation(maps, tmp_path / "seq.jsonl"))
    spread = play(*evaluation(maps, tmp_path / "dask.jsonl", "--dask", "local:2"))
    assert sequential.returncode == 0, sequential.stderr
    assert spread.returncode == 0, spread.stderr
    assert games_of(records(tmp_path / "dask.jsonl")) == games_of(records(tmp_path / "seq.jsonl"))
    assert spread.stdout == sequential.stdout


def test_a_worker_lost_mid_evaluation_loses_no_game(maps, tmp_path):
    # Slow games (every answer 20 ms late, about a second a game), so that
    # a game is running when its worker dies.
    slow = ["--controller", f"driver={scripted('drive', 20)}", "--controller", f"idler={scripted('idle', 20)}"]
    for name in ("c-three.json", "d-four.json"):
        (maps / name).write_text(json.dumps(quick_map(1)))
    args = ["--fast", FAST, *MODE, *slow, str(maps)]
    whole = play(*args, "--results", str(tmp_path / "whole.jsonl"))
    assert whole.returncode == 0, whole.stderr

    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster, distributed.Client(cluster) as client:
        tool = subprocess.Popen([sys.executable, PLAY, *args, "--results", str(tmp_path / "r.jsonl"),
                                 "--dask", cluster.scheduler_address], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
        try:
            busy = None
            until = time.monotonic() + 60
            while busy is None and time.monotonic() < until:
                busy = next((w for w, tasks in client.processing().items() if tasks), None)
                time.sleep(0.05)
            assert busy is not None, "no game ever started"
            pid = client.run(os.getpid, workers=[busy])[busy]
            game = []  # the worker's server and controller
            while len(game) < 2 and time.monotonic() < until:
                game = [p for p in children_of(pid) if {"velsork-fast", "scripted_controller.py"} & set(
                    os.path.basename(word) for word in command_of(p))]
                time.sleep(0.02)
            assert len(game) == 2, "the busy worker never ran a game"
            os.kill(pid, signal.SIGKILL)  # mid-game
            out, err = tool.communicate(timeout=240)
        finally:
            if tool.poll() is None:
                tool.kill()
                tool.wait()
    assert tool.returncode == 0, err
    assert games_of(records(tmp_path / "r.jsonl")) == games_of(records(tmp_path / "whole.jsonl"))
    assert out == whole.stdout


def test_shards_merged_equal_the_whole(maps, tmp_path):
    whole = play(*evaluation(maps, tmp_path / "whole.jsonl"))
    assert whole.returncode == 0, whole.stderr
    shards = []
    for i in (1, 2, 3):
        shard = tmp_path / f"shard{i}.jsonl"
        r = play(*evaluation(maps, shard, "--shard", f"{i}/3"))
        assert r.returncode == 0, r.stderr
        shards.append(str(shard))
    assert sorted(len({(x["controller"], x["map"]) for x in records(s)}) for s in shards) == [1, 1, 2]
    merged = play("merge", *shards, "--results", str(tmp_path / "all.jsonl"))
    assert merged.returncode == 0, merged.stderr
    assert games_of(records(tmp_path / "all.jsonl")) == games_of(records(tmp_path / "whole.jsonl"))
    assert merged.stdout == whole.stdout


def test_resume_after_an_interruption_plays_only_the_missing_games(maps, tmp_path):
    for name in ("c-three.json", "d-four.json", "e-five.json"):
        (maps / name).write_text(json.dumps(quick_map(1)))
    path = tmp_path / "r.jsonl"
    tool = subprocess.Popen([sys.executable, PLAY, *evaluation(maps, path)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    until = time.monotonic() + 120
    while time.monotonic() < until and (not path.exists() or len(path.read_text().splitlines()) < 3):
        time.sleep(0.02)
    tool.kill()  # no chance to tidy up
    tool.wait()
    before = path.read_text()
    kept = {(r["controller"], r["map"]) for r in records(path) if r["run"] == r["runs"]}
    assert 0 < len(kept) < 10, before

    refused = play(*evaluation(maps, path))
    assert refused.returncode == 2 and "--resume" in refused.stderr

    resumed = play(*evaluation(maps, path, "--resume"))
    assert resumed.returncode == 0, resumed.stderr
    assert f"resuming {path}: {len(kept)} of 10 games done, playing {10 - len(kept)}" in resumed.stderr
    whole_games = [line for line in before.splitlines(keepends=True)
                   if (json.loads(line)["controller"], json.loads(line)["map"]) in kept]
    after = path.read_text()
    assert after.startswith("".join(whole_games)), "the games played before stay as they were"
    assert len(records(path)) == 2 * 5
    assert len({(r["controller"], r["map"]) for r in records(path)}) == 10

    again = play(*evaluation(maps, path, "--resume"))
    assert again.returncode == 0 and path.read_text() == after, "nothing left to play"
    assert again.stdout == resumed.stdout


def test_seeds_reach_the_server(maps, tmp_path):
    # A stand-in for velsork-fast that notes its command line, then serves.
    log = tmp_path / "commands"
    fast = tmp_path / "fast"
    fast.write_text(f"#!/bin/sh\necho \"$@\" >> {log}\n"
                    f"exec {FAST} $(echo \"$@\" | sed 's/--seed [0-9]*//')\n")
    fast.chmod(0o755)
    r = play("--fast", str(fast), *MODE, "--controller", f"d={scripted('drive')}", "--seeds", "3..4,9",
             "--results", str(tmp_path / "r.jsonl"), str(maps / "a-one.json"))
    assert r.returncode == 0, r.stderr
    seeds = [line.split("--seed ")[1].split()[0] for line in log.read_text().splitlines()]
    assert seeds == ["3", "4", "9"]
    assert [x["seed"] for x in records(tmp_path / "r.jsonl")] == [3, 4, 9]
    assert r.stdout.startswith("controller"), "several seeds: the summary, not the table of runs"


def test_sequential_games_with_a_port_in_their_command_need_not_the_fixed_port(maps, tmp_path):
    # Someone else holds the port of `server`: games whose command takes
    # "{port}" are played on free ports all the same.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        try:
            holder.bind(("127.0.0.1", 17676))
            holder.listen()
        except OSError:
            pass  # held by another program already: the very case of this test
        r = play(*evaluation(maps, tmp_path / "r.jsonl"))
    assert r.returncode == 0, r.stderr
    assert len(records(tmp_path / "r.jsonl")) == 4


def test_relative_paths_mean_the_tools_folder_on_workers_started_elsewhere(maps, tmp_path):
    (tmp_path / "ctl").mkdir()
    (tmp_path / "ctl" / "scripted.py").write_bytes(open(conftest.SCRIPTED, "rb").read())
    args = ["--fast", os.path.relpath(FAST, tmp_path), *MODE,
            "--controller", f"driver={sys.executable} ctl/scripted.py {{port}} drive", "maps"]
    here = play(*args, "--results", "here.jsonl", cwd=tmp_path)
    assert here.returncode == 0, here.stderr
    # The workers run in the folder of this test, not in the tool's.
    assert os.getcwd() != str(tmp_path)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1") as cluster:
        there = play(*args, "--results", "there.jsonl", "--dask", cluster.scheduler_address, cwd=tmp_path)
    assert there.returncode == 0, there.stderr
    assert games_of(records(tmp_path / "there.jsonl")) == games_of(records(tmp_path / "here.jsonl"))
