"""Results as data: one JSON object per run of a game, one per line.

A game is one server process playing every run of one map for one
controller with one martian seed. When it ends, the tool writes one record
per run of the map, all of the game's lines in one write, so a results file
holds whole games only (an interruption can at worst cut the last line
short, and reading drops such a tail).

Fields of a record:
    controller   name given with --controller NAME=COMMAND
    command      the controller's command line
    map          map path as given
    map_sha256   hash of the map file's bytes
    seed         martian seed of the game (null: the server's own)
    mode         "lockstep", "real-time" or "speed K"
    run          run number, from 1
    runs         number of runs of the map
    outcome      the server's outcome text, or "missing"
    score        ms; for a missing run the map's worst case (worst_score)
    elapsed_ms   game time of the run (null when missing)
    missing      true when the server gave no result line for the run
    wall_s       wall-clock seconds of the whole game
    server_status, controller_status
                 exit statuses (negative: ended by that signal; null:
                 still running at the time-out and killed)
    failure      what went wrong in the game, or null
    result_line  the server's line "Round N: <outcome>; score = <ms>"
"""

import json
import os

# Outcomes and how their scores are made from the elapsed time t and the
# map's time limit T (all in ms).
HOME = "reached home"
TIME_LIMIT = "time limit exceeded"
CRATER = "crashed into crater"
KILLED = "killed by Martian"
MISSING = "missing"
OUTCOMES = (HOME, TIME_LIMIT, CRATER, KILLED)

# Fields that depend on the machine's speed, not on the game played.
TIMING_FIELDS = ("wall_s",)


def worst_score(time_limit_ms):
    """The score of a missing run: worse than every outcome the game allows
    (a crater at the very start scores 1000 + 2T - 10, the worst real case),
    so a failing controller never beats a working one."""
    return 1000 + 2 * time_limit_ms


def elapsed_of(outcome, score, time_limit_ms):
    """The run's game time, recovered from its outcome and score."""
    if outcome == HOME:
        return score
    if outcome == TIME_LIMIT:
        return time_limit_ms
    if outcome == KILLED:
        return 600 + 2 * time_limit_ms - score
    if outcome == CRATER:
        return 1000 + 2 * time_limit_ms - score
    return None


def game_key(record):
    """What identifies a game: the controller, the map and the seed."""
    return (record["controller"], record["map"], record["seed"])


def record_key(record):
    return game_key(record) + (record["run"],)


def seed_order(seed):
    """Sort key of a seed: the server's own (None) before every number."""
    return (seed is not None, seed or 0)


def canonical_key(record):
    """The one order of records that every statistic, table and plot reads
    them in: by controller name, map path, seed, run. It depends on nothing
    but the records, so the same records give the same answer however the
    games were spread or their files joined."""
    return (record["controller"], record["map"], seed_order(record["seed"]), record["run"])


def canonical_order(records):
    return sorted(records, key=canonical_key)


def without_timing(record):
    return {k: v for k, v in record.items() if k not in TIMING_FIELDS}


def read_records(path):
    """The whole games in a results file, in file order. A last line cut
    short, and the lines of a game whose runs are not all there, are left
    out (they are what an interruption leaves)."""
    records = []
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            records.append(json.loads(line))
        except ValueError:
            if number == len(lines):  # a last line without its end
                break
            raise ValueError(f"{path}:{number}: not a JSON object")
    counts = {}
    for r in records:
        counts[game_key(r)] = counts.get(game_key(r), 0) + 1
    return [r for r in records if counts[game_key(r)] == r["runs"]]


class ResultsFile:
    """Appends whole games to a results file, each as soon as it ends."""

    def __init__(self, path, keep=()):
        """Starts the file with the records `keep` (on resume: the whole
        games already there), dropping whatever else it held."""
        self.path = path
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            for r in keep:
                f.write(json.dumps(r) + "\n")
        os.replace(tmp, path)
        self.file = open(path, "a", encoding="utf-8")

    def add_game(self, records):
        self.file.write("".join(json.dumps(r) + "\n" for r in records))
        self.file.flush()
        os.fsync(self.file.fileno())

    def close(self):
        self.file.close()


def merge(paths):
    """The records of several results files (shards of one evaluation) as
    one list, each game once, in the canonical order (whatever the order of
    the files and of their lines). Raises ValueError when two files hold
    different results for the same run."""
    by_key = {}
    for path in paths:
        for r in read_records(path):
            key = record_key(r)
            if key in by_key and without_timing(by_key[key]) != without_timing(r):
                raise ValueError(f"{path}: {r['controller']} on {r['map']} seed {r['seed']} run {r['run']}"
                                 " differs from an earlier file")
            by_key.setdefault(key, r)
    return canonical_order(by_key.values())
