"""The one place where a submitter's command is confined: its builds and its
games go through confined() and start(), and nothing else.

A confined command runs under velsork-sandbox (docs/sandbox.md), with:
  - what that gives every command: the system's programs and libraries
    read-only, a private /tmp of bounded size, its own /proc and a minimal
    /dev, its own process, mount, IPC and host-name namespaces, every
    capability dropped, no new privileges and its seccomp filter; memory
    and processes held by a control group of the command's own where the
    machine grants one, else by the supervisor and rlimits;
  - its own folder seen as /submission: read-only for a game, writable for
    a build (a copy of the submission, never the submitted folder itself);
  - the kit's program folders and the Python package read-only under
    /opt/velsork, so that no host path shows; a game's own folder writable
    at /game (the debug drawing goes there);
  - for a build, no network at all; for a game, the game's own network
    namespace (see gamehost.py), where only its server listens;
  - when the runner is root, a user id of its own (one per game slot, so
    that the process limit counts one game's processes only).
When the command ends, or its caller ends the supervisor, every process of
the sandbox goes with it.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from velsork_play import games as play_games

# As root, the commands of game slot k of the runner with process id P run
# as user SLOT_UID_BASE + P * MAX_SLOTS + k: a user of their own, of no one
# on the machine, never shared by two games at a time, even of two runners.
SLOT_UID_BASE = 1_100_000_000
MAX_SLOTS = 256
WORKDIR = "/submission"
KIT_DIR = "/opt/velsork"  # the kit's folders are bound under it, so no host path shows
GAME_DIR = "/game"
# In a game's command line until start() names the process (the game host,
# in the game's network namespace) whose network the command joins.
NET_OF_STARTER = "{net-of-starter}"
STATUS_FILE = "{status-file}"  # in a command line until start() names the file
# The contest ends builds and games at its own time limits and bounds the
# output it keeps itself: the sandbox's own bounds of both stay out of it.
WALL_SECONDS = 7 * 24 * 3600
OUTPUT_MIB = 1 << 20


class SandboxUnavailable(Exception):
    """No sandbox can be made here: the runner refuses to go on."""


def sandbox_program():
    """The command that starts velsork-sandbox: beside this tool (installed),
    in the source tree beside its folder, else on PATH."""
    here = os.path.dirname(os.path.realpath(sys.argv[0]))
    for path, command in ((os.path.join(here, "velsork-sandbox"), None),
                          (os.path.join(here, os.pardir, "velsork-sandbox", "sandbox.py"), sys.executable)):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            path = os.path.abspath(path)
            return [command, "-IS", path] if command else [path]
    found = shutil.which("velsork-sandbox")
    if found is None:
        raise SandboxUnavailable("velsork-sandbox not found beside velsork-contest nor on PATH")
    return [os.path.abspath(found)]


def check_available():
    """Raises SandboxUnavailable naming the cause when velsork-sandbox
    cannot make a sandbox on this machine."""
    program = sandbox_program()
    with tempfile.TemporaryDirectory(prefix="velsork-contest-check-") as folder:
        os.chmod(folder, 0o755)
        r = subprocess.run([*program, "--dir", folder, "--", "/usr/bin/true"], capture_output=True, text=True,
                           stdin=subprocess.DEVNULL, timeout=60)
    if r.returncode != 0:
        said = r.stderr.strip().splitlines()
        cause = said[-1].removeprefix("velsork-sandbox: cannot make a sandbox: ") if said else f"status {r.returncode}"
        raise SandboxUnavailable(f"no sandbox here: {cause}")


class Confined:
    """A started confined command and the status file its supervisor writes."""

    def __init__(self, process, status_path):
        self.process = process
        self.status_path = status_path

    def limit_hit(self):
        """"memory" or "processes" when the sandbox stopped the command there."""
        try:
            with open(self.status_path, encoding="utf-8") as f:
                limit = json.load(f).get("limit") or ""
        except (OSError, ValueError):
            return None
        if limit.startswith("memory limit"):
            return "memory"
        if limit.startswith("process limit"):
            return "processes"
        return None

    def end(self):
        """Asks the supervisor to end the command (so that it empties its
        control group and hands its folders back), kills it if it takes too
        long, and reaps it."""
        play_games._end_confined(self.process)
        try:
            os.unlink(self.status_path)
        except FileNotFoundError:
            pass


def start(argv, **popen):
    """Starts a command line of confined() (possibly behind a taskset): its
    status file made and named, and a game's network namespace named as
    this process's. The process is one of velsork-play's, ended on every
    way out of the tool."""
    fd, status_path = tempfile.mkstemp(prefix="velsork-contest-status-", suffix=".json")
    os.close(fd)
    argv = [status_path if a == STATUS_FILE else str(os.getpid()) if a == NET_OF_STARTER else a for a in argv]
    try:
        return Confined(play_games.start(argv, **popen), status_path)
    except BaseException:
        os.unlink(status_path)
        raise


def slot_uid(slot, runner=None):
    """The user id the game slot's commands run as when the runner is root
    (`runner`: its process id, this process by default); None otherwise
    (they run as the runner's user in a user namespace)."""
    if os.geteuid() != 0:
        return None
    return SLOT_UID_BASE + (os.getpid() if runner is None else runner) * MAX_SLOTS + slot


def confined(argv, *, workdir, writable_workdir=False, game_dir=None, readable=None, env=None,
             limits, network=False, uid=None):
    """The command line that runs `argv` confined, in `workdir` (seen as
    /submission). `game_dir`, when given, is bound writable at /game.
    `readable`: {host folder: path inside}, bound read-only (the kit's
    programs, the Python package). `limits`: dict with memory_mib,
    processes, cpu_seconds, tmp_mib. `network` False takes every network
    away; True keeps the starter's (the game's own namespace). `uid`: run
    as this user (the caller is root)."""
    box = [*sandbox_program(), "--dir", workdir, "--dir-at", WORKDIR,
           "--memory", str(limits["memory_mib"]), "--processes", str(limits["processes"]),
           "--cpu-seconds", str(limits["cpu_seconds"]), "--tmp-size", str(limits["tmp_mib"]),
           "--wall-seconds", str(WALL_SECONDS), "--output-limit", str(OUTPUT_MIB), "--status-file", STATUS_FILE]
    if writable_workdir:
        box.append("--writable")
    if game_dir is not None:
        box += ["--rw-at", game_dir, GAME_DIR]
    for host, inside in (readable or {}).items():
        box += ["--ro-at", host, inside]
    if network:
        box += ["--net-of", NET_OF_STARTER]
    if uid is not None:
        box += ["--uid", str(uid)]
    for key, value in (env or {}).items():
        box += ["--setenv", f"{key}={value}"]
    return box + ["--", *argv]
