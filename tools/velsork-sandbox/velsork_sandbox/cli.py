"""The command line of velsork-sandbox.

    velsork-sandbox --dir DIR [--dir-at INSIDE] [--writable] [--ro PATH]...
                    [--ro-at PATH INSIDE]... [--rw-at PATH INSIDE]... [--uid UID]
                    [limits] [--net-of PID] [--setenv NAME=VALUE]
                    [--status-file FILE] -- COMMAND...
    velsork-sandbox --check [limits]

Exit status: COMMAND's own (128 + N when signal N ended it); 137 when a
limit ended it, with one line on standard error naming the limit; 125
when no sandbox can be made, with one line naming the cause, before
COMMAND runs; 2 on a usage error. --check exits 0 when a sandbox can be
made here, else 1.
"""

import argparse
import json
import os
import signal
import sys

from . import VERSION, limits, supervise

TOOL = supervise.TOOL
STREAM_WORDS = {"stdout": "output", "stderr": "error"}


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def _positive(kind, what):
    def parse(text):
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text} is not a {'whole ' if kind is int else ''}number")
        if not value > 0:
            raise argparse.ArgumentTypeError(f"{what} must be more than 0")
        return value
    return parse


def _cpus(text):
    try:
        return limits.parse_cpus(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e))


def parse_args(argv):
    d = limits.Limits()
    p = Parser(prog=TOOL, description="Run COMMAND confined: only DIR (read-only, its working folder), the system's "
               "programs, a private /tmp; no network but its own loopback or a game's; bounded resources; "
               "every process of it ended when it ends.",
               usage=f"{TOOL} --dir DIR [options] -- COMMAND...\n       {TOOL} --check [limits]")
    p.add_argument("--version", action="version", version=f"{TOOL} {VERSION}")
    p.add_argument("--check", action="store_true", help="say which mechanisms hold here and what enforces each limit")
    p.add_argument("--dir", metavar="DIR", help="the command's folder: read-only, its working folder")
    p.add_argument("--writable", action="store_true",
                   help="bind DIR read-write (a private copy a build may write in): as root, DIR's files are "
                        "handed to the sandbox's user for the command's life and back to DIR's owner after it")
    p.add_argument("--ro", action="append", default=[], metavar="PATH",
                   help="one more folder or file it may read, bound read-only at the same path (repeatable)")
    p.add_argument("--dir-at", metavar="INSIDE", help="where the command sees DIR (default: its own path)")
    p.add_argument("--ro-at", nargs=2, action="append", default=[], metavar=("PATH", "INSIDE"),
                   help="one more folder or file it may read, bound read-only at INSIDE (repeatable)")
    p.add_argument("--rw-at", nargs=2, action="append", default=[], metavar=("PATH", "INSIDE"),
                   help="one more folder it may write, bound read-write at INSIDE (repeatable; as root, handed "
                        "to the sandbox's user for the command's life like a --writable DIR)")
    p.add_argument("--uid", type=_positive(int, "--uid"), metavar="UID",
                   help="as root: run as this user id instead of one of the sandbox's own slots")
    p.add_argument("--memory", type=_positive(int, "--memory"), default=d.memory_mib, metavar="MIB",
                   help=f"memory of all its processes together (default {d.memory_mib})")
    p.add_argument("--processes", type=_positive(int, "--processes"), default=d.processes, metavar="N",
                   help=f"processes and threads together (default {d.processes})")
    p.add_argument("--cpu-seconds", type=_positive(float, "--cpu-seconds"), default=d.cpu_seconds, metavar="S",
                   help=f"CPU time of all its processes together (default {d.cpu_seconds:g})")
    p.add_argument("--wall-seconds", type=_positive(float, "--wall-seconds"), default=d.wall_seconds, metavar="S",
                   help=f"wall time (default {d.wall_seconds:g})")
    p.add_argument("--tmp-size", type=_positive(int, "--tmp-size"), default=d.tmp_mib, metavar="MIB",
                   help=f"size of its private /tmp (default {d.tmp_mib})")
    p.add_argument("--output-limit", type=_positive(int, "--output-limit"), default=d.output_mib, metavar="MIB",
                   help=f"kept of its standard output, and of its standard error; the rest is counted "
                        f"and dropped (default {d.output_mib})")
    p.add_argument("--cpus", type=_cpus, default=(), metavar="LIST",
                   help="cores it may run on, e.g. 2-3 (default: the caller's)")
    p.add_argument("--net-of", type=_positive(int, "--net-of"), metavar="PID",
                   help="join the network namespace of process PID (a game's server) instead of one of its own")
    p.add_argument("--setenv", action="append", default=[], metavar="NAME=VALUE",
                   help="one more variable of its environment (it gets only PATH, HOME=/tmp, TMPDIR=/tmp, LANG)")
    p.add_argument("--status-file", metavar="FILE",
                   help="write how it ended (status, limit, CPU, memory, output kept and dropped) as JSON to FILE")
    p.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND...")
    a = p.parse_args(argv)
    if a.command and a.command[0] == "--":
        a.command = a.command[1:]
    if a.check:
        if a.dir or a.command:
            raise UsageError("--check takes no --dir and no COMMAND")
    else:
        if not a.dir:
            raise UsageError("--dir DIR is required (or --check)")
        if not a.command:
            raise UsageError("no COMMAND: give it after --")
    env = []
    for item in a.setenv:
        name, sep, value = item.partition("=")
        if not sep or not name:
            raise UsageError(f"--setenv: '{item}' is not NAME=VALUE")
        env.append((name, value))
    a.environment = env
    for option, paths in (("--ro", a.ro), ("--ro-at", [p for pair in a.ro_at for p in pair]),
                          ("--rw-at", [p for pair in a.rw_at for p in pair]),
                          ("--dir-at", [a.dir_at] if a.dir_at else [])):
        for path in paths:
            if not os.path.isabs(path):
                raise UsageError(f"{option} {path}: give an absolute path")
    if a.uid is not None and os.geteuid() != 0:
        raise UsageError("--uid is for root: an ordinary user's command runs under its own user id")
    a.limits = limits.Limits(memory_mib=a.memory, processes=a.processes, cpu_seconds=a.cpu_seconds,
                             wall_seconds=a.wall_seconds, tmp_mib=a.tmp_size, output_mib=a.output_limit,
                             cpus=a.cpus)
    return a


