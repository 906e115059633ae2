"""Controllers confined by velsork-sandbox (--sandbox): how a game's server
gets a network namespace of its own with only the loopback, how the
controller's sandbox joins it, which cores each side runs on, and what a
sandbox's status file says of the controller's end.

Runs where the game is played, like games.py: in the tool, in one of its
threads, or on a Dask worker."""

import dataclasses
import json
import os
import socket
import subprocess
import tempfile

CHECK_TIMEOUT = 60   # seconds for a trial sandbox
END_GRACE = 5.0      # seconds a supervisor gets to end its sandbox and clean up

# Options of velsork-sandbox the tool passes on (--limit NAME=VALUE).
LIMITS = ("memory", "processes", "cpu-seconds", "wall-seconds", "tmp-size", "output-limit")


@dataclasses.dataclass(frozen=True)
class Confinement:
    """How a game's controller is confined: the velsork-sandbox program,
    the controller's folder, limit options ((NAME, VALUE) pairs), and
    whether the server and the controller are pinned to disjoint cores
    (see pinned())."""

    program: tuple  # the command that starts velsork-sandbox
    folder: str
    limits: tuple = ()
    pin: bool = True

    def cores(self):
        """(server cores, controller cores) for this game; ((), ()): unpinned."""
        return cores() if self.pin else ((), ())

    def command(self, argv, server_pid, wall_seconds, cpus, status_file):
        """The command that runs `argv` confined beside the server `server_pid`;
        `wall_seconds`: the game's length and margin, the wall time limit
        unless a shorter one was given."""
        options = dict(self.limits)
        wall = min(wall_seconds, float(options.get("wall-seconds", wall_seconds)))
        options["wall-seconds"] = f"{wall:g}"
        options.setdefault("cpu-seconds", f"{wall:g}")  # at most one core, on average
        cmd = [*self.program, "--dir", self.folder, "--net-of", str(server_pid), "--status-file", status_file]
        for name, value in options.items():
            cmd += [f"--{name}", str(value)]
        if cpus:
            cmd += ["--cpus", ",".join(map(str, cpus))]
        return cmd + ["--", *argv]


def pinned(mode, side_by_side):
    """Whether games are pinned: when the server's timing is the game's
    (real time, speed K), or when several games share the machine, where
    a controller could slow another game's server. A lockstep game alone
    is not: its server waits for its controller whatever it does, and the
    two answer each other faster when they may share a core."""
    return mode != "lockstep" or side_by_side


def cores():
    """(server cores, controller cores) on this machine: two disjoint
    halves of the cores this process may use, so that no controller shares
    a core with any game's server; ((), ()) on a single core."""
    mine = sorted(os.sched_getaffinity(0))
    if len(mine) < 2:
        return (), ()
    half = len(mine) // 2
    return tuple(mine[:half]), tuple(mine[half:])


def server_command(argv, info_fd, servers=()):
    """`argv` (a server) in a network namespace of its own with only the
    loopback up, pinned to the cores `servers` (if any); bwrap writes the
    server's process id as JSON to `info_fd`."""
    pin = ["taskset", "-c", ",".join(map(str, servers))] if servers else []
    return [*pin, "bwrap", "--dev-bind", "/", "/", "--unshare-net", "--die-with-parent",
            "--info-fd", str(info_fd), "--", *argv]


def in_network_of(server_pid, argv):
    """`argv` (a trusted helper of the game: the recorder) in the network
    namespace of the game's server; from an ordinary user, through the
    user namespace bwrap made for it."""
    if os.geteuid() == 0:
        return ["nsenter", f"--net=/proc/{server_pid}/ns/net", "--", *argv]
    return ["nsenter", f"--target={server_pid}", "--user", "--net", "--preserve-credentials", "--", *argv]


def read_server_pid(fd):
    """The server's process id from bwrap's info, None when bwrap gave none."""
    data = b""
    with os.fdopen(fd, "rb") as f:
        while True:
            chunk = f.read1(4096)
            if not chunk:
                break
            data += chunk
            try:
                return int(json.loads(data)["child-pid"])
            except (ValueError, KeyError):
                continue
    return None


def read_status(path):
    """The status file of a sandbox, or {} when it wrote none."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def describe_end(status):
    """The words for a confined controller that a limit ended or that got
    no sandbox; None for any other end."""
    if status.get("limit"):
        return f"controller stopped by the {status['limit']}"
    if status.get("sandbox_error"):
        return f"controller refused: no sandbox on {socket.gethostname()}: {status['sandbox_error']}"
    return None


_checked = {}


def check(program, folder, limits=()):
    """None when a sandbox with these limits can be made for `folder` here,
    else the cause in one line. Tried for real (a confined `true`), once
    per folder, limits and process."""
    key = (program, folder, limits)
    if key not in _checked:
        options = [word for name, value in limits for word in (f"--{name}", str(value))]
        with tempfile.TemporaryDirectory(prefix="velsork-play-check-") as scratch:
            status_file = os.path.join(scratch, "status.json")
            try:
                r = subprocess.run([*program, "--dir", folder, *options, "--status-file", status_file, "--", "true"],
                                   capture_output=True, text=True, timeout=CHECK_TIMEOUT,
                                   stdin=subprocess.DEVNULL)
            except (OSError, subprocess.TimeoutExpired) as e:
                _checked[key] = f"velsork-sandbox did not run: {e}"
            else:
                said = read_status(status_file).get("sandbox_error")
                if r.returncode == 0:
                    _checked[key] = None
                elif said:
                    _checked[key] = said
                else:
                    lines = (r.stderr.strip() or f"status {r.returncode}").splitlines()
                    _checked[key] = lines[-1]
    return _checked[key]


def check_on_worker(program, folders, limits=()):
    """What a Dask worker runs before any game: the cause, or None."""
    for folder in folders:
        cause = check(program, folder, limits)
        if cause is not None:
            return f"{socket.gethostname()}: {folder}: {cause}"
    return None
