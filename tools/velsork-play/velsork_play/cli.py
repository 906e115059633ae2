"""The command line of velsork-play.

    velsork-play [--lockstep | --speed K | --server PATH] [--fast PATH]
                 --controller NAME=COMMAND [--controller ...] [--seeds LIST]
                 [--results FILE [--resume]] [--jobs N | --dask ADDRESS]
                 [--shard I/N] [--lockstep-sample N|all] [--record DIR]
                 [--report DIR]
                 [--sandbox --controller-dir NAME=DIR ... [--limit NAME=VALUE ...]]
                 maps-or-folders...
    velsork-play merge FILE... --results OUT [--controllers A,B,...]
                 [--recordings DIR ...] [--report DIR]

Exit status 0 when every game went well, 1 when a game failed or a run is
missing (it is scored as the map's worst case and every total holding it
says so), the results file could not be written or `merge` lost a game
(each said on standard error), 2 on a usage error or an unreachable Dask scheduler (with one
line on standard error, before any game is started), 130 when
interrupted (every process the tool started is ended first).
"""

import argparse
import dataclasses
import io
import os
import re
import shlex
import shutil
import signal
import sys

from . import VERSION, confinement, games, recordings, results, runner, stats, tables

TOOL = "velsork-play"
LOCKSTEP_SAMPLE = 3  # games replayed in lockstep to check a run at speed K
NAME = re.compile(r"^[A-Za-z0-9_.+-]+$")


class UsageError(Exception):
    pass


def parse_seeds(text):
    """ "1..50", "7", "1,3,5" or "1..5,9" -> a sorted list without repeats."""
    seeds = set()
    for part in text.split(","):
        m = re.fullmatch(r"\s*(\d+)\s*(?:\.\.\s*(\d+)\s*)?", part)
        if not m:
            raise UsageError(f"--seeds: '{part}' is neither a number nor a range A..B")
        first, last = int(m.group(1)), int(m.group(2) or m.group(1))
        if last < first:
            raise UsageError(f"--seeds: the range {first}..{last} is empty")
        seeds.update(range(first, last + 1))
    return sorted(seeds)


def parse_controller(text):
    """ "NAME=COMMAND", or a bare command named after its program."""
    name, sep, command = text.partition("=")
    if not sep or not NAME.match(name) or not command.strip():
        command = text
        try:
            words = shlex.split(command)
        except ValueError as e:
            raise UsageError(f"--controller {text!r}: {e}")
        if not words:
            raise UsageError("--controller: empty command")
        name = os.path.basename(words[0])
    return name, command


def parse_shard(text):
    m = re.fullmatch(r"(\d+)/(\d+)", text)
    if not m or not 1 <= int(m.group(1)) <= int(m.group(2)):
        raise UsageError(f"--shard: '{text}' is not I/N with 1 <= I <= N")
    return int(m.group(1)), int(m.group(2))


def expand_maps(paths):
    """Map files as given; a folder stands for its *.json files in name order."""
    out = []
    for p in paths:
        if os.path.isdir(p):
            found = sorted(os.path.join(p, f) for f in os.listdir(p) if f.endswith(".json"))
            if not found:
                raise UsageError(f"{p}: a folder without maps (*.json)")
            out += found
        else:
            out.append(p)
    return list(dict.fromkeys(out))


def program_of(command):
    words = shlex.split(command.replace("{port}", str(games.SERVER_PORT)))
    return words[0] if words else ""


def check_program(what, path):
    if os.sep in path:
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise UsageError(f"{what}: no such program: {path}")
    elif shutil.which(path) is None:
        raise UsageError(f"{what}: command not found: {path}")


def absolute(program):
    """A program named by a path, as an absolute path (a Dask worker may run
    in another folder); a bare name stays to be found on PATH."""
    return os.path.abspath(program) if os.sep in program else program


def find_program(given, program, option):
    """The path given with `option`, else `program` beside this tool, else
    on PATH; checked to be a program that can run."""
    if given:
        check_program(option, given)
        return absolute(given)
    beside = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), program)
    if os.path.isfile(beside) and os.access(beside, os.X_OK):
        return beside
    found = shutil.which(program)
    if found is None:
        raise UsageError(f"{program} not found beside the tool nor on PATH: give {option} PATH")
    return found