def _write_status(f, record):
    if f is not None:
        json.dump(record, f)
        f.write("\n")
        f.close()


def _status_of(outcome):
    return {"status": outcome.status, "limit": outcome.limit, "enforcer": outcome.enforcer,
            "cpu_seconds": round(outcome.cpu_seconds, 3),
            "peak_memory_mib": None if outcome.peak_memory_mib is None else round(outcome.peak_memory_mib, 1),
            "kept": outcome.kept, "dropped": outcome.dropped}


def main(argv):
    try:
        a = parse_args(argv)
    except UsageError as e:
        print(f"usage: {TOOL} --dir DIR [options] -- COMMAND...\n{TOOL}: error: {e}", file=sys.stderr)
        return 2
    if a.check:
        from . import check  # only here: it costs a start its time
        return check.run(a.limits, sys.stdout)
    status_file = None
    if a.status_file:
        try:  # opened now: a file that cannot be written is refused before the command runs
            status_file = open(a.status_file, "w", encoding="utf-8")
        except OSError as e:
            print(f"usage: {TOOL} --dir DIR [options] -- COMMAND...\n{TOOL}: error: --status-file "
                  f"{a.status_file}: {e.strerror}", file=sys.stderr)
            return 2
    supervisor = supervise.Supervisor(a.dir, a.command, a.limits, a.net_of, a.environment,
                                     readable=[(p, p) for p in a.ro] + [tuple(x) for x in a.ro_at],
                                     writable=a.writable, inside=a.dir_at,
                                     rw=[tuple(x) for x in a.rw_at], uid=a.uid)

    def asked_to_stop(signum, _frame):
        supervisor.stop_requested = signum
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, asked_to_stop)
    try:
        outcome = supervisor.run()
    except supervise.SandboxUnavailable as e:
        print(f"{TOOL}: cannot make a sandbox: {e}", file=sys.stderr, flush=True)
        _write_status(status_file, {"status": supervise.STATUS_NO_SANDBOX, "sandbox_error": str(e)})
        return supervise.STATUS_NO_SANDBOX
    if outcome.limit:
        print(f"{TOOL}: stopped by the {outcome.limit}", file=sys.stderr, flush=True)
    for stream, n in outcome.dropped.items():
        if n:
            print(f"{TOOL}: {n} bytes of standard {STREAM_WORDS[stream]} dropped after the first "
                  f"{a.limits.output_mib} MiB", file=sys.stderr, flush=True)
    _write_status(status_file, _status_of(outcome))
    if supervisor.stop_requested:
        return 128 + supervisor.stop_requested
    return outcome.status
