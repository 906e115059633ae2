"""Playing one game: a server on one map, then one controller, until both
end; the server's result lines become records.

Everything here runs where the game is played: in the tool itself, in one
of its threads (--jobs), or on a Dask worker. A game needs nothing from the
machine that planned it but the programs named in its commands: the map
travels with the game.
"""

import ctypes
import dataclasses
import hashlib
import json
import os
import re
import shlex
import signal
import socket
import subprocess
import tempfile
import threading
import time

from . import confinement as confine, results

SERVER_PORT = 17676  # the port of `server`, and of games whose command has no "{port}"
RESULT_LINE = re.compile(r"^Round (\d+): (.+); score = (~?\d+)$")
READY_TIMEOUT = 60.0  # seconds for the server to load its map
RUN_PAUSE = 1.0  # the real-time server waits one second before every run
RUN_MARGIN = 2.0  # per run, for start-up work and a slow machine
GAME_MARGIN = 10.0  # per game
START_MARGIN = 5.0  # wall seconds for starting the processes, at --speed K
FAILURE_GRACE = 2.0  # seconds one of the two may go on once the other has ended
PORT_TRIES = 5  # a free port can be taken by someone else before the server binds it
DEFAULT_PATIENCE_MS = 10000  # velsork-fast's own --patience
EXCERPT_BYTES = 2048  # at most this much of a process's last output goes into a record
EXCERPT_LINES = 5
FIRST_RUN_LINE = "starting round"  # the server's line as a run starts


@dataclasses.dataclass(frozen=True)
class MapInfo:
    """What the tool itself reads of a map: enough to know the runs it
    must see and the worst case of a run that is missing."""

    path: str
    text: bytes
    sha256: str
    time_limit_ms: int
    runs: int


def read_map(path):
    """Reads a map file; raises ValueError when it has no run list or no
    whole-number time limit (the server would refuse it too)."""
    with open(path, "rb") as f:
        text = f.read()
    try:
        world = json.loads(text)
        limit = world["timeLimit"]
        runs = world["runs"]
    except (ValueError, KeyError, TypeError):
        raise ValueError(f"{path}: not a map with a time limit and a run list")
    if not isinstance(limit, int) or not isinstance(runs, list):
        raise ValueError(f"{path}: not a map with a time limit and a run list")
    return MapInfo(path, text, hashlib.sha256(text).hexdigest(), limit, len(runs))


@dataclasses.dataclass(frozen=True)
class Servers:
    """How games are served. mode is "lockstep" (velsork-fast --lockstep),
    "speed" (velsork-fast --speed K) or "real-time" (`server`, fixed port,
    fixed seed). recorder: the path of velsork-record, to relay and record
    every game (the controller then connects to the recorder), or None."""

    mode: str
    path: str
    speed: float = 1.0
    patience_ms: int = None
    recorder: str = None

    @property
    def label(self):
        return f"speed {self.speed:g}" if self.mode == "speed" else self.mode

    def command(self, map_path, port, seed):
        if self.mode == "real-time":
            return [self.path, map_path]
        cmd = [self.path]
        if self.mode == "lockstep":
            cmd.append("--lockstep")
            if self.patience_ms is not None:
                cmd += ["--patience", str(self.patience_ms)]
        else:
            cmd += ["--speed", f"{self.speed:g}"]
        if seed is not None:
            cmd += ["--seed", str(seed)]
        return cmd + ["--port", str(port), map_path]

    @property
    def patience_s(self):
        """Lockstep: how long the server waits for one answer, in seconds."""
        return (DEFAULT_PATIENCE_MS if self.patience_ms is None else self.patience_ms) / 1000.0

    def timeout(self, info):
        """Seconds a whole game may take: every run to its time limit in
        real time, margins included (lockstep is never slower for a
        controller that keeps up in real time); at speed K all of it K
        times sooner, after a few seconds to start the processes."""
        limit = max(0, info.time_limit_ms) / 1000.0
        game = info.runs * (RUN_PAUSE + limit + RUN_MARGIN) + GAME_MARGIN
        return game / self.speed + START_MARGIN if self.mode == "speed" else game


@dataclasses.dataclass(frozen=True)
class Played:
    """What a game leaves: its records, one per run of the map, and its
    recording (the bytes of velsork-record's file, its map line naming the
    map as the tool was given it), or None when it was not recorded or the
    recorder left no file."""

    records: list
    recording: bytes = None