def parse_sample(text):
    """--lockstep-sample: a number of games, or "all"."""
    if text == "all":
        return text
    if not re.fullmatch(r"\d+", text):
        raise argparse.ArgumentTypeError(f"'{text}' is neither a number of games nor all")
    return int(text)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parse_args(argv):
    p = Parser(prog=TOOL, description="Play maps with controllers; compare, tabulate and report the results.",
               epilog=f"{TOOL} merge FILE... --results OUT [--controllers A,B,...] [--recordings DIR ...] "
                      "[--report DIR] joins results files (shards) into one.")
    p.add_argument("--version", action="version", version=f"{TOOL} {VERSION}")
    how = p.add_mutually_exclusive_group()
    how.add_argument("--lockstep", action="store_true",
                     help="play on velsork-fast in lockstep: the game waits for the controller (the default)")
    how.add_argument("--speed", type=float, metavar="K", help="play on velsork-fast at K times real time")
    how.add_argument("--server", metavar="PATH", help="play in real time on this `server` (fixed port and seed, one game at a time)")
    p.add_argument("--fast", metavar="PATH", help="path of velsork-fast (default: beside the tool, else on PATH)")
    p.add_argument("--patience", type=int, metavar="MS", help="lockstep: ms of wall time the server waits for an answer")
    p.add_argument("--controller", action="append", required=True, metavar="NAME=COMMAND",
                   help='a controller to evaluate, e.g. "bot=velsork-bot --quiet --port {port}"; repeat for more')
    p.add_argument("--seeds", metavar="LIST", help="martian seeds, e.g. 1..50 or 1,4,9 (default: the server's own seed)")
    p.add_argument("--results", metavar="FILE", help="JSON-lines file of records, one per run, written as each game ends")
    p.add_argument("--resume", action="store_true", help="keep the games already in --results and play the rest")
    p.add_argument("--jobs", type=int, default=1, metavar="N", help="games played at a time on this machine")
    p.add_argument("--dask", metavar="ADDRESS", help="play on a Dask scheduler at ADDRESS, or on local:N workers")
    p.add_argument("--shard", metavar="I/N", help="play only share I of N of the games (I/N, from 1)")
    p.add_argument("--lockstep-sample", type=parse_sample, default=LOCKSTEP_SAMPLE, metavar="N|all",
                   help=f"at --speed K: replay N games (or all) in lockstep and say how many equal it "
                        f"(default {LOCKSTEP_SAMPLE})")
    p.add_argument("--record", metavar="DIR", help="record every game into DIR with velsork-record "
                   "(DIR/CONTROLLER/MAP-seedN.vrec); --report links each game to its replay page")
    p.add_argument("--recorder", metavar="PATH", help="path of velsork-record (default: beside the tool, else on PATH)")
    p.add_argument("--replayer", metavar="PATH",
                   help="path of velsork-replay, for the report's replay pages (default: beside the tool, else on PATH)")
    p.add_argument("--report", metavar="DIR", help="write an HTML report with plots to DIR")
    p.add_argument("--sandbox", action="store_true",
                   help="confine every controller with velsork-sandbox: its own folder only, no network but "
                        "its game's, bounded resources (docs/sandbox.md)")
    p.add_argument("--controller-dir", action="append", default=[], metavar="NAME=DIR",
                   help="--sandbox: the folder of controller NAME, its working folder; one for each controller")
    p.add_argument("--limit", action="append", default=[], metavar="NAME=VALUE",
                   help="--sandbox: a limit of velsork-sandbox for every controller, e.g. memory=512 "
                        f"({', '.join(confinement.LIMITS)})")
    p.add_argument("maps", nargs="+", help="map files or folders of maps")
    a = p.parse_args(argv)

    if a.server is not None and a.fast is not None:
        raise UsageError("--server plays in real time on `server`; --fast names velsork-fast: give one of them")
    if a.speed is not None and not 0 < a.speed <= 1000:
        raise UsageError("--speed must lie in (0, 1000]")
    if a.jobs < 1:
        raise UsageError("--jobs must be at least 1")
    if a.jobs > 1 and a.dask:
        raise UsageError("give --jobs or --dask, not both")
    if a.dask is not None and a.dask.startswith("local:") and not re.fullmatch(r"local:[1-9]\d*", a.dask):
        raise UsageError(f"--dask: '{a.dask}' is not local:N with N at least 1")
    if a.resume and not a.results:
        raise UsageError("--resume needs --results FILE")
    if a.patience is not None and (a.speed is not None or a.server is not None):
        raise UsageError("--patience is for lockstep games")
    if a.recorder is not None and a.record is None:
        raise UsageError("--recorder is for --record DIR")
    a.controllers = [parse_controller(c) for c in a.controller]
    names = [n for n, _ in a.controllers]
    for n in names:
        if names.count(n) > 1:
            raise UsageError(f"--controller: the name {n} is given twice (write NAME=COMMAND)")
    a.seed_list = parse_seeds(a.seeds) if a.seeds else [None]
    a.shard_of = parse_shard(a.shard) if a.shard else None
    parallel = a.jobs > 1 or a.dask
    a.folders, a.limits = parse_sandbox(a, names)
    if a.server is not None:
        if a.seeds:
            raise UsageError("--seeds needs velsork-fast: `server` plays with its fixed seed")
        if parallel and not a.sandbox:
            raise UsageError("--jobs and --dask need velsork-fast or --sandbox: `server` has one fixed port")
    for name, command in a.controllers:
        if parallel and not a.sandbox and "{port}" not in command:
            raise UsageError(f'--controller {name}: games side by side need "{{port}}" in the command')
        if a.record and "{port}" not in command:
            raise UsageError(f'--controller {name}: a recorded game needs "{{port}}" in the command '
                             "(the controller connects to the recorder)")
    return a


