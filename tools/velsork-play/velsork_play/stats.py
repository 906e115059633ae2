"""Comparing controllers on the same games.

Scores are in ms and lower is better. Two controllers are compared run by
run: a pair is the same map, seed and run number played by both, and its
difference is A's score minus B's (positive: B did better).

Every function here reads the records in their canonical order
(results.canonical_key) and only on the (map, seed, run) that every
compared controller played (common_games), so the answer depends on the
records alone: not on their order, nor on extra games one controller has.

Intervals are bootstrap percentile intervals: 10 000 resamples from a
generator with a fixed seed, so the same records always give the same
interval. The resampling is stratified by map, and within a map it draws
both of the things that vary: the runs (the map's starts) and the martians'
seeds. Each resample draws, within every map, as many runs as the map has
and as many seeds as it was played with, both with replacement, and takes
every drawn run with every drawn seed; the statistic is the mean over all
of them, so every map keeps its share of the total. Drawing seeds keeps
the runs of one game together (they share its martians); drawing runs
keeps the seeds of one start together (on a map without martians every
seed plays the same game, and copies of a game are no new evidence). With
one seed this is the bootstrap of a map's runs; with one run, of its
seeds. The bootstrap makes no assumption about the shape of the scores,
which matters here: a crash costs about twice a map's time limit, so
differences are far from normal.
"""

import dataclasses

import numpy

from . import results

RESAMPLES = 10_000
RNG_SEED = 20261224
LEVEL = 0.95
_CHUNK = 1000  # resamples drawn at a time, to bound the memory


def bootstrap_mean(groups, resamples=RESAMPLES, seed=RNG_SEED):
    """The mean of all values in `groups` with its bootstrap interval:
    (mean, low, high). `groups` is a list of strata (one per map); a
    stratum is a list of values (one per run), or a grid: a list of rows
    (runs) of columns (seeds), None where that run of that seed is absent.
    Each resample draws, within every stratum, as many rows and as many
    columns as it has, with replacement, and takes the values of every
    drawn row in every drawn column."""
    strata = []
    for g in groups:
        if not len(g):
            continue
        grid = numpy.array([[numpy.nan if v is None else v for v in numpy.atleast_1d(row)] for row in g], dtype=float)
        strata.append((numpy.nan_to_num(grid), (~numpy.isnan(grid)).astype(float)))
    if not strata or sum(present.sum() for _, present in strata) == 0:
        raise ValueError("bootstrap_mean: no values")
    mean = sum(values.sum() for values, _ in strata) / sum(present.sum() for _, present in strata)
    rng = numpy.random.default_rng(seed)
    sums = numpy.zeros(resamples)
    counts = numpy.zeros(resamples)
    for values, present in strata:
        rows, columns = values.shape
        for first in range(0, resamples, _CHUNK):
            count = min(_CHUNK, resamples - first)
            row_weights = _draws(rng, count, rows)
            column_weights = _draws(rng, count, columns)
            sums[first:first + count] += ((row_weights @ values) * column_weights).sum(axis=1)
            counts[first:first + count] += ((row_weights @ present) * column_weights).sum(axis=1)
    tail = (1.0 - LEVEL) / 2.0 * 100.0
    low, high = numpy.percentile(sums / counts, [tail, 100.0 - tail])
    # The percentile of equal values can come out a rounding error off them.
    return float(mean), float(min(low, mean)), float(max(high, mean))


def _draws(rng, count, k):
    """`count` resamples of k items out of k: how often each was drawn
    (count x k). A single item is always drawn once, at no cost to the
    generator, so that a stratum of one seed draws exactly as one of runs
    alone."""
    if k == 1:
        return numpy.ones((count, 1))
    picks = rng.integers(0, k, size=(count, k))
    weights = numpy.zeros((count, k))
    numpy.add.at(weights, (numpy.arange(count)[:, None], picks), 1.0)
    return weights


def _run_order(key):
    m, seed, run = key
    return (m, results.seed_order(seed), run)


def bootstrap_interval(values, resamples=RESAMPLES, seed=RNG_SEED):
    """The mean of `values` ({(map, seed, run): value}) with its 95%
    interval, (mean, low, high): resampled by map, seed and run as above,
    in an order that depends on the keys alone."""
    by_map = {}
    for m, s, run in values:
        by_map.setdefault(m, (set(), set()))
        by_map[m][0].add(run)
        by_map[m][1].add(s)
    groups = []
    for m in sorted(by_map):
        runs, seeds = sorted(by_map[m][0]), sorted(by_map[m][1], key=results.seed_order)
        groups.append([[values.get((m, s, run)) for s in seeds] for run in runs])
    return bootstrap_mean(groups, resamples, seed)


def run_key(record):
    """The (map, seed, run) of a record: what two controllers play alike."""
    return (record["map"], record["seed"], record["run"])


@dataclasses.dataclass
class CommonGames:
    """The records of the compared controllers on the (map, seed, run) that
    every one of them played, in canonical order, and what was left out."""

    records: list
    left_out: dict  # controller -> [(map, seed, run)] in run order, only for those with any


