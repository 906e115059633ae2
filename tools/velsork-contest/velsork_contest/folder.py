"""A contest is a folder:

    contest.toml                 title, maps, seeds, mode, [limits], jobs
    maps/*.json                  the maps (the folder `maps` names)
    submissions/NAME/velsork.toml
                                 run = "COMMAND" with {port}, optional
                                 build = "COMMAND" and name = "SHOWN NAME"
    submissions/NAME/...         the team's files

read() reads all of it and lists every fault found, one line each, naming
the file or the submission and what to fix; nothing here runs anything.
The tool keeps its own files beside them: contest.sqlite (the results) and
store/ (builds, recordings, logs).
"""

import dataclasses
import hashlib
import os
import re
import shlex
import stat
import tomllib

from velsork_play import games as play_games
from velsork_play.cli import UsageError as SeedError, parse_seeds

CONTEST_FILE = "contest.toml"
SUBMISSIONS = "submissions"
SUBMISSION_FILE = "velsork.toml"
DATABASE = "contest.sqlite"
STORE = "store"
MODES = ("lockstep", "realtime")
# A submission's folder name is its key in the database and in the store
# paths; what is shown is its `name`, which may be anything.
FOLDER_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.+-]{0,63}$")
PLACEHOLDERS = re.compile(r"\{(\w*)\}")
KNOWN_PLACEHOLDERS = {"port", "debug"}


@dataclasses.dataclass(frozen=True)
class Limits:
    """What a submission may use. Games: memory (MiB), processes and
    threads, CPU seconds per game, the private /tmp (MiB), the output kept
    of each game (KiB); builds: their own wall time (s) and memory (MiB)."""

    memory_mib: int = 1024
    processes: int = 64
    cpu_seconds: int = 600
    tmp_mib: int = 64
    output_kib: int = 1024
    build_seconds: int = 300
    build_memory_mib: int = 2048


LIMIT_NAMES = tuple(f.name for f in dataclasses.fields(Limits))


@dataclasses.dataclass(frozen=True)
class Submission:
    folder: str  # the key: the folder's name under submissions/
    path: str  # absolute path of the folder
    name: str  # shown name (velsork.toml `name`, else the folder's)
    run: str
    build: str = None
    content_hash: str = None


@dataclasses.dataclass(frozen=True)
class Contest:
    path: str  # absolute path of the contest folder
    title: str
    maps: tuple  # velsork_play.games.MapInfo, in name order
    seeds: tuple
    mode: str
    limits: Limits
    jobs: int
    submissions: tuple  # Submission, in folder order

    @property
    def database(self):
        return os.path.join(self.path, DATABASE)

    @property
    def store(self):
        return os.path.join(self.path, STORE)


def map_name(info):
    """A map's name in the database and on the site: its file name."""
    return os.path.basename(info.path)


def content_hash(folder):
    """sha256 over every file of the folder: its path, its executable bit and
    its bytes (a symbolic link: its target), in path order. The same files
    give the same hash wherever the folder lies and whatever their times."""
    digest = hashlib.sha256()
    entries = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            entries.append(os.path.join(root, name))
    for path in sorted(entries, key=lambda p: os.path.relpath(p, folder)):
        rel = os.path.relpath(path, folder)
        info = os.lstat(path)
        if stat.S_ISLNK(info.st_mode):
            kind, body = b"link", os.readlink(path).encode()
        else:
            kind = b"exec" if info.st_mode & stat.S_IXUSR else b"file"
            with open(path, "rb") as f:
                body = f.read()
        for part in (rel.encode(), kind, str(len(body)).encode(), body):
            digest.update(part + b"\0")
    return digest.hexdigest()


def _links_outside(folder):
    """Relative paths of symbolic links in `folder` that point out of it."""
    real = os.path.realpath(folder)
    out = []
    for root, dirs, files in os.walk(folder):
        for name in files + dirs:
            p = os.path.join(root, name)
            if os.path.islink(p):
                target = os.path.realpath(p)
                if os.path.commonpath([real, target]) != real:
                    out.append(os.path.relpath(p, folder))
    return sorted(out)


def _command_faults(where, key, command):
    try:
        words = shlex.split(command)
    except ValueError as e:
        return [f"{where}: `{key}` is not a command line: {e}"]
    if not words:
        return [f"{where}: `{key}` is empty: give the command to run"]
    faults = []
    for p in PLACEHOLDERS.findall(command):
        if p not in KNOWN_PLACEHOLDERS or key == "build":
            known = "none" if key == "build" else "{port} and {debug}"
            faults.append(f"{where}: `{key}` has {{{p}}}; the placeholders it may use are {known}")
    return faults