@dataclasses.dataclass(frozen=True)
class Game:
    """One game to play: a controller on a map with a seed. The command runs
    in `workdir` (the folder the tool was started in, so that relative paths
    in it mean the same on a Dask worker started elsewhere); None: where the
    game is played."""

    controller: str
    command: str
    map: MapInfo
    seed: int = None
    workdir: str = None
    confinement: confine.Confinement = None  # None: the controller runs unconfined

    @property
    def key(self):
        return (self.controller, self.map.path, self.seed)

    def describe(self):
        seed = "" if self.seed is None else f" seed {self.seed}"
        return f"{self.controller} on {self.map.path}{seed}"


# Every process the tool has started and not yet reaped, so that every way
# out (an error, Ctrl-C, SIGTERM) can end them.
_live = set()
_live_lock = threading.Lock()


_prctl = ctypes.CDLL(None, use_errno=True).prctl  # loaded here, not in every child
_PR_SET_PDEATHSIG = 1


def die_with(parent):
    """What a child runs before exec: from then on the kernel kills it when
    the thread that started it goes away, so a killed tool or a lost Dask
    worker leaves no game behind. A parent that went away between the fork
    and this call (`parent` is no longer the child's parent) sends no
    signal: then the child ends at once instead."""
    def arm():
        _prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(1)
    return arm


def start(argv, **kwargs):
    """Starts a process in a process group of its own (its id is the
    group's), so that stop() ends whatever it started too."""
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, preexec_fn=die_with(os.getpid()),
                               process_group=0, **kwargs)
    with _live_lock:
        _live.add(process)
    return process


def status_of(process, wait=False):
    """The exit status of a process we started (negative: the signal that
    ended it), or None while it runs; `wait`: once it has ended. It is not
    reaped: its id, which names its group, stays taken until stop()."""
    if process.returncode is not None:
        return process.returncode
    try:
        info = os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT | (0 if wait else os.WNOHANG))
    except ChildProcessError:
        return process.poll()
    if info is None:
        return None
    return info.si_status if info.si_code == os.CLD_EXITED else -info.si_status


def stop(process):
    """Kills one process we started and its process group, by their id,
    and reaps it. The group is ended before the process is reaped, so its
    id cannot be anyone else's yet."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    if process.poll() is None:
        process.kill()
    process.wait()
    with _live_lock:
        _live.discard(process)


def _end_confined(process):
    """Asks a sandbox's supervisor to end it (so that it empties and removes
    its control group), then kills the supervisor if it takes too long;
    its sandbox dies with it either way."""
    if status_of(process) is None:
        process.terminate()
        until = time.monotonic() + confine.END_GRACE
        while status_of(process) is None and time.monotonic() < until:
            time.sleep(0.02)
    stop(process)


def stop_all():
    """Ends every process the tool started that is still there."""
    with _live_lock:
        processes = list(_live)
    for process in processes:
        stop(process)


def describe_end(name, status):
    if status is None:
        return f"{name} timed out"
    if status < 0:
        return f"{name} ended by signal {signal.Signals(-status).name}"
    return f"{name} exited with status {status}"


_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f]")


def excerpt(data, cut=False):
    """The last lines of a process's output, at most EXCERPT_LINES lines
    and EXCERPT_BYTES bytes ("[...]" where it was cut, and in front when
    `cut`: `data` is only the end of it), as text that is safe on a
    terminal: control characters other than the line end and tab written
    as \\xNN."""
    data = data.rstrip()
    cut = cut or len(data) > EXCERPT_BYTES
    lines = data[-EXCERPT_BYTES:].split(b"\n")
    if len(lines) > EXCERPT_LINES:
        lines, cut = lines[-EXCERPT_LINES:], True
    text = b"\n".join(lines).decode("utf-8", errors="replace")
    text = _CONTROL.sub(lambda m: f"\\x{ord(m.group()):02x}", text)
    return ("[...]" + text if cut else text).rstrip()


def file_excerpt(path):
    """excerpt() of the end of a file, reading no more than that."""
    try:
        with open(path, "rb") as f:
            size = f.seek(0, os.SEEK_END)
            start = max(0, size - 2 * EXCERPT_BYTES)
            f.seek(start)
            return excerpt(f.read(), cut=start > 0)
    except OSError:
        return ""


class OutputTail:
    """Reads a process's output pipe to its end in a thread, keeping only
    the last bytes: a process that prints without end costs neither memory
    nor disk."""

    def __init__(self, pipe):
        self.kept = b""
        self.dropped = False  # bytes before the kept ones were let go
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        with pipe:
            while True:
                chunk = pipe.read1(1 << 16)
                if not chunk:
                    break
                self.kept += chunk
                if len(self.kept) > 2 * EXCERPT_BYTES:
                    self.kept, self.dropped = self.kept[-2 * EXCERPT_BYTES:], True

    def text(self):
        """The excerpt, once the output has ended (or after a second, for
        output held open by a process that left the group)."""
        self.thread.join(timeout=1.0)
        return excerpt(self.kept, cut=self.dropped)


def parse_score(text):
    return -int(text[1:]) if text.startswith("~") else int(text)


def free_port():
    """A port no one listens on now (the server may still lose it to a
    race; then the game is started again on another one)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclasses.dataclass
