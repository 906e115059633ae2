"""The leaderboard of a contest, from the database.

Every run of a game is one record, as velsork-play keeps them; a failed
game scores the map's worst case (1000 + 2 x time limit) in every run, so
a failing submission never beats a working one. A late game keeps its
scores and is listed as late.

Only the (map, seed) games that every ranked submission played count (the
same-games rule), so a submission is never ranked on easier games than
another. On them:
  - mean: the mean score per run, with a 95 % bootstrap interval that
    resamples whole games, the seeds within each map, so every map keeps
    its share and the runs of one game move together;
  - mean rank: for every (map, seed), the submissions ranked by that game's
    mean score (1 best, ties share the mean of their places), then averaged:
    a long map weighs no more than a short one;
  - the pairwise matrix: for each pair, the mean paired difference per run
    (row minus column) with its interval, resampled the same way; an
    interval that excludes 0 separates the two.
"""

import dataclasses

import numpy

from velsork_play import results as play_results, stats as play_stats

from . import database


@dataclasses.dataclass
class Standing:
    folder: str
    name: str
    version: dict
    mean: float
    low: float
    high: float
    mean_rank: float
    runs: int
    outcomes: dict
    failed_games: int
    late_games: int


@dataclasses.dataclass
class Board:
    standings: list  # ranked, best first
    unbuilt: list  # versions that did not build, in folder order
    unplayed: list  # built versions with no game yet
    games: list  # the (map, seed) that count, in order
    left_out: dict  # folder -> games played but left out by the same-games rule
    matrix: dict  # (folder a, folder b) -> Paired
    per_map: dict  # map -> [(folder, mean, low, high, outcomes)]
    maps: list


def game_records(conn, version, time_limits):
    """(map, seed) -> (status, [scores by run], [outcomes by run]) of a version."""
    out = {}
    for g in database.games_of(conn, version["id"]):
        runs = database.runs_of(conn, g["id"])
        if g["status"] == "failed":
            worst = play_results.worst_score(time_limits[g["map"]])
            scores = [worst] * len(runs)
            outcomes = [play_results.MISSING if r["missing"] else r["outcome"] for r in runs]
        else:
            scores = [r["score"] for r in runs]
            outcomes = [r["outcome"] for r in runs]
        out[(g["map"], g["seed"])] = (g["status"], scores, outcomes)
    return out


def clustered_mean(games_by_map, resamples=play_stats.RESAMPLES, seed=play_stats.RNG_SEED):
    """Mean per run of {map: [[values of one game's runs], ...]} and its 95 %
    bootstrap interval, resampling the games within each map."""
    sums_total, count_total = 0.0, 0
    rng = numpy.random.default_rng(seed)
    boot_sums = numpy.zeros(resamples)
    boot_counts = numpy.zeros(resamples)
    for m in sorted(games_by_map):
        games = games_by_map[m]
        sums = numpy.array([sum(g) for g in games], dtype=float)
        counts = numpy.array([len(g) for g in games], dtype=float)
        sums_total += sums.sum()
        count_total += counts.sum()
        picks = rng.integers(0, len(games), size=(resamples, len(games)))
        boot_sums += sums[picks].sum(axis=1)
        boot_counts += counts[picks].sum(axis=1)
    mean = sums_total / count_total
    tail = (1.0 - play_stats.LEVEL) / 2.0 * 100.0
    low, high = numpy.percentile(boot_sums / boot_counts, [tail, 100.0 - tail])
    return float(mean), float(min(low, mean)), float(max(high, mean))


def _ranks(values):
    """Ranks from 1 (lowest value), ties sharing the mean of their places."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    ranks = [0.0] * len(values)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        for k in range(i, j + 1):
            ranks[order[k]] = (i + j) / 2 + 1
        i = j + 1
    return ranks


def board(conn, contest):
    time_limits = {m.path.rsplit("/", 1)[-1]: m.time_limit_ms for m in contest.maps}
    map_order = [m.path.rsplit("/", 1)[-1] for m in contest.maps]
    versions = [dict(v) for v in database.current_versions(conn)]
    known = {s.folder for s in contest.submissions}
    versions = [v for v in versions if v["folder"] in known]
    unbuilt = [v for v in versions if v["build_status"] == "failed"]
    played = {}
    unplayed = []
    for v in versions:
        if v["build_status"] == "failed":
            continue
        g = game_records(conn, v, time_limits)
        if g:
            played[v["folder"]] = (v, g)
        else:
            unplayed.append(v)
    common = None
    for _, g in played.values():
        common = set(g) if common is None else common & set(g)
    common = sorted(common or (), key=lambda k: (map_order.index(k[0]) if k[0] in map_order else 99, k[1]))
    left_out = {f: len(g) - len(common) for f, (_, g) in played.items() if len(g) > len(common)}

    standings = []
    if common:
        folders = list(played)
        game_means = {f: [numpy.mean(played[f][1][k][1]) for k in common] for f in folders}
        rank_sums = {f: 0.0 for f in folders}
        for i in range(len(common)):
            for f, r in zip(folders, _ranks([game_means[f][i] for f in folders])):
                rank_sums[f] += r
        for f in folders:
            v, g = played[f]
            by_map = {}
            for k in common:
                by_map.setdefault(k[0], []).append(g[k][1])
            mean, low, high = clustered_mean(by_map)
            outcomes = {}
            for k in common:
                for o in g[k][2]:
                    outcomes[o] = outcomes.get(o, 0) + 1
            standings.append(Standing(f, v["name"], v, mean, low, high, rank_sums[f] / len(common),
                                      sum(len(g[k][1]) for k in common), outcomes,
                                      sum(g[k][0] == "failed" for k in common),
                                      sum(g[k][0] == "late" for k in common)))
        standings.sort(key=lambda s: (s.mean, s.mean_rank, s.folder))

    matrix = {}
    for a in standings:
        for b in standings:
            if a.folder == b.folder:
                continue
            ga, gb = played[a.folder][1], played[b.folder][1]
            by_map = {}
            for k in common:
                by_map.setdefault(k[0], []).append([x - y for x, y in zip(ga[k][1], gb[k][1])])
            matrix[(a.folder, b.folder)] = clustered_mean(by_map)

    per_map = {}
    for m in map_order:
        rows = []
        for s in standings:
            g = played[s.folder][1]
            mine = [g[k][1] for k in common if k[0] == m]
            if not mine:
                continue
            mean, low, high = clustered_mean({m: mine})
            outcomes = {}
            for k in common:
                if k[0] == m:
                    for o in g[k][2]:
                        outcomes[o] = outcomes.get(o, 0) + 1
            rows.append((s.folder, mean, low, high, outcomes))
        if rows:
            per_map[m] = sorted(rows, key=lambda r: r[1])
    return Board(standings, unbuilt, unplayed, common, left_out, matrix, per_map, map_order)


def separable(interval):
    """Whether a paired difference's interval excludes 0."""
    _, low, high = interval
    return low > 0 or high < 0