def parse_sandbox(a, names):
    """({controller: folder}, ((limit, value), ...)) of --sandbox."""
    if not a.sandbox:
        if a.controller_dir or a.limit:
            raise UsageError("--controller-dir and --limit are for --sandbox")
        return {}, ()
    folders = {}
    for item in a.controller_dir:
        name, sep, folder = item.partition("=")
        if not sep or not folder:
            raise UsageError(f"--controller-dir: '{item}' is not NAME=DIR")
        if name not in names:
            raise UsageError(f"--controller-dir {name}: no controller of that name")
        if name in folders:
            raise UsageError(f"--controller-dir {name}: given twice")
        if not os.path.isdir(folder):
            raise UsageError(f"--controller-dir {name}: no such folder: {folder}")
        folders[name] = os.path.abspath(folder)
    for name in names:
        if name not in folders:
            raise UsageError(f"--sandbox needs --controller-dir {name}=DIR: the folder the controller runs in")
    limits = []
    for item in a.limit:
        name, sep, value = item.partition("=")
        if name not in confinement.LIMITS or not sep:
            raise UsageError(f"--limit: '{item}' is not NAME=VALUE with NAME one of {', '.join(confinement.LIMITS)}")
        try:
            if not float(value) > 0:
                raise ValueError
        except ValueError:
            raise UsageError(f"--limit {name}: '{value}' is not a number above 0")
        limits.append((name, value))
    return folders, tuple(dict(limits).items())


def find_sandbox():
    """velsork-sandbox beside this tool (installed), in the source tree
    beside its folder, else on PATH; as the command that starts it."""
    here = os.path.dirname(os.path.realpath(sys.argv[0]))
    for path, command in ((os.path.join(here, "velsork-sandbox"), None),
                          (os.path.join(here, os.pardir, "velsork-sandbox", "sandbox.py"), sys.executable)):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            path = os.path.abspath(path)
            return (command, "-IS", path) if command else (path,)
    found = shutil.which("velsork-sandbox")
    if found is None:
        raise UsageError("--sandbox: velsork-sandbox not found beside the tool nor on PATH")
    return (os.path.abspath(found),)


def check_confined_program(name, command, folder):
    """The program of a confined controller, as the sandbox will find it:
    relative to its folder, or on the sandbox's PATH."""
    program = program_of(command)
    if os.sep in program:
        path = os.path.join(folder, program)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise UsageError(f"--controller {name}: no such program in {folder}: {program}")
    elif shutil.which(program, path="/usr/local/bin:/usr/bin:/bin") is None:
        raise UsageError(f"--controller {name}: command not found in the sandbox: {program}")


