"""The leaderboard of a contest, from the database, computed by
velsork-play's statistics (velsork_play.stats) on velsork-play's records.

Every run of a game is one record, its controller the submission's folder;
a failed game scores the map's worst case (1000 + 2 x time limit) in every
run, so a failing submission never beats a working one. A late game keeps
its scores and is listed as late.

As in velsork-play, only the (map, seed, run) that every ranked submission
played count, so no submission is ranked on easier games; on them:
  - mean: the mean score per run, with a 95 % bootstrap interval resampled
    by map, seed and run (stats.bootstrap_interval);
  - mean rank: each submission's rank in every (map, seed) game, averaged,
    so a long map weighs no more than a short one (stats.mean_ranks);
  - the pairwise matrix: for each pair, the mean paired difference per run
    (row minus column) with its interval (stats.pairwise_matrix);
  - per map: each submission's mean, interval and outcomes on that map.
"""

import dataclasses

from velsork_play import results as play_results, stats as play_stats

from . import database, folder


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
    outcomes: dict  # outcome -> runs, those with any
    failed_games: int
    late_games: int


@dataclasses.dataclass
class Board:
    standings: list  # ranked, best first
    unbuilt: list  # versions that did not build, in folder order
    unplayed: list  # built versions with no game yet
    games: list  # the (map, seed) that count, in order
    left_out: dict  # folder -> runs played but left out by the same-games rule
    matrix: dict  # (folder a, folder b) -> (mean, low, high) of a - b
    per_map: dict  # map -> [(folder, mean, low, high, outcomes)], best first
    maps: list


def records_of(conn, version, time_limits):
    """velsork-play's records of a version's games, and {(map, seed): status}."""
    records, status = [], {}
    for g in database.games_of(conn, version["id"]):
        status[(g["map"], g["seed"])] = g["status"]
        for r in database.runs_of(conn, g["id"]):
            failed = g["status"] == "failed"
            records.append({
                "controller": version["folder"], "map": g["map"], "seed": g["seed"], "run": r["run"],
                "score": play_results.worst_score(time_limits[g["map"]]) if failed else r["score"],
                "outcome": play_results.MISSING if r["missing"] else r["outcome"],
                "missing": bool(r["missing"]),
            })
    return records, status


def _outcomes(records):
    counts = {}
    for r in records:
        counts[r["outcome"]] = counts.get(r["outcome"], 0) + 1
    return counts


def board(conn, contest):
    map_order = [folder.map_name(m) for m in contest.maps]
    time_limits = {folder.map_name(m): m.time_limit_ms for m in contest.maps}
    known = {s.folder for s in contest.submissions}
    versions = [dict(v) for v in database.current_versions(conn) if v["folder"] in known]
    unbuilt = [v for v in versions if v["build_status"] == "failed"]
    records, statuses, played, unplayed = [], {}, {}, []
    for v in versions:
        if v["build_status"] == "failed":
            continue
        mine, status = records_of(conn, v, time_limits)
        if mine:
            records += mine
            statuses[v["folder"]] = status
            played[v["folder"]] = v
        else:
            unplayed.append(v)
    folders = list(played)
    common = play_stats.common_games(records, folders) if folders else play_stats.CommonGames([], {})
    shared = common.records
    games = sorted({(r["map"], r["seed"]) for r in shared},
                   key=lambda k: (map_order.index(k[0]) if k[0] in map_order else len(map_order), k[1]))

    standings = []
    for s in (play_stats.leaderboard(shared, folders) if shared else []):
        mine = [r for r in shared if r["controller"] == s.controller]
        mine_games = {(r["map"], r["seed"]) for r in mine}
        status = statuses[s.controller]
        standings.append(Standing(s.controller, played[s.controller]["name"], played[s.controller], s.mean, s.low,
                                  s.high, s.mean_rank, s.runs, _outcomes(mine),
                                  sum(status[k] == "failed" for k in mine_games),
                                  sum(status[k] == "late" for k in mine_games)))
    ranked = [s.folder for s in standings]
    matrix = {k: (p.mean, p.low, p.high) for k, p in play_stats.pairwise_matrix(shared, ranked).items()} \
        if len(ranked) > 1 else {}

    per_map = {}
    for m in map_order:
        rows = []
        for f in ranked:
            mine = [r for r in shared if r["controller"] == f and r["map"] == m]
            if mine:
                mean, low, high = play_stats.bootstrap_interval({play_stats.run_key(r): r["score"] for r in mine})
                rows.append((f, mean, low, high, _outcomes(mine)))
        if rows:
            per_map[m] = sorted(rows, key=lambda row: (row[1], row[0]))
    left_out = {f: len(keys) for f, keys in common.left_out.items()}
    return Board(standings, unbuilt, unplayed, games, left_out, matrix, per_map, map_order)


def separable(interval):
    """Whether a paired difference's interval excludes 0."""
    _, low, high = interval
    return low > 0 or high < 0