class Ending:
    """How the waiting for a game ended."""

    statuses: dict  # "server", "controller" -> exit status, None when still running (then stopped)
    why: str = None  # why the tool stopped a process, when it did


def wait_for_game(srv, ctl, output, servers, deadline):
    """Waits until server and controller have both ended, or until one of
    them is stopped: at `deadline`; once one has ended and the other goes
    on past FAILURE_GRACE (a server may still be waiting for a connection
    from a controller that exited; a controller may go on after its game);
    or, in lockstep, when the server has waited for its controller to
    connect longer than its patience (then plus the grace), as it waits for
    every answer."""
    one_ended_at = None
    connect_by = time.monotonic() + servers.patience_s + FAILURE_GRACE if servers.mode == "lockstep" else None
    why = None
    while True:
        now = time.monotonic()
        server, controller = status_of(srv), status_of(ctl)
        if server is not None and controller is not None:
            break
        if now >= deadline:
            why = "time-out"
            break
        if server is not None or controller is not None:
            one_ended_at = one_ended_at or now
            if now > one_ended_at + FAILURE_GRACE:
                why = "grace"
                break
        elif connect_by is not None and not output.started.is_set() and now > connect_by:
            why = "no connection"
            break
        time.sleep(0.02)
    return Ending({"server": status_of(srv), "controller": status_of(ctl)}, why)


class _ServerOutput:
    """Reads the server's standard output in a thread: the waiting line and
    the result lines; any other line (a seed notice, say) is passed over."""

    def __init__(self, srv, port):
        self.waiting_line = f"waiting for client connection on port {port}"
        self.ready = threading.Event()  # the waiting line came, or the output ended
        self.started = threading.Event()  # the first run started: a controller had connected
        self.waiting = False
        self.lines = []  # (run, outcome, score, line)
        self.thread = threading.Thread(target=self._read, args=(srv,), daemon=True)
        self.thread.start()

    def _read(self, srv):
        for line in srv.stdout:
            line = line.rstrip("\n")
            if line == self.waiting_line:
                self.waiting = True
                self.ready.set()
            if line == FIRST_RUN_LINE:
                self.started.set()
            m = RESULT_LINE.match(line)
            if m:
                self.lines.append((int(m.group(1)), m.group(2), parse_score(m.group(3)), line))
        self.ready.set()


class _Announcement:
    """Reads a helper's standard output in a thread until `line` comes (or
    the output ends), then passes the rest over."""

    def __init__(self, process, line):
        self.line = line
        self.ready = threading.Event()
        self.seen = False
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)
        self.thread.start()

    def _read(self, process):
        for text in process.stdout:
            if text.rstrip("\n") == self.line:
                self.seen = True
                self.ready.set()
        self.ready.set()


def escape_recorded(text):
    """Text as a recording holds it: a backslash doubled, a line end as
    \\n, any other byte outside the printable range as \\xHH."""
    out = []
    for byte in text.encode("utf-8", "surrogateescape"):
        if byte == 0x5C:
            out.append("\\\\")
        elif byte == 0x0A:
            out.append("\\n")
        elif byte < 0x20 or byte > 0x7E:
            out.append(f"\\x{byte:02x}")
        else:
            out.append(chr(byte))
    return "".join(out).encode("ascii")


def name_map(recording, map_path):
    """The recording with its map line naming `map_path` (the recorder was
    given the game's scratch copy of the map, which is gone afterwards)."""
    head, _, rest = recording.partition(b"\n")
    line, _, tail = rest.partition(b"\n")
    if not line.startswith(b"map "):
        return recording
    return head + b"\nmap " + escape_recorded(map_path) + b"\n" + tail


