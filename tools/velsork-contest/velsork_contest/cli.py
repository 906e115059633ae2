"""The command line of velsork-contest.

    velsork-contest check DIR
    velsork-contest run DIR [--jobs N | --dask ADDRESS] [--live PORT]
    velsork-contest publish DIR --out SITE

(`velsork-contest game SETUP` is what `run` starts inside each game's
network namespace: gamehost.py.)

Exit status: 0 when all went well; 1 when `check` found faults, or `run`
kept a failed or late game or a failed build; 2 on a usage error, a contest
folder with faults (for run and publish), a missing program of the kit or
a machine where no sandbox can be made; 130 when interrupted (the games
that ended are in the database; `run` again goes on).
"""

import argparse
import os
import re
import signal
import sys
import time

from velsork_play import games as play_games, runner as play_runner

from . import VERSION, confine, database, folder, gamehost, kit, runner

TOOL = "velsork-contest"


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(f"error: {message}")


def parse_args(argv):
    p = Parser(prog=TOOL, description="Run a contest: check its folder, build and play its submissions "
                                      "confined, rank them and publish a static site.")
    p.add_argument("--version", action="version", version=f"{TOOL} {VERSION}")
    sub = p.add_subparsers(dest="command", required=True, parser_class=Parser)
    c = sub.add_parser("check", help="check a contest folder: one line per fault")
    c.add_argument("dir")
    r = sub.add_parser("run", help="build new or changed submissions and play every game not yet played")
    r.add_argument("dir")
    how = r.add_mutually_exclusive_group()
    how.add_argument("--jobs", type=int, metavar="N", help="games at a time (default: contest.toml's jobs)")
    how.add_argument("--dask", metavar="ADDRESS", help="play on a Dask scheduler at ADDRESS, or on local:N workers")
    r.add_argument("--live", type=int, metavar="PORT", help="serve the site on 127.0.0.1:PORT while running")
    pub = sub.add_parser("publish", help="write the static site of the results")
    pub.add_argument("dir")
    pub.add_argument("--out", required=True, metavar="SITE", help="folder of the site")
    a = p.parse_args(argv)
    if getattr(a, "jobs", None) is not None and not 1 <= a.jobs <= confine.MAX_SLOTS:
        raise UsageError(f"error: --jobs must be from 1 to {confine.MAX_SLOTS}")
    if getattr(a, "dask", None) and a.dask.startswith("local:") and not re.fullmatch(r"local:[1-9]\d*", a.dask):
        raise UsageError(f"error: --dask: '{a.dask}' is not local:N with N at least 1")
    if getattr(a, "live", None) is not None and not 1 <= a.live <= 65535:
        raise UsageError("error: --live must be a port from 1 to 65535")
    return a


def check(a):
    contest, faults = folder.read(a.dir)
    for f in faults:
        print(f"{TOOL}: {f}")
    if faults:
        return 1
    print(f"{TOOL}: {contest.title}: {len(contest.submissions)} submissions, {len(contest.maps)} maps, "
          f"{len(contest.seeds)} seeds, {contest.mode}: no fault")
    return 0


def _contest(path):
    contest, faults = folder.read(path)
    if faults:
        raise UsageError("the contest folder has faults (velsork-contest check lists them):\n  "
                         + "\n  ".join(faults))
    return contest


def run(a):
    contest = _contest(a.dir)
    try:
        confine.check_available()
        kit.find("fast"), kit.find("record")
        if contest.mode == "realtime":
            kit.find("server")
        if a.live is not None:
            kit.find("replay")
    except (confine.SandboxUnavailable, kit.KitMissing) as e:
        raise UsageError(str(e))
    os.makedirs(contest.store, exist_ok=True)
    conn = database.open_db(contest.database)
    jobs = a.jobs or contest.jobs
    live = None
    if a.live is not None:
        from . import live as live_module
        try:
            live = live_module.LiveSite(contest, a.live)
        except OSError as e:
            raise UsageError(f"--live {a.live}: {e.strerror}")
        print(f"{TOOL}: serving http://127.0.0.1:{a.live}/", flush=True)
    try:
        failed_builds = 0
        versions = []
        for sub in contest.submissions:
            row = runner.build(contest, sub, conn)
            database.set_current(conn, sub.folder, row["id"])
            versions.append(row)
            if row["build_status"] == "failed":
                failed_builds += 1
                print(f"{TOOL}: submission {sub.folder}: the build failed; its log is in the database and "
                      "on the site", file=sys.stderr, flush=True)
        total = sum(len(contest.maps) * len(contest.seeds) for v in versions if v["build_status"] != "failed")
        todo = runner.plan(contest, conn, versions)
        if live:
            live.refresh()
        engine = runner.Runner(contest, jobs, _script(), dask=a.dask,
                               on_start=live.game_started if live else None)
        if contest.mode == "realtime" and engine.jobs < jobs and not a.dask:
            print(f"{TOOL}: real time: {engine.jobs} games at a time on {len(os.sched_getaffinity(0))} cores "
                  "(each game takes a core for its server and one for its controller)", file=sys.stderr)
        progress = play_runner.Progress(total, total - len(todo))
        bad = played = 0
        try:
            for game, result, attempts, late in engine.run(todo):
                status, failure = runner.keep(contest, conn, game, result, attempts, late)
                if status != "ok":
                    bad += 1
                    progress.note(f"{TOOL}: {game.label}: {failure}")
                played += 1
                progress.advance()
                if live:
                    live.game_ended(game)
        finally:
            progress.close()
        unbuilt = f"; {failed_builds} of {len(versions)} submissions did not build" if failed_builds else ""
        print(f"{TOOL}: {played} games played, {bad} of them failed or late{unbuilt}; "
              f"{total - len(todo) + played} of {total} games of the current submissions are in {folder.DATABASE}",
              flush=True)
        if live:
            live.refresh()
            print(f"{TOOL}: every game is played; serving the site until interrupted", flush=True)
            while True:
                time.sleep(3600)
        return 1 if bad or failed_builds else 0
    finally:
        if live:
            live.close()
        conn.close()


def publish(a):
    from . import site
    contest = _contest(a.dir)
    if not os.path.exists(contest.database):
        raise UsageError(f"{contest.database}: no results yet: velsork-contest run {a.dir} first")
    conn = database.open_db(contest.database)
    try:
        site.write(contest, conn, a.out, kit.find("replay"))
    except kit.KitMissing as e:
        raise UsageError(str(e))
    finally:
        conn.close()
    print(f"{TOOL}: wrote {os.path.join(a.out, 'index.html')}")
    return 0


def _script():
    return os.path.abspath(sys.argv[0])


def _terminate(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    signal.signal(signal.SIGTERM, _terminate)
    if argv[:1] == ["game"]:  # started by `run` inside a game's network namespace
        return gamehost.main(argv[1:])
    try:
        a = parse_args(argv)
        return {"check": check, "run": run, "publish": publish}[a.command](a)
    except UsageError as e:
        print(f"{TOOL}: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print(f"{TOOL}: interrupted; the games that ended are in the database (run again to go on)",
              file=sys.stderr)
        return 130
    finally:
        play_games.stop_all()