def common_games(records, controllers):
    """Keeps the records of `controllers` whose (map, seed, run) every one
    of them played; records of other controllers are dropped too."""
    played = {c: set() for c in controllers}
    for r in records:
        if r["controller"] in played:
            played[r["controller"]].add(run_key(r))
    shared = set.intersection(*played.values()) if played else set()
    kept = results.canonical_order(r for r in records if r["controller"] in played and run_key(r) in shared)
    left_out = {c: sorted(keys - shared, key=_run_order) for c, keys in played.items() if keys - shared}
    return CommonGames(kept, left_out)


def seed_ranges(seeds):
    """[1, 2, 3, 7, 9, 10] -> "1..3, 7, 9..10"; None is the server's own."""
    numbers = sorted(s for s in seeds if s is not None)
    parts = ["the server's own"] if None in seeds else []
    first = None
    for i, s in enumerate(numbers):
        if first is None:
            first = s
        if i + 1 == len(numbers) or numbers[i + 1] != s + 1:
            parts.append(str(s) if first == s else f"{first}..{s}")
            first = None
    return ", ".join(parts)


def describe_left_out(left_out):
    """One phrase per controller: "new 10 runs (maps/a.json seeds 106..110)"."""
    phrases = []
    for c, keys in left_out.items():
        by_map = {}
        for m, seed, _ in keys:
            by_map.setdefault(m, set()).add(seed)
        where = "; ".join(f"{m} seed{'s' if len(s) > 1 else ''} {seed_ranges(s)}" for m, s in by_map.items())
        phrases.append(f"{c} {_plural(len(keys), 'run')} ({where})")
    return ", ".join(phrases)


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
    differences: list  # A - B per pair, in run order

    @property
    def separates(self):
        """Whether the 95% interval excludes 0: one of the two is better."""
        return self.low > 0 or self.high < 0

    def reversed(self):
        """The same pairs seen as B - A."""
        return Paired(self.pairs, -self.mean, -self.high, -self.low, self.a_wins, self.b_wins, self.ties,
                      self.missing, [-d for d in self.differences])


def scores_by_run(records, controller):
    return {run_key(r): r for r in records if r["controller"] == controller}


def compare(records, a, b, maps):
    """Per map (in the order of `maps`) and overall: the paired comparison
    of controller `b` against `a` on the runs both played."""
    ra, rb = scores_by_run(records, a), scores_by_run(records, b)
    keys = sorted((k for k in ra if k in rb), key=_run_order)
    diffs = {k: ra[k]["score"] - rb[k]["score"] for k in keys}
    missing = {k for k in keys if ra[k]["missing"] or rb[k]["missing"]}
    per_map = {}
    for m in maps:
        mine = {k: d for k, d in diffs.items() if k[0] == m}
        if mine:
            per_map[m] = _paired(mine, sum(k in missing for k in mine))
    if not diffs:
        return per_map, None
    return per_map, _paired(diffs, len(missing))


def _paired(diffs, missing):
    values = list(diffs.values())
    mean, low, high = bootstrap_interval(diffs)
    return Paired(len(values), mean, low, high, sum(d > 0 for d in values), sum(d < 0 for d in values),
                  sum(d == 0 for d in values), missing, values)


def pairwise_matrix(records, controllers):
    """Every ordered pair of `controllers`: {(row, column): Paired} of the
    paired difference row - column over the runs all of them played (one
    set of games for every cell). (b, a) is (a, b) reversed exactly."""
    common = common_games(records, controllers).records
    matrix = {}
    for i, a in enumerate(controllers):
        for b in controllers[i + 1:]:
            _, overall = compare(common, a, b, [])
            if overall is not None:
                matrix[(a, b)] = overall
                matrix[(b, a)] = overall.reversed()
    return matrix


def mean_ranks(records, controllers):
    """Each controller's rank among `controllers` in every (map, seed) game
    they all played (1 for the lowest total score of the game's runs; ties
    share the mean of their places), averaged over those games: a ranking
    in which a long map counts as much as a short one."""
    totals = {}
    for r in common_games(records, controllers).records:
        game = totals.setdefault((r["map"], results.seed_order(r["seed"])), {})
        game[r["controller"]] = game.get(r["controller"], 0) + r["score"]
    sums = dict.fromkeys(controllers, 0.0)
    for game in totals.values():
        for c, total in game.items():
            below = sum(t < total for t in game.values())
            equal = sum(t == total for t in game.values())
            sums[c] += below + (equal + 1) / 2
    return {c: sums[c] / len(totals) for c in controllers} if totals else {}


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
    mean_rank: float  # see mean_ranks


def leaderboard(records, controllers):
    """The controllers ranked by mean score per run, best first (ties by
    name), each with its interval and mean rank, over the runs all of them
    played."""
    common = common_games(records, controllers).records
    ranks = mean_ranks(common, controllers)
    table = []
    for c in controllers:
        mine = [r for r in common if r["controller"] == c]
        if not mine:
            continue
        mean, low, high = bootstrap_interval({run_key(r): r["score"] for r in mine})
        outcomes = {o: sum(r["outcome"] == o for r in mine) for o in results.OUTCOMES + (results.MISSING,)}
        table.append(Standing(c, len(mine), mean, low, high, outcomes[results.MISSING], outcomes, ranks[c]))
    return sorted(table, key=lambda s: (s.mean, s.controller))