class _NoOutput:
    """The output of a server that never started."""

    lines = ()


def _records(game, servers, output, statuses, failures, wall):
    by_run = {run: (outcome, score, line) for run, outcome, score, line in output.lines}
    failure = "; ".join(failures) or None
    out = []
    for run in range(1, game.map.runs + 1):
        outcome, score, line = by_run.get(run, (results.MISSING, results.worst_score(game.map.time_limit_ms), None))
        out.append({
            "controller": game.controller,
            "command": game.command,
            "map": game.map.path,
            "map_sha256": game.map.sha256,
            "seed": game.seed,
            "mode": servers.label,
            "run": run,
            "runs": game.map.runs,
            "outcome": outcome,
            "score": score,
            "elapsed_ms": results.elapsed_of(outcome, score, game.map.time_limit_ms),
            "missing": line is None,
            "wall_s": round(wall, 3),
            "server_status": statuses.get("server"),
            "controller_status": statuses.get("controller"),
            "failure": failure,
            "result_line": line,
        })
    return out


def port_for(game, servers):
    """The port to give play(): None (a free one) for a command that takes
    "{port}" on velsork-fast, else the port of `server`."""
    return None if "{port}" in game.command and servers.mode != "real-time" else SERVER_PORT


def play(game, servers, port=None):
    """Plays `game` and returns what it left (Played). `port` None picks a
    free port for the server at every try; otherwise the server listens on
    that port. The controller's "{port}" names the server's port, or the
    recorder's when the game is recorded (on a free port of its own)."""
    started = time.monotonic()
    output, statuses, failures = _NoOutput(), {}, [f"no free port after {PORT_TRIES} tries"]
    recording = None
    if game.confinement is not None:
        # Never unconfined: where no sandbox can be made, the game is refused.
        cause = confine.check(game.confinement.program, game.confinement.folder, game.confinement.limits)
        if cause is not None:
            failures = [f"controller refused: no sandbox on {socket.gethostname()}: {cause}"]
            return Played(_records(game, servers, output, {}, failures, time.monotonic() - started), None)
        port = SERVER_PORT  # the game's own network namespace: the port is free
    with tempfile.TemporaryDirectory(prefix="velsork-play-") as scratch:
        map_path = os.path.join(scratch, os.path.basename(game.map.path))
        with open(map_path, "wb") as f:
            f.write(game.map.text)
        for _ in range(PORT_TRIES):
            played = _play_on(game, servers, map_path, port or free_port(), scratch, retry=port is None)
            if played is not None:
                output, statuses, failures = played
                break
        recorded = os.path.join(scratch, RECORDING)
        if servers.recorder and os.path.exists(recorded):
            with open(recorded, "rb") as f:
                recording = name_map(f.read(), game.map.path)
    return Played(_records(game, servers, output, statuses, failures, time.monotonic() - started), recording)


RECORDING = "game.vrec"  # the recorder's file in a game's scratch folder


def _start_recorder(servers, server_port, map_path, scratch, server_pid=None):
    """velsork-record between the controller and the server: (process,
    its port, None) once it listens, or (None, None, why) when it did not;
    why is "busy" when another program took its port first. `server_pid`:
    a confined game's server, whose network namespace the recorder joins."""
    listen = free_port()
    err_path = os.path.join(scratch, "recorder.err")
    argv = [servers.recorder, "--listen", str(listen), "--to", f"127.0.0.1:{server_port}",
            "--map", map_path, "--out", os.path.join(scratch, RECORDING)]
    if server_pid is not None:
        argv = confine.in_network_of(server_pid, argv)
    with open(err_path, "w") as err:
        rec = start(argv, stdout=subprocess.PIPE, stderr=err, text=True, bufsize=1)
    said = _Announcement(rec, f"recording: waiting for a controller on port {listen}")
    said.ready.wait(READY_TIMEOUT)
    if said.seen:
        return rec, listen, None
    stop(rec)
    said.thread.join()
    if "Address already in use" in file_excerpt(err_path):
        return None, None, "busy"
    why = f"{describe_end('recorder', rec.returncode)} before the game: {file_excerpt(err_path)}"
    return None, None, why.rstrip(": ")


