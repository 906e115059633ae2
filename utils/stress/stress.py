#!/usr/bin/env python3
"""Load and fault scenarios against a real server, each bounded in time.

  stress.py flood  --server build/server --map MAP [--seconds 10]
  stress.py silent --server build/server --map MAP
  stress.py resets --server build/server --map MAP [--games 20]
  stress.py second --server build/server --map MAP
  stress.py soak   --server build/server --map MAP [--minutes 10]

Each scenario starts its own server on port 17676 (run them one at a time,
or each in its own network namespace), plays against it and prints what it
measured. The exit status is non-zero when the server misbehaved. The maps
beside this script fit the scenarios: short.json (silent, second, resets),
long.json (flood), soak.json (soak).
"""
import argparse
import json
import random
import re
import select
import socket
import subprocess
import sys
import time

PORT = 17676


def start_server(path, map_path):
    proc = subprocess.Popen([path, map_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline().decode()
    if not line.startswith("waiting for client connection"):
        proc.kill()
        raise SystemExit("server did not start: " + line + proc.stderr.read().decode())
    return proc


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def messages(sock):
    """Yields (arrival, message) until the server closes the connection."""
    pending = b""
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            return
        if not chunk:
            return
        now = time.monotonic()
        pending += chunk
        while b";" in pending:
            msg, pending = pending.split(b";", 1)
            yield now, msg.decode() + ";"


def finish(proc, timeout=60):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return -9, out.decode(), err.decode()
    return proc.returncode, out.decode(), err.decode()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def flood(args):
    """Sends valid commands as fast as the socket takes them while reading
    telemetry; the server must stay alive and keep the 100 ms grid within
    --tolerance ms (measured from the arrival of the run's first "T"). The
    map's run must last longer than the flood."""
    proc = start_server(args.server, args.map)
    sock = connect()
    sock.setblocking(False)
    end = time.monotonic() + args.seconds
    pending = b""
    anchor = None
    worst = 0.0
    telemetry = 0
    sent = 0
    cycle = b"a;l;r;b;al;br;"
    burst = cycle * 200
    while time.monotonic() < end:
        try:
            # A partial send must go on where it stopped, or a command is cut.
            start = sent % len(cycle)
            sent += sock.send(burst[start:start + len(burst) - len(cycle)])
        except BlockingIOError:
            pass
        except (BrokenPipeError, ConnectionResetError):
            break
        try:
            chunk = sock.recv(65536)
            if not chunk:
                break
            now = time.monotonic()
            pending += chunk
            while b";" in pending:
                msg, pending = pending.split(b";", 1)
                if msg.startswith(b"T "):
                    stamp = int(msg.split()[1])
                    if stamp == 0:
                        anchor = now
                    elif anchor is not None:
                        worst = max(worst, abs((now - anchor) * 1000 - stamp))
                    telemetry += 1
        except BlockingIOError:
            time.sleep(0.0005)
    alive = proc.poll() is None
    sock.close()
    code, out, err = finish(proc)
    if not alive:
        print(f"flood: the server ended with status {code}, stdout {out!r}, stderr {err!r}")
    expected = int((args.seconds - 1) * 10)  # the first run starts 1 s after the connection
    print(f"flood: {sent} command bytes in {args.seconds} s, {telemetry} telemetry messages "
          f"(about {expected} due), worst deviation {worst:.3f} ms, server alive: {alive}")
    return 0 if alive and telemetry >= expected - 2 and worst <= args.tolerance else 1


def silent(args):
    """Connects and sends nothing: every run ends by its time limit T with
    exactly "E T T+100 ;" and its result line. The map must have nothing
    that can reach a vehicle at rest."""
    with open(args.map) as f:
        world = json.load(f)
    limit = world["timeLimit"]
    runs = len(world["runs"])
    proc = start_server(args.server, args.map)
    sock = connect()
    ends = [m for _, m in messages(sock) if m.startswith("E ")]
    code, out, err = finish(proc)
    rounds = [l for l in out.splitlines() if l.startswith("Round ")]
    want_ends = [f"E {limit} {limit + 100} ;"] * runs
    want_rounds = [f"Round {i}: time limit exceeded; score = {limit + 100}" for i in range(1, runs + 1)]
    ok = code == 0 and err == "" and ends == want_ends and rounds == want_rounds
    print(f"silent: status {code}, ends {ends}, result lines {rounds}, stderr {err!r}")
    return 0 if ok else 1


def resets(args):
    """Resets the connection at a random moment of each game: every server
    must end with status 1 and an ERROR line or a Fail, never by a signal."""
    rng = random.Random(args.seed)
    bad = 0
    for game in range(args.games):
        proc = start_server(args.server, args.map)
        sock = connect()
        time.sleep(rng.uniform(0.0, 2.5))
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        sock.close()
        code, out, err = finish(proc)
        # The send after the reset fails, or the next receive does, or the
        # poll meets the end of the stream.
        error_line = re.search(r"^ERROR: [^\n]+ \((pipe|connreset)\)\n\Z", out, re.M)
        ok = code == 1 and ((error_line and err == "") or err == "uncaught exception: Fail\n")
        if not ok:
            bad += 1
            print(f"game {game}: status {code}, stdout {out!r}, stderr {err!r}")
    print(f"resets: {args.games} games, {bad} misbehaved")
    return 0 if bad == 0 else 1


def second(args):
    """A second controller, connecting while the first plays, receives
    nothing during the whole game; the first plays to the end."""
    proc = start_server(args.server, args.map)
    first = connect()
    first.recv(1)  # the "I" has begun: the first is being served
    other = connect()
    got = b""
    first_bytes = 1
    other_open = True
    while True:
        ready, _, _ = select.select([first] + ([other] if other_open else []), [], [], 30)
        if not ready:
            break
        if other in ready:
            try:
                chunk = other.recv(4096)
            except ConnectionResetError:
                chunk = b""
            got += chunk
            if not chunk:
                other_open = False
        if first in ready:
            try:
                chunk = first.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            first_bytes += len(chunk)
    code, _, _ = finish(proc)
    print(f"second: the second controller received {len(got)} bytes while the first received {first_bytes}; "
          f"status {code}")
    return 0 if got == b"" and first_bytes > 1 and code == 0 else 1


def soak(args):
    """One server for the whole game on a map with many long runs: the
    controller keeps the vehicle driving a circle (accelerating, turning
    left) and sends valid commands with every telemetry message, while the
    server's RSS is sampled. The game must last at least --minutes, end with
    status 0 and nothing on standard error, and the RSS at the end must be
    within 10% of the RSS after the first minute."""
    proc = start_server(args.server, args.map)
    sock = connect()
    sock.settimeout(30)
    started = time.monotonic()
    samples = []  # (seconds since start, KiB)
    next_sample = 0.0
    pending = b""
    telemetry = 0
    while True:
        try:
            chunk = sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        pending += chunk
        commands = b""
        while b";" in pending:
            msg, pending = pending.split(b";", 1)
            if not msg.startswith(b"T "):
                continue
            telemetry += 1
            control = msg.split()[2]
            if control[:1] != b"a":
                commands += b"a;"
            if control[1:2] == b"-":
                commands += b"l;"
            elif control[1:2] == b"L":
                commands += b"r;"
            if not commands:
                commands = b"r;l;"  # valid, and leaves the controls as they are
        if commands:
            try:
                sock.sendall(commands)
            except OSError:
                break
        elapsed = time.monotonic() - started
        if elapsed >= next_sample and proc.poll() is None:
            samples.append((elapsed, rss_kib(proc.pid)))
            next_sample += 10
    code, out, err = finish(proc)
    duration = time.monotonic() - started
    after_minute = next((kib for t, kib in samples if t >= 60), None)
    at_end = samples[-1][1] if samples else None
    growth = None if not after_minute else (at_end - after_minute) / after_minute
    outcomes = {}
    for line in out.splitlines():
        if line.startswith("Round "):
            outcome = line.split(": ", 1)[1].split(";")[0]
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
    print(f"soak: {duration:.0f} s, {telemetry} telemetry messages, outcomes {outcomes}, status {code}, "
          f"stderr {err.strip()!r}")
    print("soak: RSS KiB " + " ".join(f"{t:.0f}s={kib}" for t, kib in samples))
    print(f"soak: RSS after 1 min {after_minute} KiB, at end {at_end} KiB, growth {growth}")
    ok = (code == 0 and err == "" and duration >= args.minutes * 60 and growth is not None
          and abs(growth) <= 0.10)
    return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenario", choices=["flood", "silent", "resets", "second", "soak"])
    p.add_argument("--server", required=True)
    p.add_argument("--map", required=True)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--games", type=int, default=20)
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--tolerance", type=float, default=5.0, help="flood: allowed telemetry deviation, ms")
    args = p.parse_args()
    sys.exit(globals()[args.scenario](args))


if __name__ == "__main__":
    main()
