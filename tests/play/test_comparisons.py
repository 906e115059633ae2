"""Comparisons of results files through `velsork-play merge`: the same
games for every controller, and the pairwise matrix of three controllers
whose differences are known."""

import json
import random
import re

from conftest import play


def game(controller, map_, seed, scores, mode="lockstep"):
    """The records of one game, as the tool writes them."""
    return [{"controller": controller, "command": f"./{controller} --port {{port}}", "map": map_,
             "map_sha256": "0" * 64, "seed": seed, "mode": mode, "run": run, "runs": len(scores),
             "outcome": "reached home", "score": score, "elapsed_ms": score, "missing": False, "wall_s": 0.5,
             "server_status": 0, "controller_status": 0, "failure": None,
             "result_line": f"Round {run}: reached home; score = {score}"}
            for run, score in enumerate(scores, 1)]


def write(path, recs):
    path.write_text("".join(json.dumps(r) + "\n" for r in recs))
    return str(path)


def base_scores(seeds, maps=("maps/a.json", "maps/b.json"), runs=3):
    rng = random.Random(9)
    return {(m, seed): [rng.randint(5000, 40000) for _ in range(runs)] for m in maps for seed in seeds}


def test_a_controller_with_extra_games_is_compared_on_the_shared_ones(tmp_path):
    # "new" played seeds 1..6, "old" 1..4; on the shared games new scores
    # old's + 250, on its extra games very little, which must not count.
    scores = base_scores(range(1, 7))
    old = [r for (m, seed), s in scores.items() if seed <= 4 for r in game("old", m, seed, s)]
    new = [r for (m, seed), s in scores.items()
           for r in game("new", m, seed, [x + 250 for x in s] if seed <= 4 else [100] * len(s))]
    r = play("merge", write(tmp_path / "old.jsonl", old), write(tmp_path / "new.jsonl", new),
             "--results", str(tmp_path / "all.jsonl"), "--controllers", "old,new", "--report", str(tmp_path / "rep"))
    assert r.returncode == 0, r.stderr
    warning = ("velsork-play: warning: compared on the 24 runs every controller played; "
               "left out: new 12 runs (maps/a.json seeds 5..6; maps/b.json seeds 5..6)")
    assert r.stderr.splitlines() == [warning]
    summary = [line.split() for line in r.stdout.splitlines() if line.split()[1:3] == ["all", "maps"]]
    assert [(row[0], row[3], row[4]) for row in summary] == [("old", "8", "24"), ("new", "8", "24")]
    assert r.stdout.splitlines()[-1] == "old is better than new by 250 ms per run, 95% CI [250, 250], 4 seeds x 2 maps"
    assert warning in (tmp_path / "rep" / "index.html").read_text()
    assert len(open(tmp_path / "all.jsonl").readlines()) == len(old) + len(new), "the joined file keeps every game"


def test_the_matrix_of_three_controllers_with_known_differences(tmp_path):
    # "plus300" is "base" with 300 ms added to every run, "plus1000" with
    # 1000: every cell is a known constant, outside 0 but base's own.
    scores = base_scores(range(1, 4))
    recs = []
    for name, extra in (("base", 0), ("plus300", 300), ("plus1000", 1000)):
        recs += [r for (m, seed), s in scores.items() for r in game(name, m, seed, [x + extra for x in s])]
    random.Random(2).shuffle(recs)
    r = play("merge", write(tmp_path / "r.jsonl", recs), "--results", str(tmp_path / "all.jsonl"),
             "--report", str(tmp_path / "rep"))
    assert r.returncode == 0, r.stderr
    matrix = r.stdout[r.stdout.index("pairwise"):].splitlines()[1:]
    # By name: base, plus1000, plus300.
    assert [row.split() for row in matrix] == [
        ["base", "plus1000", "plus300"],
        ["base", "-", "-1000", "[-1000,", "-1000]*", "-300", "[-300,", "-300]*"],
        ["plus1000", "1000", "[1000,", "1000]*", "-", "700", "[700,", "700]*"],
        ["plus300", "300", "[300,", "300]*", "-700", "[-700,", "-700]*", "-"]]
    board = r.stdout[r.stdout.index("leaderboard"):].split("\n\n")[0].splitlines()[2:]
    assert [(row.split()[1], row.split()[6]) for row in board] == [
        ("base", "1.00"), ("plus300", "2.00"), ("plus1000", "3.00")], "controller and mean rank"
    page = (tmp_path / "rep" / "index.html").read_text()
    cells = re.findall(r"<td><strong>([^<]*)</strong></td>", page)
    assert cells == ["-1000 [-1000, -1000]*", "-300 [-300, -300]*", "1000 [1000, 1000]*", "700 [700, 700]*",
                     "300 [300, 300]*", "-700 [-700, -700]*"]


def test_merge_refuses_controllers_it_has_no_records_of(tmp_path):
    path = write(tmp_path / "r.jsonl", game("old", "maps/a.json", 1, [1000]))
    r = play("merge", path, "--results", str(tmp_path / "all.jsonl"), "--controllers", "old,nobody")
    assert (r.returncode, r.stderr) == (2, "velsork-play: --controllers: no records of nobody in the files\n")
