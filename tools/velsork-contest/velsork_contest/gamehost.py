"""One game, played inside a network namespace of its own (the runner starts
`velsork-contest game SETUP` under `bwrap --unshare-net`): only this game's
server listens there, on its fixed port, so games play side by side and a
controller can reach nothing but its own game.

In the namespace: the server on SERVER_PORT (velsork-fast in lockstep, the
real `server` in real time), the recorder between it and the controller on
RECORDER_PORT (so every game is recorded for its replay, and the telemetry's
arrival times are taken on the controller's side), then the confined
controller, told RECORDER_PORT as its {port}. In real time the server is
pinned to its own core, with SCHED_FIFO where the runner may; the recorder
and the controller share the game's other cores.

The setup (JSON) and the result (JSON on standard output) are plain data,
so the runner, a thread or a Dask worker can start a game alike.
"""

import json
import os
import subprocess
import sys
import threading
import time

from velsork_play import games as play_games

from . import confine

SERVER_PORT = 17676
RECORDER_PORT = 17677
READY_TIMEOUT = 60.0
FIFO_PRIORITY = "50"


class _Output:
    """Keeps the first `keep` bytes of a stream and counts the rest."""

    def __init__(self, stream, path, keep):
        self.kept = 0
        self.dropped = 0
        self.thread = threading.Thread(target=self._read, args=(stream, path, keep), daemon=True)
        self.thread.start()

    def _read(self, stream, path, keep):
        with open(path, "wb") as out:
            while True:
                chunk = stream.read1(65536)
                if not chunk:
                    break
                room = max(0, keep - self.kept)
                out.write(chunk[:room])
                self.kept += min(room, len(chunk))
                self.dropped += len(chunk) - min(room, len(chunk))


class _Lines:
    """The lines a process has written so far, read by a thread; `started`
    is set once the server has begun its first run (a controller had
    connected), as velsork-play's waiting for a game asks of its output."""

    def __init__(self, process):
        self.lines = []
        self.started = threading.Event()
        self._wanted = None
        self._ready = threading.Event()
        self._found = False
        self.thread = threading.Thread(target=self._read, args=(process,), daemon=True)

    def _read(self, process):
        for line in process.stdout:
            line = line.rstrip("\n")
            self.lines.append(line)
            if line == play_games.FIRST_RUN_LINE:
                self.started.set()
            if line == self._wanted and not self._found:
                self._found = True
                self._ready.set()
        self._ready.set()

    def wait_for(self, wanted, timeout):
        """True once `wanted` has come; False at its end or the time-out."""
        self._wanted = wanted
        self.thread.start()
        self._ready.wait(timeout)
        return self._found


def _wait_line(process, wanted, timeout):
    """Reads the process's output lines until `wanted` (True) or its end or
    the time-out (False); the lines go on arriving in the returned reader."""
    reader = _Lines(process)
    return reader.wait_for(wanted, timeout), reader


def _server_argv(setup):
    if setup["mode"] == "realtime":
        argv = [setup["server"], setup["map"]]
        if setup.get("fifo"):
            argv = ["chrt", "-f", FIFO_PRIORITY] + argv
    else:
        argv = [setup["fast"], "--lockstep", "--seed", str(setup["seed"]), "--port", str(SERVER_PORT), setup["map"]]
    if setup.get("server_cpus"):
        argv = ["taskset", "-c", setup["server_cpus"]] + argv
    return argv


def _pinned(setup, argv):
    return ["taskset", "-c", setup["controller_cpus"]] + argv if setup.get("controller_cpus") else argv


def play(setup):
    """Plays the game of `setup`; returns the result (see module doc)."""
    game_dir = setup["game_dir"]
    failures = []
    statuses = {}
    server_err_path = os.path.join(game_dir, "server.err")
    with open(server_err_path, "w") as server_err:
        srv = play_games.start(_server_argv(setup), stdout=subprocess.PIPE, stderr=server_err, text=True, bufsize=1)
    ctl = rec = confined = None
    output = None
    limit_hit = None
    lines = []
    try:
        ok, server_output = _wait_line(srv, f"waiting for client connection on port {SERVER_PORT}", READY_TIMEOUT)
        lines = server_output.lines
        if not ok:
            play_games.stop(srv)
            return _result([], [f"server never got ready: {play_games.file_excerpt(server_err_path)}".rstrip(": ")],
                           {"server": srv.returncode}, None)
        rec = play_games.start(_pinned(setup, [setup["record"], "--listen", str(RECORDER_PORT), "--to",
                                              f"127.0.0.1:{SERVER_PORT}", "--map", setup["map"], "--out",
                                              os.path.join(game_dir, "game.vrec")]),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        ok, rec_output = _wait_line(rec, f"recording: waiting for a controller on port {RECORDER_PORT}",
                                      READY_TIMEOUT)
        if not ok:
            return _result(lines, ["recorder never got ready: " + " ".join(rec_output.lines[-3:])], {}, None)
        confined = confine.start(_pinned(setup, setup["controller"]), stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        ctl = confined.process
        output = _Output(ctl.stdout, os.path.join(game_dir, "controller.out"), setup["output_bytes"])
        # Only the mode and the lockstep patience count here: the server
        # was started above.
        servers = play_games.Servers("real-time" if setup["mode"] == "realtime" else "lockstep", "")
        statuses = play_games.wait_for_game(srv, ctl, server_output, servers,
                                            time.monotonic() + setup["timeout"]).statuses
        limit_hit = confined.limit_hit()
        confined.end()
        for p in (srv, rec):
            play_games.stop(p)
        server_output.thread.join()
        output.thread.join()
    finally:
        if confined is not None:
            confined.end()
        for p in (rec, srv):
            if p is not None:
                play_games.stop(p)
    controller_failed = statuses["controller"] not in (None, 0)
    tail = play_games.file_excerpt(os.path.join(game_dir, "controller.out"))
    if statuses["server"] is None and controller_failed:
        failures.append(f"{play_games.describe_end('controller', statuses['controller'])}: {tail}".rstrip(": "))
        failures.append("server stopped: its controller had failed")
    else:
        for name, detail in (("server", play_games.file_excerpt(server_err_path)), ("controller", tail)):
            if statuses[name] != 0:
                failures.append(f"{play_games.describe_end(name, statuses[name])}: {detail}".rstrip(": "))
    results = [line for line in lines if play_games.RESULT_LINE.match(line)]
    if len(results) < setup["runs"] and not failures:
        failures.append(f"the server gave {len(results)} of {setup['runs']} result lines")
    return _result(lines, failures, statuses, output, limit_hit)


def _result(lines, failures, statuses, output, limit_hit=None):
    runs = []
    for line in lines:
        m = play_games.RESULT_LINE.match(line)
        if m:
            runs.append([int(m.group(1)), m.group(2), play_games.parse_score(m.group(3)), line])
    return {"runs": runs, "failure": "; ".join(failures) or None,
            "server_status": statuses.get("server"), "controller_status": statuses.get("controller"),
            "output_dropped": output.dropped if output else 0, "limit_hit": limit_hit}


def main(argv):
    """`velsork-contest game SETUP`: plays the game, prints its result."""
    with open(argv[0], encoding="utf-8") as f:
        setup = json.load(f)
    try:
        result = play(setup)
    finally:
        play_games.stop_all()
    sys.stdout.write(json.dumps(result) + "\n")
    return 0
