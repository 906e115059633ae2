"""The comparison's numbers: intervals with a known answer, the verdict
line, the leaderboard's order, the pairwise matrix, the mean rank, the
same games for everyone, and answers that do not depend on the records'
order."""

import io
import random
import statistics

import pytest

from velsork_play import stats, tables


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
    board = stats.leaderboard(recs, ["slow", "fast", "crashing"])
    assert [s.controller for s in board] == ["fast", "crashing", "slow"]
    assert board[0].mean == 3005.5 and board[0].low <= 3005.5 <= board[0].high
    assert board[1].missing == 10 and board[0].missing == 0


def test_a_seed_is_resampled_with_all_its_runs():
    # Two seeds of one map; within a seed every run scores the same. Drawn
    # by seed, a resample holds seed 1 twice, seed 2 twice or one of each:
    # means 0, 100 or 50. Drawn by run, hardly a resample would reach 0.
    values = {("m", seed, run): (0 if seed == 1 else 100) for seed in (1, 2) for run in range(1, 9)}
    mean, low, high = stats.bootstrap_interval(values)
    assert (mean, low, high) == (50, 0, 100)


def test_seeds_that_play_the_same_game_are_no_new_evidence():
    # A map without martians: every seed plays the same game. Twenty copies
    # of eight runs must not give a narrower interval than the eight runs.
    scores = [3000, 9000, 4000, 12000, 5000, 7000, 2000, 10000]
    once = stats.bootstrap_interval({("m", None, run): v for run, v in enumerate(scores, 1)})
    copies = stats.bootstrap_interval({("m", seed, run): v for seed in range(1, 21) for run, v in enumerate(scores, 1)})
    assert copies[0] == once[0]
    assert copies[2] - copies[1] > 0.8 * (once[2] - once[1])


def test_one_seed_draws_the_runs():
    values = {("m", None, run): v for run, v in enumerate([0] * 8 + [100] * 8, 1)}
    mean, low, high = stats.bootstrap_interval(values)
    assert mean == 50 and 20 < low < 50 < high < 80


def noisy_records(controllers, maps=("m1", "m2", "m3"), seeds=range(1, 6), runs=3, offset=None):
    """Scores that vary by map, seed and run; `offset` adds a constant per
    controller on top of one shared base."""
    rng = random.Random(7)
    recs = []
    for m in maps:
        for seed in seeds:
            for run in range(1, runs + 1):
                base = rng.randint(2000, 60000)
                for i, c in enumerate(controllers):
                    extra = offset[c] if offset else rng.randint(-3000, 3000)
                    recs.append(record(c, m, seed, run, base + extra))
    return recs


def every_answer(recs, controllers):
    """Everything the statistics give for these records."""
    answers = [stats.leaderboard(recs, controllers), stats.pairwise_matrix(recs, controllers),
               stats.mean_ranks(recs, controllers), stats.compare(recs, controllers[0], controllers[1], ["m1", "m3"])]
    return repr(answers)


@pytest.mark.parametrize("order", ["reversed", "shuffled", "by run first", "one controller last"])
def test_the_answers_do_not_depend_on_the_order_of_the_records(order):
    controllers = ["A", "B", "C"]
    recs = noisy_records(controllers)
    rng = random.Random(3)
    reorder = {
        "reversed": lambda rs: rs[::-1],
        "shuffled": lambda rs: rng.sample(rs, len(rs)),
        "by run first": lambda rs: sorted(rs, key=lambda r: (r["run"], r["seed"], r["map"])),
        "one controller last": lambda rs: [r for r in rs if r["controller"] != "A"] +
                                          [r for r in rs if r["controller"] == "A"],
    }[order]
    assert every_answer(reorder(recs), controllers) == every_answer(recs, controllers)