def confinements_of(a, servers):
    """{controller: Confinement}, after checking on this machine (or on
    every Dask worker) that each controller's sandbox can be made: a
    controller never runs unconfined."""
    if not a.sandbox:
        return {}
    program = find_sandbox()
    pin = confinement.pinned(servers.mode, a.jobs > 1 or bool(a.dask))
    out = {}
    for name, command in a.controllers:
        check_confined_program(name, command, a.folders[name])
        out[name] = confinement.Confinement(program, a.folders[name], a.limits, pin)
    if not a.dask:
        for name, c in out.items():
            cause = confinement.check(program, c.folder, c.limits)
            if cause is not None:
                raise UsageError(f"--sandbox: no sandbox for {name}: {cause}")
    return out


def servers_of(a):
    recorder = find_program(a.recorder, "velsork-record", "--recorder") if a.record else None
    if a.server is not None:
        check_program("--server", a.server)
        return games.Servers("real-time", absolute(a.server), recorder=recorder)
    fast = find_program(a.fast, "velsork-fast", "--fast")
    if a.speed is not None:
        return games.Servers("speed", fast, speed=a.speed, recorder=recorder)
    return games.Servers("lockstep", fast, patience_ms=a.patience, recorder=recorder)


def plan_games(a, maps, confinements):
    """Every game in a fixed order (controllers, then maps, then seeds);
    a shard I/N keeps the games whose place in that order is I - 1 mod N."""
    here = os.getcwd()
    plan = [games.Game(name, command, m, seed, here, confinements.get(name))
            for name, command in a.controllers for m in maps for seed in a.seed_list]
    if a.shard_of:
        i, n = a.shard_of
        plan = [g for k, g in enumerate(plan) if k % n == i - 1]
    return plan


def resume_from(path, contents, plan, servers):
    """The records of planned games among the whole games of a results
    file, each checked to be the same game: the same command, map bytes
    and mode, and as many runs as the map has. Games outside the plan stay
    in the file but are not among these. Returns (records, games kept
    outside the plan)."""
    by_key = {g.key: g for g in plan}
    kept, others = [], 0
    for found in contents.whole_games:
        game = by_key.get(found.key)
        if game is None:
            others += 1
            continue
        for number, r in zip(found.lines, found.records):
            for field, now in (("command", game.command), ("map_sha256", game.map.sha256),
                               ("mode", servers.label)):
                if r[field] != now:
                    raise UsageError(f"--resume: {path}:{number} holds {game.describe()} with another {field} "
                                     f"({r[field]!r}, now {now!r}); give another --results file")
            if r["runs"] != game.map.runs:
                raise UsageError(f"--resume: {path}:{number} holds {game.describe()} with {r['runs']} runs, "
                                 f"but its map has {game.map.runs}; give another --results file")
        kept += found.records
    return kept, others


def failure_line(record):
    """The line on standard error for a game that failed."""
    return f"{TOOL}: {results.describe_game(results.game_key(record))}: {record['failure']}"


class ResultsLost(Exception):
    """The results file could not be written: the evaluation stops."""


@dataclasses.dataclass
class Analysis:
    """What the tables showed, for the report."""

    text: str  # the tables as printed
    played: list  # every record, in canonical order
    records: list  # the records compared, in canonical order
    verdict: str = None  # two controllers
    comparison: tuple = None  # two controllers: (per map, overall)
    standings: list = None  # three or more: the leaderboard
    matrix: dict = None  # three or more: the pairwise matrix
    left_out: str = None  # the warning on what was left out of the comparison