def _end_recorder(rec):
    """The recorder ends once the server has closed the game; one that
    does not within the grace period is stopped (its file is kept)."""
    until = time.monotonic() + FAILURE_GRACE
    while status_of(rec) is None and time.monotonic() < until:
        time.sleep(0.02)
    stop(rec)


def _play_on(game, servers, map_path, port, scratch, retry):
    """One try at the game on `port`: (output, statuses, failures), or None
    when the server could not bind the port and `retry` allows another, or
    the recorder could not bind its own."""
    server_err = os.path.join(scratch, "server.err")
    sandbox_status = os.path.join(scratch, "sandbox.json")
    confined = game.confinement is not None
    server_argv = servers.command(map_path, port, game.seed)
    if confined:
        info_r, info_w = os.pipe()
        server_argv = confine.server_command(server_argv, info_w, game.confinement.cores()[0])
    with open(server_err, "w") as err:
        srv = start(server_argv, stdout=subprocess.PIPE, stderr=err, text=True, bufsize=1,
                    pass_fds=(info_w,) if confined else ())
    if confined:
        os.close(info_w)
    try:
        server_pid = confine.read_server_pid(info_r) if confined else None
        output = _ServerOutput(srv, port)
        output.ready.wait(READY_TIMEOUT)
        if not output.waiting:
            ended = output.ready.is_set()
            code = status_of(srv, wait=True) if ended else None
            stop(srv)
            output.thread.join()
            if retry and ended and "Address already in use" in file_excerpt(server_err):
                return None
            why = describe_end("server", code) if ended else "server never got ready"
            return output, {"server": code}, [f"{why} before the game: {file_excerpt(server_err)}".rstrip(": ")]

        rec, controller_port = None, port
        if servers.recorder:
            rec, controller_port, why = _start_recorder(servers, port, map_path, scratch, server_pid)
            if rec is None:
                stop(srv)
                output.thread.join()
                if why == "busy":  # the recorder's port was taken: another try, on other ports
                    return None
                return output, {"server": None}, [why]
        argv = shlex.split(game.command.replace("{port}", str(controller_port)))
        wall = servers.timeout(game.map)
        if confined:
            argv = game.confinement.command(argv, server_pid, wall, game.confinement.cores()[1], sandbox_status)
            wall += confine.END_GRACE  # the sandbox's own wall time limit ends it first
        try:
            ctl = start(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=game.workdir)
        except OSError as e:
            stop(srv)
            if rec is not None:
                stop(rec)
            output.thread.join()
            what = f"in {game.workdir}" if game.workdir and not os.path.isdir(game.workdir) else argv[0]
            return output, {"server": None}, [f"controller cannot start: {what}: {e.strerror}"]
        controller_output = OutputTail(ctl.stdout)
        try:
            ending = wait_for_game(srv, ctl, output, servers, time.monotonic() + wall)
        finally:
            if confined:
                _end_confined(ctl)
            else:
                stop(ctl)
    finally:
        stop(srv)
    if rec is not None:
        _end_recorder(rec)
    output.thread.join()
    return output, ending.statuses, _failures(game, servers, output, ending, file_excerpt(server_err),
                                              controller_output.text(), sandbox_status)


def _failures(game, servers, output, ending, server_excerpt, controller_excerpt, sandbox_status):
    """What went wrong in a game that was played, one text per fault;
    `sandbox_status` is where a confined controller's sandbox says how it
    ended."""
    statuses = ending.statuses
    if ending.why == "no connection":
        return [f"the controller did not connect within the patience of {servers.patience_s * 1000:.0f} ms"
                + (f": {controller_excerpt}" if controller_excerpt else "")]
    failures = []
    for name, detail in (("server", server_excerpt), ("controller", controller_excerpt)):
        other = statuses["controller" if name == "server" else "server"]
        if statuses[name] is None and ending.why == "grace" and name == "server":
            ended = "failed" if other else "exited"
            failures.append(f"server stopped: its controller had {ended}")
        elif statuses[name] is None and ending.why == "grace":
            failures.append(f"controller stopped: still running {FAILURE_GRACE:g} s after the server ended"
                            + (f": {detail}" if detail else ""))
        elif statuses[name] != 0:
            said = confine.describe_end(confine.read_status(sandbox_status)) if name == "controller" else None
            failures.append(f"{said or describe_end(name, statuses[name])}: {detail}".rstrip(": "))
    if len(output.lines) < game.map.runs and not failures:
        failures.append(f"the server gave {len(output.lines)} of {game.map.runs} result lines")
    return failures