def test_the_matrix_finds_known_constant_differences():
    offsets = {"base": 0, "same": 0, "slower": 300, "slowest": 1000}
    controllers = list(offsets)
    matrix = stats.pairwise_matrix(noisy_records(controllers, offset=offsets), controllers)
    assert len(matrix) == 4 * 3
    for (a, b), cell in matrix.items():
        gap = offsets[a] - offsets[b]
        assert (cell.pairs, cell.mean, cell.low, cell.high) == (45, gap, gap, gap), (a, b)
        assert cell.separates == (gap != 0)
        assert matrix[(b, a)] == cell.reversed()
    out = io.StringIO()
    tables.matrix_table(matrix, controllers, out)
    lines = out.getvalue().splitlines()[2:]  # after the blank line and the title
    assert lines[0].split() == ["base", "same", "slower", "slowest"]
    assert lines[1].split() == ["base", "-", "0", "[0,", "0]", "-300", "[-300,", "-300]*", "-1000", "[-1000,", "-1000]*"]
    assert lines[4].split()[:4] == ["slowest", "1000", "[1000,", "1000]*"]
    assert len({len(line) for line in lines[1:]}) == 1, "aligned columns"


def test_the_mean_rank_is_not_ruled_by_the_longest_map():
    # "marathon" wins the one long map by far and comes last on the three
    # short ones: the best mean, the worst mean rank.
    recs = []
    for seed in (1, 2):
        recs += [record("marathon", "long", seed, 1, 100000), record("sprinter", "long", seed, 1, 160000),
                 record("steady", "long", seed, 1, 150000)]
        for m in ("s1", "s2", "s3"):
            recs += [record("marathon", m, seed, 1, 9000), record("sprinter", m, seed, 1, 5000),
                     record("steady", m, seed, 1, 6000)]
    controllers = ["marathon", "sprinter", "steady"]
    assert stats.mean_ranks(recs, controllers) == {"marathon": 2.5, "sprinter": 1.5, "steady": 2.0}
    board = stats.leaderboard(recs, controllers)
    assert [s.controller for s in board] == ["marathon", "steady", "sprinter"]
    assert [s.mean_rank for s in board] == [2.5, 2.0, 1.5]


def test_ties_share_their_places():
    recs = [record(c, "m", 1, 1, score) for c, score in (("a", 10), ("b", 10), ("c", 30))]
    assert stats.mean_ranks(recs, ["a", "b", "c"]) == {"a": 1.5, "b": 1.5, "c": 3.0}


def test_only_the_games_everyone_played_are_compared():
    # "extra" played seeds 1..4 on m1 and m2, "base" only 1..3 on m1 and
    # 1..2 on m2; extra's scores are base's + 500 on the shared games and
    # far lower on the others, which must not count.
    recs = []
    for m, seeds in (("m1", 4), ("m2", 4)):
        for seed in range(1, seeds + 1):
            shared = (m == "m1" and seed <= 3) or (m == "m2" and seed <= 2)
            if shared:
                recs.append(record("base", m, seed, 1, 10000 + seed))
            recs.append(record("extra", m, seed, 1, 10500 + seed if shared else 100))
    common = stats.common_games(recs, ["base", "extra"])
    assert len(common.records) == 2 * 5
    assert common.left_out == {"extra": [("m1", 4, 1), ("m2", 3, 1), ("m2", 4, 1)]}
    assert stats.describe_left_out(common.left_out) == "extra 3 runs (m1 seed 4; m2 seeds 3..4)"
    board = stats.leaderboard(recs, ["base", "extra"])
    assert [(s.controller, s.runs) for s in board] == [("base", 5), ("extra", 5)]
    assert board[1].mean - board[0].mean == 500


@pytest.mark.parametrize("seeds,text", [
    ([1, 2, 3, 7, 9, 10], "1..3, 7, 9..10"), ([5], "5"), ([None], "the server's own"), ([4, None, 3], "the server's own, 3..4")])
def test_seed_ranges(seeds, text):
    assert stats.seed_ranges(seeds) == text
