"""Comparing controllers on the same games.

Scores are in ms and lower is better. Two controllers are compared run by
run: a pair is the same map, seed and run number played by both, and its
difference is A's score minus B's (positive: B did better).

Intervals are bootstrap percentile intervals: 10 000 resamples from a
generator with a fixed seed, so the same records always give the same
interval. Each resample draws, within every map, as many pairs (or runs)
as the map has, with replacement; the statistic is then the mean over all
of them, so every map keeps its share of the total. The bootstrap makes no
assumption about the shape of the differences, which matters here: a crash
costs about twice a map's time limit, so differences are far from normal.
"""

import dataclasses

import numpy

from . import results

RESAMPLES = 10_000
RNG_SEED = 20261224
LEVEL = 0.95
_CHUNK = 1000  # resamples drawn at a time, to bound the memory


def bootstrap_mean(groups, resamples=RESAMPLES, seed=RNG_SEED):
    """The mean of all values in `groups` (a list of lists, one per map)
    with its bootstrap interval (low, high), resampling within each group."""
    groups = [numpy.asarray(g, dtype=float) for g in groups if len(g)]
    total = sum(len(g) for g in groups)
    mean = sum(g.sum() for g in groups) / total
    rng = numpy.random.default_rng(seed)
    sums = numpy.zeros(resamples)
    for g in groups:
        for first in range(0, resamples, _CHUNK):
            count = min(_CHUNK, resamples - first)
            picks = rng.integers(0, len(g), size=(count, len(g)))
            sums[first:first + count] += g[picks].sum(axis=1)
    tail = (1.0 - LEVEL) / 2.0 * 100.0
    low, high = numpy.percentile(sums / total, [tail, 100.0 - tail])
    # The percentile of equal values can come out a rounding error off them.
    return float(mean), float(min(low, mean)), float(max(high, mean))


@dataclasses.dataclass
class Paired:
    """The pairs of one map, or of all maps."""

    pairs: int
    mean: float  # mean of A - B, ms per run
    low: float
    high: float
    b_wins: int  # pairs where B scored lower
    a_wins: int
    ties: int
    missing: int  # pairs with a missing run on either side
    differences: list


def scores_by_run(records, controller):
    return {(r["map"], r["seed"], r["run"]): r for r in records if r["controller"] == controller}


def compare(records, a, b, maps):
    """Per map (in the order of `maps`) and overall: the paired comparison
    of controller `b` against `a`. Pairs missing on one side are left out."""
    ra, rb = scores_by_run(records, a), scores_by_run(records, b)
    per_map = {}
    groups = []
    for m in maps:
        keys = sorted((k for k in ra if k[0] == m and k in rb), key=lambda k: (k[1] is not None, k[1] or 0, k[2]))
        diffs = [ra[k]["score"] - rb[k]["score"] for k in keys]
        if not diffs:
            continue
        missing = sum(1 for k in keys if ra[k]["missing"] or rb[k]["missing"])
        per_map[m] = _paired([diffs], missing)
        groups.append(diffs)
    if not groups:
        return per_map, None
    return per_map, _paired(groups, sum(p.missing for p in per_map.values()))


def _paired(groups, missing):
    diffs = [d for g in groups for d in g]
    mean, low, high = bootstrap_mean(groups)
    return Paired(len(diffs), mean, low, high, sum(d > 0 for d in diffs), sum(d < 0 for d in diffs),
                  sum(d == 0 for d in diffs), missing, diffs)


def _plural(n, word):
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def verdict(overall, a, b, seeds, maps):
    """The one line that answers "which is better, and by how much"."""
    scope = f"{_plural(seeds, 'seed')} x {_plural(maps, 'map')}"
    mean, low, high = (round(x) for x in (overall.mean, overall.low, overall.high))
    if overall.low > 0:
        line = f"{b} is better than {a} by {mean} ms per run, 95% CI [{low}, {high}], {scope}"
    elif overall.high < 0:
        line = f"{a} is better than {b} by {-mean} ms per run, 95% CI [{-high}, {-low}], {scope}"
    else:
        line = f"No clear difference between {a} and {b}: {a} - {b} = {mean} ms per run, 95% CI [{low}, {high}], {scope}"
    if overall.missing:
        line += f" ({_plural(overall.missing, 'pair')} with a missing run scored as the worst case)"
    return line


@dataclasses.dataclass
class Standing:
    controller: str
    runs: int
    mean: float  # ms per run
    low: float
    high: float
    missing: int
    outcomes: dict  # outcome text -> count


def leaderboard(records, controllers, maps):
    """The controllers ranked by mean score per run, best first."""
    table = []
    for c in controllers:
        mine = [r for r in records if r["controller"] == c]
        if not mine:
            continue
        groups = [[r["score"] for r in mine if r["map"] == m] for m in maps]
        mean, low, high = bootstrap_mean(groups)
        outcomes = {o: sum(r["outcome"] == o for r in mine) for o in results.OUTCOMES + (results.MISSING,)}
        table.append(Standing(c, len(mine), mean, low, high, outcomes[results.MISSING], outcomes))
    return sorted(table, key=lambda s: s.mean)
