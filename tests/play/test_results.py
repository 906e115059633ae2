"""Results files: what an interruption leaves, merging shards, and the
worst case of a missing run."""

import json

import pytest

from velsork_play import results


def game(controller, seed, runs=2, score=1000, map_="m.json"):
    return [{"controller": controller, "command": f"{controller} {{port}}", "map": map_, "map_sha256": "ab12",
             "seed": seed, "mode": "lockstep", "run": run, "runs": runs, "outcome": "reached home", "score": score,
             "elapsed_ms": score, "missing": False, "wall_s": 0.5 + seed, "server_status": 0,
             "controller_status": 0, "failure": None,
             "result_line": f"Round {run}: reached home; score = {score}"} for run in range(1, runs + 1)]


def write(path, recs, tail=""):
    path.write_text("".join(json.dumps(r) + "\n" for r in recs) + tail)
    return str(path)


def test_reading_drops_what_an_interruption_leaves(tmp_path):
    whole = game("A", 1) + game("A", 2)
    half = game("A", 3)[:1]  # a game whose second run never came
    cut = json.dumps(game("A", 4)[0])[:40]  # a line cut short
    path = write(tmp_path / "r.jsonl", whole + half, tail=cut)
    assert results.read_records(path) == whole


def test_a_broken_line_inside_the_file_is_an_error(tmp_path):
    path = tmp_path / "r.jsonl"
    path.write_text(json.dumps(game("A", 1)[0]) + "\n{oops\n" + json.dumps(game("A", 1)[1]) + "\n")
    with pytest.raises(ValueError, match="r.jsonl:2"):
        results.read_records(str(path))


def test_merge_joins_shards_in_one_order_and_each_game_once(tmp_path):
    one = write(tmp_path / "1.jsonl", game("A", 1) + game("B", 2))
    two = write(tmp_path / "2.jsonl", game("A", 2) + game("B", 1) + game("A", 1))  # A seed 1 twice
    merged = results.merge([one, two])
    assert merged.lost == []
    assert [(r["controller"], r["seed"], r["run"]) for r in merged.records] == [
        ("A", 1, 1), ("A", 1, 2), ("A", 2, 1), ("A", 2, 2), ("B", 1, 1), ("B", 1, 2), ("B", 2, 1), ("B", 2, 2)]


def test_merge_refuses_two_results_for_one_run(tmp_path):
    one = write(tmp_path / "1.jsonl", game("A", 1))
    two = write(tmp_path / "2.jsonl", game("A", 1, score=1200))
    with pytest.raises(ValueError, match="A on m.json seed 1 run 1 differs"):
        results.merge([one, two])


@pytest.mark.parametrize("outcome,elapsed", [
    ("reached home", 12340), ("killed by Martian", 5000), ("crashed into crater", 5000),
    ("crashed into crater", 10), ("time limit exceeded", 60000)])
def test_a_missing_run_scores_worse_than_any_outcome(outcome, elapsed):
    limit = 60000
    score = {"reached home": elapsed, "killed by Martian": 600 + 2 * limit - elapsed,
             "crashed into crater": 1000 + 2 * limit - elapsed, "time limit exceeded": 100 + limit}[outcome]
    assert results.elapsed_of(outcome, score, limit) == elapsed
    assert results.worst_score(limit) > score