def analyse(records, controllers, maps):
    """The tables, on the (map, seed, run) every controller played, every
    one of them computed from the records in canonical order."""
    left_out = None
    played = results.canonical_order(records)
    if len(controllers) > 1:
        common = stats.common_games(records, controllers)
        records = common.records
        if common.left_out:
            left_out = (f"{TOOL}: warning: compared on the {len(records) // len(controllers)} runs every "
                        f"controller played; left out: {stats.describe_left_out(common.left_out)}")
    else:
        records = played
    out = io.StringIO()
    seeds = sorted({r["seed"] for r in records}, key=results.seed_order)
    shown = [m for m in maps if any(r["map"] == m for r in records)]
    if len(controllers) == 1 and len(seeds) == 1:
        tables.run_table(records, shown, out)
    else:
        tables.summary_table(records, controllers, shown, out)
    done = Analysis("", played, records, left_out=left_out)
    if len(controllers) == 2:
        a, b = controllers
        per_map, overall = stats.compare(records, a, b, shown)
        if overall is not None:
            done.comparison = (per_map, overall)
            tables.comparison_table(per_map, overall, a, b, out)
            done.verdict = stats.verdict(overall, a, b, len(seeds), len(per_map))
            out.write("\n" + done.verdict + "\n")
    elif len(controllers) > 2 and records:
        done.standings = stats.leaderboard(records, controllers)
        tables.leaderboard_table(done.standings, out)
        done.matrix = stats.pairwise_matrix(records, controllers)
        tables.matrix_table(done.matrix, controllers, out)
    done.text = out.getvalue()
    return done