def read_submission(path):
    """(Submission or None, faults) for the folder `path`."""
    folder = os.path.basename(path)
    where = f"submission {folder}"
    faults = []
    if not FOLDER_NAME.match(folder):
        faults.append(f"{where}: rename the folder to letters, digits and _.+- (at most 64, not starting "
                      "with a sign); the shown name goes in velsork.toml as name = \"...\"")
    for link in _links_outside(path):
        faults.append(f"{where}: {link} is a symbolic link out of the folder: copy the file in instead")
    toml_path = os.path.join(path, SUBMISSION_FILE)
    try:
        with open(toml_path, "rb") as f:
            table = tomllib.load(f)
    except FileNotFoundError:
        return None, faults + [f"{where}: no {SUBMISSION_FILE}: write one with run = \"COMMAND --port {{port}}\""]
    except (OSError, tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        return None, faults + [f"{where}: {SUBMISSION_FILE} cannot be read: {e}"]
    for key in sorted(set(table) - {"run", "build", "name"}):
        faults.append(f"{where}: {SUBMISSION_FILE} has an unknown key `{key}` (known: run, build, name)")
    run = table.get("run")
    build = table.get("build")
    name = table.get("name", folder)
    if not isinstance(run, str):
        faults.append(f"{where}: {SUBMISSION_FILE} needs run = \"COMMAND\", a string with {{port}}")
    else:
        faults += _command_faults(where, "run", run)
        if "{port}" not in run:
            faults.append(f"{where}: `run` has no {{port}}: the game's port is given there (e.g. --port {{port}})")
    if build is not None:
        if not isinstance(build, str):
            faults.append(f"{where}: `build` must be a string (a command line)")
        else:
            faults += _command_faults(where, "build", build)
    if not isinstance(name, str) or not name.strip():
        faults.append(f"{where}: `name` must be a non-empty string")
    if faults:
        return None, faults
    return Submission(folder, os.path.abspath(path), name, run, build, content_hash(path)), []


def _limits(table, faults):
    if table is None:
        return Limits()
    if not isinstance(table, dict):
        faults.append(f"{CONTEST_FILE}: `limits` must be a table [limits]")
        return Limits()
    values = {}
    for key, value in table.items():
        if key not in LIMIT_NAMES:
            faults.append(f"{CONTEST_FILE}: [limits] has an unknown key `{key}` (known: {', '.join(LIMIT_NAMES)})")
        elif not isinstance(value, int) or isinstance(value, bool) or value < 1:
            faults.append(f"{CONTEST_FILE}: [limits] {key} must be a whole number of at least 1")
        else:
            values[key] = value
    return Limits(**values)


def _maps(folder, relative, faults):
    if not isinstance(relative, str):
        faults.append(f"{CONTEST_FILE}: `maps` must name a folder of maps, relative to the contest folder")
        return ()
    path = os.path.join(folder, relative)
    if not os.path.isdir(path):
        faults.append(f"{CONTEST_FILE}: maps = \"{relative}\" is not a folder")
        return ()
    infos = []
    for name in sorted(f for f in os.listdir(path) if f.endswith(".json")):
        try:
            infos.append(play_games.read_map(os.path.join(path, name)))
        except (OSError, ValueError) as e:
            faults.append(f"{CONTEST_FILE}: map {name}: {e}")
    if not infos and not faults:
        faults.append(f"{CONTEST_FILE}: the folder {relative} holds no maps (*.json)")
    return tuple(infos)


def read(folder):
    """(Contest or None, faults): the contest folder read and checked."""
    folder = os.path.abspath(folder)
    faults = []
    try:
        with open(os.path.join(folder, CONTEST_FILE), "rb") as f:
            table = tomllib.load(f)
    except FileNotFoundError:
        return None, [f"{folder}: no {CONTEST_FILE}: not a contest folder"]
    except (OSError, tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        return None, [f"{CONTEST_FILE} cannot be read: {e}"]
    known = {"title", "maps", "seeds", "mode", "limits", "jobs"}
    for key in sorted(set(table) - known):
        faults.append(f"{CONTEST_FILE}: unknown key `{key}` (known: {', '.join(sorted(known))})")
    title = table.get("title")
    if not isinstance(title, str) or not title.strip():
        faults.append(f"{CONTEST_FILE}: give the contest a title = \"...\"")
    maps = _maps(folder, table.get("maps", "maps"), faults)
    seeds = ()
    seeds_text = table.get("seeds", "1")
    if not isinstance(seeds_text, str):
        faults.append(f"{CONTEST_FILE}: seeds must be a string such as \"1..10\"")
    else:
        try:
            seeds = tuple(parse_seeds(seeds_text))
        except SeedError as e:
            faults.append(f"{CONTEST_FILE}: seeds = \"{seeds_text}\": {str(e).removeprefix('--seeds: ')}")
    mode = table.get("mode", "lockstep")
    if mode not in MODES:
        faults.append(f"{CONTEST_FILE}: mode = {mode!r}: give \"lockstep\" or \"realtime\"")
    jobs = table.get("jobs", 1)
    if not isinstance(jobs, int) or isinstance(jobs, bool) or not 1 <= jobs <= 256:
        faults.append(f"{CONTEST_FILE}: jobs must be a whole number from 1 to 256")
        jobs = 1
    limits = _limits(table.get("limits"), faults)

    submissions = []
    sub_dir = os.path.join(folder, SUBMISSIONS)
    if not os.path.isdir(sub_dir):
        faults.append(f"{folder}: no {SUBMISSIONS}/ folder: put each team's files in {SUBMISSIONS}/NAME/")
    else:
        names = sorted(d for d in os.listdir(sub_dir) if os.path.isdir(os.path.join(sub_dir, d)))
        if not names:
            faults.append(f"{SUBMISSIONS}/ holds no submission")
        for d in names:
            sub, found = read_submission(os.path.join(sub_dir, d))
            faults += found
            if sub:
                submissions.append(sub)
        shown = [s.name for s in submissions]
        for s in submissions:
            if shown.count(s.name) > 1:
                faults.append(f"submission {s.folder}: the name {s.name!r} is taken by another submission too")
    if faults:
        return None, faults
    return Contest(folder, title, maps, seeds, mode, limits, jobs, tuple(submissions)), []
