"""The comparison's numbers: intervals with a known answer, the verdict
line, the leaderboard's order."""

import random
import statistics

import pytest

from velsork_play import stats


def record(controller, map_, seed, run, score, missing=False):
    return {"controller": controller, "map": map_, "seed": seed, "run": run, "score": score,
            "outcome": "missing" if missing else "reached home", "missing": missing}


def test_scores_that_differ_by_a_constant_give_exactly_that_difference():
    rng = random.Random(5)
    recs = []
    for m in ("m1", "m2"):
        for seed in range(1, 21):
            for run in (1, 2, 3):
                base = rng.randint(2000, 60000)
                recs += [record("A", m, seed, run, base + 412), record("B", m, seed, run, base)]
    per_map, overall = stats.compare(recs, "A", "B", ["m1", "m2"])
    assert (overall.pairs, overall.mean, overall.low, overall.high) == (120, 412, 412, 412)
    assert (overall.b_wins, overall.a_wins, overall.ties) == (120, 0, 0)
    assert [p.pairs for p in per_map.values()] == [60, 60]
    assert stats.verdict(overall, "A", "B", 20, 2) == \
        "B is better than A by 412 ms per run, 95% CI [412, 412], 20 seeds x 2 maps"


def test_the_interval_of_noisy_differences_matches_the_normal_interval():
    # 400 differences with mean near 300 and sd 1000: the percentile
    # bootstrap and the normal interval agree to within a few per cent.
    rng = random.Random(11)
    diffs = [rng.gauss(300, 1000) for _ in range(400)]
    mean, low, high = stats.bootstrap_mean([diffs])
    half = 1.96 * statistics.stdev(diffs) / len(diffs) ** 0.5
    assert mean == pytest.approx(statistics.fmean(diffs))
    assert low == pytest.approx(mean - half, rel=0.1, abs=10)
    assert high == pytest.approx(mean + half, rel=0.1, abs=10)
    assert stats.bootstrap_mean([diffs]) == (mean, low, high), "a fixed seed: the same interval every time"


def test_resampling_keeps_each_map_apart():
    # Map m1 always differs by 100, m2 by 300 and has three times the pairs:
    # every resample keeps that mix, so the overall interval is one point.
    mean, low, high = stats.bootstrap_mean([[100] * 10, [300] * 30])
    assert (mean, low, high) == (250, 250, 250)


@pytest.mark.parametrize("mean,low,high,missing,line", [
    (412.4, 188.2, 640.0, 0, "B is better than A by 412 ms per run, 95% CI [188, 640], 50 seeds x 5 maps"),
    (-412.4, -640.0, -188.2, 0, "A is better than B by 412 ms per run, 95% CI [188, 640], 50 seeds x 5 maps"),
    (12.0, -30.0, 54.0, 0,
     "No clear difference between A and B: A - B = 12 ms per run, 95% CI [-30, 54], 50 seeds x 5 maps"),
    (412.4, 188.2, 640.0, 3, "B is better than A by 412 ms per run, 95% CI [188, 640], 50 seeds x 5 maps"
                             " (3 pairs with a missing run scored as the worst case)"),
])
def test_verdict_lines(mean, low, high, missing, line):
    overall = stats.Paired(10, mean, low, high, 0, 0, 0, missing, [])
    assert stats.verdict(overall, "A", "B", 50, 5) == line


def test_one_seed_and_one_map_are_singular():
    overall = stats.Paired(1, 5, 5, 5, 1, 0, 0, 0, [5])
    assert stats.verdict(overall, "A", "B", 1, 1).endswith(", 1 seed x 1 map")


def test_pairs_need_both_sides_and_count_missing_runs():
    recs = [record("A", "m", 1, 1, 900), record("B", "m", 1, 1, 1000),
            record("A", "m", 2, 1, 7000, missing=True), record("B", "m", 2, 1, 1000),
            record("A", "m", 3, 1, 800)]  # no B for seed 3
    _, overall = stats.compare(recs, "A", "B", ["m"])
    assert (overall.pairs, overall.a_wins, overall.b_wins, overall.missing) == (2, 1, 1, 1)
    assert sorted(overall.differences) == [-100, 6000]


def test_leaderboard_ranks_by_mean_score_per_run():
    recs = []
    for seed in range(1, 11):
        recs += [record("slow", "m", seed, 1, 9000 + seed), record("fast", "m", seed, 1, 3000 + seed),
                 record("crashing", "m", seed, 1, 7000, missing=True)]
    board = stats.leaderboard(recs, ["slow", "fast", "crashing"], ["m"])
    assert [s.controller for s in board] == ["fast", "crashing", "slow"]
    assert board[0].mean == 3005.5 and board[0].low <= 3005.5 <= board[0].high
    assert board[1].missing == 10 and board[0].missing == 0