def sampled(plan, sample):
    """The games the lockstep check replays: `sample` of them spread evenly
    over the plan, or all of them."""
    if sample == "all":
        return list(plan)
    if sample == 0 or not plan:
        return []
    step = max(1, len(plan) // sample)
    return plan[::step][:sample]


def check_against_lockstep(records, plan, servers, sample, progress):
    """At speed K: replays the sampled games in lockstep, warns on standard
    error for every one that came out differently, and always says how
    many of them equal their lockstep game. Returns the number that
    differ."""
    chosen = sampled(plan, sample)
    if not chosen:
        progress.note(f"{TOOL}: no game checked against lockstep (--lockstep-sample {sample})")
        return 0
    lockstep = games.Servers("lockstep", servers.path)
    by_key = {results.record_key(r): r for r in records}
    differing = unchecked = 0
    for game in chosen:
        again = games.play(game, lockstep, games.port_for(game, lockstep)).records
        if any(r["failure"] for r in again):
            progress.note(f"{TOOL}: warning: cannot check {game.describe()} in lockstep: {again[0]['failure']}")
            unchecked += 1
            continue
        for r in again:
            old = by_key[results.record_key(r)]
            if (old["outcome"], old["score"]) != (r["outcome"], r["score"]):
                differing += 1
                progress.note(f"{TOOL}: warning: at {servers.label}, {game.describe()} run {r['run']} gave "
                              f"{old['outcome']} {old['score']} where lockstep gives {r['outcome']} {r['score']}: "
                              "the controller does not keep up; use --lockstep")
                break
    equal = len(chosen) - differing - unchecked
    line = f"{equal} of {len(chosen)} sampled games equal their lockstep game"
    if differing:
        line += f", {differing} differ{'s' if differing == 1 else ''}"
    if unchecked:
        line += f", {unchecked} could not be checked"
    progress.note(f"{TOOL}: {'warning: ' if differing or unchecked else ''}{line}")
    return differing


def evaluate(a):
    servers = servers_of(a)
    for name, command in a.controllers:
        if not a.sandbox:
            check_program(f"--controller {name}", program_of(command))
    confinements = confinements_of(a, servers)
    try:
        maps = [games.read_map(p) for p in expand_maps(a.maps)]
    except OSError as e:
        raise UsageError(f"{e.filename}: {e.strerror}")
    except ValueError as e:
        raise UsageError(str(e))
    plan = plan_games(a, maps, confinements)
    replayer = None
    if a.record:
        try:
            recordings.check_names(g.key for g in plan)
        except ValueError as e:
            raise UsageError(str(e))
        prepare_folder("--record", a.record)
        if a.report:
            replayer = find_program(a.replayer, "velsork-replay", "--replayer")
    prepare_folder("--report", a.report)
    out_file = open_results(a.results) if a.results else None
    try:
        return play_plan(a, maps, plan, servers, out_file, replayer, confinements)
    finally:
        if out_file:
            out_file.close()


def play_plan(a, maps, plan, servers, out_file, replayer, confinements):
    """Plays the games of the plan not already in the results file, writing
    each to it as it ends, then tabulates them all."""
    kept, others = [], 0
    if out_file:
        try:
            contents = out_file.read()
        except results.ResultsError as e:
            raise UsageError(str(e))
        if out_file.size > 0:
            if not a.resume:
                raise UsageError(f"{a.results} exists: give --resume to go on with it, or another file")
            kept, others = resume_from(a.results, contents, plan, servers)
        write_results(out_file.keep, contents)
    done = {results.game_key(r) for r in kept}
    todo = [g for g in plan if g.key not in done]
    if a.resume:
        print(f"{TOOL}: resuming {a.results}: {len(plan) - len(todo)} of {len(plan)} games done, "
              f"playing {len(todo)}" + (f"; {others} games of another plan stay in the file" if others else ""),
              file=sys.stderr, flush=True)

    records = list(kept)
    progress = runner.Progress(len(plan), len(plan) - len(todo))
    client = cluster = None
    try:
        if a.dask:
            try:
                client, cluster = runner.open_cluster(a.dask)
            except (OSError, ValueError) as e:
                raise UsageError(f"--dask {a.dask}: no Dask scheduler there: {e}")
            if confinements:
                first = next(iter(confinements.values()))
                cause = runner.check_workers(client, first.program, [c.folder for c in confinements.values()],
                                             first.limits)
                if cause is not None:
                    raise UsageError(f"--sandbox: a Dask worker cannot make a sandbox: {cause}")
            played = runner.on_dask(todo, servers, client)
        elif a.jobs > 1:
            played = runner.threads(todo, servers, a.jobs)
        else:
            played = runner.sequential(todo, servers)
        for game in played:
            game_records = game.records
            if a.record and game.recording is not None:
                try:
                    recordings.save(a.record, results.game_key(game_records[0]), game.recording)
                except OSError as e:
                    progress.note(f"{TOOL}: warning: cannot write the recording of {game_records[0]['controller']} "
                                  f"on {game_records[0]['map']}: {e.strerror}")
            records += game_records
            if out_file:
                write_results(out_file.add_game, game_records)
            if game_records[0]["failure"]:
                progress.note(failure_line(game_records[0]))
            progress.advance()
        if servers.mode == "speed":
            check_against_lockstep(records, [g for g in plan if g.key not in done], servers,
                                   a.lockstep_sample, progress)
    finally:
        progress.close()
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    controllers = [name for name, _ in a.controllers]
    folders = [a.record] if a.record else []
    return finish(records, controllers, [m.path for m in maps], a.report, progress, folders, replayer)


def write_results(write, *args):
    """One write to the results file; a failure (a full disk) ends every
    game in play and stops the evaluation with one line."""
    try:
        write(*args)
    except (results.ResultsWriteError, OSError) as e:
        games.stop_all()
        path = e.path if isinstance(e, results.ResultsWriteError) else e.filename
        error = e.error if isinstance(e, results.ResultsWriteError) else e
        raise ResultsLost(f"--results {path}: {error.strerror}; the file holds the games that ended before "
                          "(--resume goes on)")


def open_results(path):
    try:
        return results.ResultsFile(path)
    except results.ResultsBusy:
        raise UsageError(f"--results {path}: in use by another {TOOL} run; wait for it to end or give another file")
    except OSError as e:
        raise UsageError(f"--results {path}: {e.strerror}")


def prepare_folder(option, folder):
    """Makes the folder of a report or of recordings before any game is
    played, so that a folder that cannot be written is a usage error, not a
    loss at the end."""
    if folder:
        try:
            os.makedirs(folder, exist_ok=True)
            if not os.access(folder, os.W_OK):
                raise PermissionError(13, "Permission denied")
        except OSError as e:
            raise UsageError(f"{option} {folder}: {e.strerror}")


def finish(records, controllers, maps, report_dir, progress, folders=(), replayer=None):
    """Tables on standard output, the report (linking each game to its
    replay page when `folders` hold recordings), and the exit status."""
    done = analyse(records, controllers, maps)
    sys.stdout.write(done.text)
    sys.stdout.flush()
    if done.left_out:
        progress.note(done.left_out)
    missing = sum(r["missing"] for r in records)
    failed = {results.game_key(r) for r in records if r["failure"]}
    if missing:
        progress.note(f"{TOOL}: {missing} runs missing, each scored as its map's worst case "
                      "(1000 + 2 x time limit); every total holding one is marked (FAILED)")
    if report_dir:
        from . import report
        pages = None
        if folders:
            keys = list(dict.fromkeys(results.game_key(r) for r in done.played))
            pages = recordings.replay_pages(keys, folders, replayer, report_dir)
            lacking = [k for k, (page, _) in pages.items() if page is None]
            if lacking:
                progress.note(f"{TOOL}: warning: {len(lacking)} of {len(pages)} games have no replay page "
                              f"(the first: {lacking[0][0]} on {lacking[0][1]}: {pages[lacking[0]][1]})")
        report.write(report_dir, done, controllers, maps, pages)
    if len(controllers) == 2 and done.verdict is None:
        progress.note(f"{TOOL}: no run played by both {controllers[0]} and {controllers[1]}: nothing to compare")
    return 1 if (missing or failed) else 0


def merge_main(argv):
    p = Parser(prog=f"{TOOL} merge", description="Join results files (shards) into one and tabulate it.")
    p.add_argument("files", nargs="+", help="results files to join")
    p.add_argument("--results", required=True, help="the joined results file to write")
    p.add_argument("--controllers", metavar="A,B,...",
                   help="the controllers to compare, in this order (default: every one in the files, by name)")
    p.add_argument("--recordings", action="append", default=[], metavar="DIR",
                   help="a folder of the games' recordings (--record DIR of the shards); repeat for more")
    p.add_argument("--replayer", metavar="PATH",
                   help="path of velsork-replay, for the report's replay pages (default: beside the tool, else on PATH)")
    p.add_argument("--report", metavar="DIR", help="write an HTML report with plots to DIR")
    a = p.parse_args(argv)
    try:
        merged = results.merge(a.files)
    except OSError as e:
        raise UsageError(f"{e.filename}: {e.strerror}")
    except ValueError as e:
        raise UsageError(str(e))
    records = merged.records
    present = sorted({r["controller"] for r in records})
    controllers = present
    if a.controllers:
        controllers = list(dict.fromkeys(c.strip() for c in a.controllers.split(",")))
        absent = [c for c in controllers if c not in present]
        if absent:
            raise UsageError(f"--controllers: no records of {', '.join(absent)} in the files")
    for folder in a.recordings:
        if not os.path.isdir(folder):
            raise UsageError(f"--recordings {folder}: no such folder")
    replayer = find_program(a.replayer, "velsork-replay", "--replayer") if a.recordings and a.report else None
    prepare_folder("--report", a.report)
    out_file = open_results(a.results)
    try:
        write_results(out_file.clear)
        game = []
        for r in records + [None]:
            if game and (r is None or results.game_key(r) != results.game_key(game[0])):
                write_results(out_file.add_game, game)
                game = []
            if r is not None:
                game.append(r)
    finally:
        out_file.close()
    progress = runner.Progress(0)
    for line in merged.lost:
        progress.note(f"{TOOL} merge: lost: {line}; it is left out of {a.results}")
    failed = {}
    for r in records:
        if r["failure"]:
            failed.setdefault(results.game_key(r), r)
    for r in failed.values():
        progress.note(failure_line(r))
    maps = sorted({r["map"] for r in records})
    status = finish(records, controllers, maps, a.report, progress, a.recordings, replayer)
    if merged.lost:
        progress.note(f"{TOOL} merge: {len(merged.lost)} game{'s' if len(merged.lost) != 1 else ''} lost")
        return 1
    return status


def _terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    signal.signal(signal.SIGTERM, _terminate)
    try:
        if argv[:1] == ["merge"]:
            return merge_main(argv[1:])
        return evaluate(parse_args(argv))
    except UsageError as e:
        print(f"{TOOL}: {e}", file=sys.stderr)
        return 2
    except ResultsLost as e:
        print(f"{TOOL}: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{TOOL}: interrupted; the games that ended are in the results file (--resume goes on)",
              file=sys.stderr)
        return 130
    finally:
        games.stop_all()
