"""Results as data: one JSON object per run of a game, one per line.

A game is one server process playing every run of one map for one
controller with one martian seed. When it ends, the tool writes one record
per run of the map, all of the game's lines in one write, so a results file
holds whole games only (an interruption can at worst cut the last game's
lines short; resuming drops them, merging names the game as lost). One run
holds a results file at a time (ResultsFile locks it).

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

import dataclasses
import fcntl
import json
import os
import re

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


# What every record holds: its fields and the kinds of value each may have.
FIELD_KINDS = {
    "controller": (str,), "command": (str,), "map": (str,), "map_sha256": (str,), "seed": (int, None),
    "mode": (str,), "run": (int,), "runs": (int,), "outcome": (str,), "score": (int,),
    "elapsed_ms": (int, None), "missing": (bool,), "wall_s": (int, float), "server_status": (int, None),
    "controller_status": (int, None), "failure": (str, None), "result_line": (str, None),
}
_KIND_NAMES = {str: "a string", int: "a whole number", float: "a number", bool: "true or false", None: "null"}


class ResultsError(ValueError):
    """A results file that is not one: "path:line: what is wrong"."""


def _kind_fits(value, kinds):
    for kind in kinds:
        if kind is None and value is None:
            return True
        # JSON's true and false are not numbers here.
        if kind in (int, float) and isinstance(value, bool):
            continue
        if kind is not None and isinstance(value, kind):
            return True
    return False


def check_record(value):
    """What is wrong with a parsed line as a record, or None."""
    if not isinstance(value, dict):
        return f"not a record but a JSON {type(value).__name__.replace('dict', 'object')}"
    for field, kinds in FIELD_KINDS.items():
        if field not in value:
            return f"a record without its field {field!r}"
        if not _kind_fits(value[field], kinds):
            return f"the field {field!r} is not {' or '.join(_KIND_NAMES[k] for k in kinds)}"
    if value["runs"] < 1 or not 1 <= value["run"] <= value["runs"]:
        return f"run {value['run']} of {value['runs']} runs"
    return None


def describe_game(key):
    controller, map_path, seed = key
    return f"{controller} on {map_path}" + ("" if seed is None else f" seed {seed}")


@dataclasses.dataclass
class Game:
    """The records of one game in one file, wherever they are in it: a
    whole game, or what an interruption (or a cut into files) left of one."""

    path: str
    key: tuple  # the game's (controller, map, seed)
    records: list = dataclasses.field(default_factory=list)
    lines: list = dataclasses.field(default_factory=list)  # the line of each record
    index: dict = dataclasses.field(default_factory=dict)  # run number -> its place in records
    cut_line: int = None  # a last line cut short that belongs to it

    @property
    def whole(self):
        return (self.cut_line is None and bool(self.records)
                and len(self.records) == self.records[0]["runs"])

    def describe(self):
        parts = []
        if self.records:
            runs = sorted(r["run"] for r in self.records)
            plural = "s" if len(runs) != 1 else ""
            parts.append(f"run{plural} {', '.join(map(str, runs))} of {self.records[0]['runs']} "
                         f"(line{plural} {', '.join(map(str, self.lines))})")
        if self.cut_line is not None:
            parts.append(f"a record cut short (line {self.cut_line})")
        return f"{self.path} holds " + " and ".join(parts)


@dataclasses.dataclass
class Contents:
    """A results file read line by line."""

    games: list  # in the order of their first records
    end: int  # bytes up to the last line of a whole game (what resuming keeps)
    cut_line: int = None  # the number of a last line cut short, when there is one
    cut_text: str = ""  # its text

    @property
    def whole_games(self):
        return [g for g in self.games if g.whole]


def _record_at(raw, last, where):
    """The record of one line; None for a blank line; raises _Cut for a
    last line cut short."""
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ResultsError(f"{where}: not UTF-8 text (byte {e.start + 1} of the line)")
    if not text.strip():
        return None
    try:
        value = json.loads(text)
    except ValueError as e:
        if last:  # a last line without its end
            raise _Cut(text)
        if "\0" in text:
            raise ResultsError(f"{where}: not a JSON record: a NUL byte at column {text.index(chr(0)) + 1}")
        raise ResultsError(f"{where}: not a JSON record: {e.msg} at column {e.colno}")
    fault = check_record(value)
    if fault:
        raise ResultsError(f"{where}: {fault}")
    return value


class _Cut(Exception):
    pass


def scan(data, path, *, lenient=False):
    """Reads the bytes of a results file; a game's records may be anywhere
    in it. A last line cut short (no line end, no JSON) and the records of
    games whose runs are not all there after the last line of a whole game
    are what an interruption leaves: they are noted, not kept. Every other
    fault raises ResultsError naming the file and the line: bytes that are
    not UTF-8, a line that is not a JSON record, a field missing or of the
    wrong kind, a run that is there twice or whose number of runs differs
    from its game's, and (unless `lenient`, as merging is) a game left
    incomplete before the last line of a whole game."""
    contents = Contents([], 0)
    by_key = {}
    ends = []  # (offset after the line, its game)
    offset = 0
    lines = data.split(b"\n")
    for number, raw in enumerate(lines, 1):
        last = number == len(lines)
        line_end = offset + len(raw) + (0 if last else 1)
        where = f"{path}:{number}"
        try:
            value = _record_at(raw, last, where)
        except _Cut as cut:
            contents.cut_line, contents.cut_text = number, str(cut)
            break
        offset = line_end
        if value is None:
            continue
        key = game_key(value)
        game = by_key.get(key)
        if game is None:
            game = by_key[key] = Game(path, key)
            contents.games.append(game)
        if game.records and game.records[0]["runs"] != value["runs"]:
            raise ResultsError(f"{where}: {describe_game(key)} with {value['runs']} runs, but line "
                               f"{game.lines[0]} gives it {game.records[0]['runs']}")
        if value["run"] in game.index:
            first = game.index[value["run"]]
            if lenient and without_timing(game.records[first]) == without_timing(value):
                continue
            raise ResultsError(f"{where}: run {value['run']} of {describe_game(key)} again "
                               f"(first on line {game.lines[first]})")
        game.index[value["run"]] = len(game.records)
        game.records.append(value)
        game.lines.append(number)
        ends.append((line_end, game))
    if contents.cut_line is not None:
        key = _cut_key(contents.cut_text)
        if key in by_key and not by_key[key].whole:
            by_key[key].cut_line = contents.cut_line
    contents.end = max((end for end, game in ends if game.whole), default=0)
    if not lenient:
        for end, game in ends:
            if end <= contents.end and not game.whole:
                line = game.lines[0]
                raise ResultsError(f"{path}:{line}: {describe_game(game.key)} has {len(game.records)} of its "
                                   f"{game.records[0]['runs']} runs, and whole games follow")
    return contents


def read_file(path, *, lenient=False):
    with open(path, "rb") as f:
        return scan(f.read(), path, lenient=lenient)


def read_records(path):
    """The whole games in a results file, in file order (see scan)."""
    return [r for game in read_file(path).whole_games for r in game.records]


class ResultsBusy(Exception):
    """Another run holds the results file."""


class ResultsWriteError(Exception):
    """Writing a game failed; the file still ends with a whole game."""

    def __init__(self, path, error):
        super().__init__(f"{path}: {error.strerror}")
        self.path = path
        self.error = error


class ResultsFile:
    """A results file held by this run alone: locked (flock, exclusive) from
    opening to close, so a second run given the same file is refused at
    once instead of mixing its games in. Games are appended whole; a write
    that fails (a full disk) is taken back, so the file always ends with a
    whole game."""

    def __init__(self, path):
        """Opens or creates the file without changing it; raises
        ResultsBusy when another process holds its lock, OSError when it
        cannot be opened."""
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.fd)
            raise ResultsBusy(path)
        self.size = os.fstat(self.fd).st_size

    def read(self, *, lenient=False):
        chunks = []
        offset = 0
        while True:
            chunk = os.pread(self.fd, 1 << 20, offset)
            if not chunk:
                break
            chunks.append(chunk)
            offset += len(chunk)
        return scan(b"".join(chunks), self.path, lenient=lenient)

    def keep(self, contents):
        """Keeps the whole games of `contents` (read from this file) and
        drops what an interruption left after them."""
        self._truncate(contents.end)
        if self.size and os.pread(self.fd, 1, self.size - 1) != b"\n":
            self._write(b"\n")  # a last whole game written without its line end

    def clear(self):
        self._truncate(0)

    def add_game(self, records):
        """Appends one game's records in one go. Raises ResultsWriteError
        when they cannot all be written (the file is then cut back to where
        it was)."""
        self._write("".join(json.dumps(r) + "\n" for r in records).encode())

    def _write(self, data):
        start = self.size
        try:
            view = memoryview(data)
            while view:
                n = os.pwrite(self.fd, view, self.size)
                view = view[n:]
                self.size += n
            os.fsync(self.fd)
        except OSError as e:
            try:
                self._truncate(start)
            except OSError:
                pass
            raise ResultsWriteError(self.path, e)

    def _truncate(self, size):
        os.ftruncate(self.fd, size)
        self.size = size

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


# A record's first fields as they are written, to name the game of a first
# record cut short.
_CUT_GAME = re.compile(r'^\{"controller": ("(?:[^"\\]|\\.)*"), "command": "(?:[^"\\]|\\.)*", '
                       r'"map": ("(?:[^"\\]|\\.)*"), "map_sha256": "[0-9a-f]*", "seed": (null|\d+),')


def _cut_key(text):
    m = _CUT_GAME.match(text)
    return (json.loads(m.group(1)), json.loads(m.group(2)), json.loads(m.group(3))) if m else None


@dataclasses.dataclass
class Merged:
    records: list  # each whole game once, in the canonical order
    lost: list  # one line for each game that is whole in no file


def merge(paths):
    """The records of several results files (shards of one evaluation) as
    one list, each game once, in the canonical order (whatever the order of
    the files and of their lines). A game that is whole in no file (its
    last record cut short, or its runs spread over files) is left out and
    reported in `lost`. Raises ResultsError for a file that is not a
    results file, or when two files hold different results for the same
    run."""
    by_key = {}
    fragments = {}  # game key -> what files hold of it, when not whole
    unknown = []
    for path in paths:
        contents = read_file(path, lenient=True)
        for game in contents.games:
            if not game.whole:
                fragments.setdefault(game.key, []).append(game)
                continue
            for r in game.records:
                key = record_key(r)
                if key in by_key and without_timing(by_key[key]) != without_timing(r):
                    raise ResultsError(f"{path}: {r['controller']} on {r['map']} seed {r['seed']} run {r['run']}"
                                       " differs from an earlier file")
                by_key.setdefault(key, r)
        if contents.cut_line is not None and not any(g.cut_line for g in contents.games):
            key = _cut_key(contents.cut_text)
            if key is None:
                unknown.append(f"{path}:{contents.cut_line}: a record cut short, of a game that cannot be told")
            elif not any(g.key == key for g in contents.games):
                fragments.setdefault(key, []).append(Game(path, key, cut_line=contents.cut_line))

    whole = {k[:3] for k in by_key}
    lost = [f"{describe_game(key)} is whole in no file ({'; '.join(g.describe() for g in pieces)})"
            for key, pieces in fragments.items() if key not in whole] + unknown
    return Merged(canonical_order(by_key.values()), lost)
