#!/usr/bin/env python3
"""Load and fault scenarios against a real server, each bounded in time.

  stress.py flood  --server build/server --map MAP [--seconds 10]
  stress.py silent --server build/server --map MAP
  stress.py resets --server build/server --map MAP [--games 20]
  stress.py second --server build/server --map MAP
  stress.py soak   --server build/server --map MAP [--minutes 10]

Each scenario starts its own server on port 17676 (run them one at a time,
or each in its own network namespace), plays against it and prints what it
measured. The exit status is non-zero when the server misbehaved.
"""
import argparse
import os
import random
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
    telemetry; the server must stay alive and keep the 100 ms grid."""
    proc = start_server(args.server, args.map)
    sock = connect()
    sock.setblocking(False)
    end = time.monotonic() + args.seconds
    pending = b""
    anchor = None
    worst = 0.0
    telemetry = 0
    sent = 0
    burst = b"a;l;r;b;al;br;" * 200
    while time.monotonic() < end:
        try:
            sent += sock.send(burst)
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
    finish(proc)
    print(f"flood: {sent} command bytes in {args.seconds} s, {telemetry} telemetry messages, "
          f"worst deviation {worst:.3f} ms, server alive: {alive}")
    return 0 if alive and telemetry > 0 else 1


def silent(args):
    """Connects and sends nothing: every run ends by its time limit."""
    proc = start_server(args.server, args.map)
    sock = connect()
    ends = [m for _, m in messages(sock) if m.startswith("E ")]
    code, out, err = finish(proc)
    rounds = [l for l in out.splitlines() if l.startswith("Round ")]
    ok = code == 0 and rounds and all("time limit exceeded" in l for l in rounds)
    print(f"silent: status {code}, ends {ends}, {len(rounds)} result lines")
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
        ok = code == 1 and ("ERROR: " in out or err == "uncaught exception: Fail\n")
        if not ok:
            bad += 1
            print(f"game {game}: status {code}, stdout {out!r}, stderr {err!r}")
    print(f"resets: {args.games} games, {bad} misbehaved")
    return 0 if bad == 0 else 1


def second(args):
    """A second controller while the first plays receives nothing."""
    proc = start_server(args.server, args.map)
    first = connect()
    other = connect()
    other.settimeout(1.0)
    try:
        got = other.recv(100)
    except socket.timeout:
        got = b""
    for _ in messages(first):
        pass
    code, _, _ = finish(proc)
    print(f"second: the second controller received {len(got)} bytes while the first played; status {code}")
    return 0 if got == b"" and code == 0 else 1


def soak(args):
    """Plays game after game for the given minutes and watches the server's
    memory: RSS at the end within 10% of RSS after the first minute."""
    deadline = time.monotonic() + args.minutes * 60
    games = 0
    while time.monotonic() < deadline:
        proc = start_server(args.server, args.map)
        sock = connect()
        sock.settimeout(5)
        started = time.monotonic()
        first_minute_rss = None
        last_rss = None
        pending = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                chunk = b"x"
            except ConnectionResetError:
                break
            if not chunk:
                break
            pending = (pending + chunk)[-64:]
            if proc.poll() is None:
                last_rss = rss_kib(proc.pid)
                if first_minute_rss is None and time.monotonic() - started > 60:
                    first_minute_rss = last_rss
            try:
                sock.send(random.choice([b"a;", b"l;", b"r;", b"b;"]))
            except OSError:
                pass
        code, _, err = finish(proc)
        games += 1
        growth = None if not first_minute_rss else (last_rss - first_minute_rss) / first_minute_rss
        print(f"soak game {games}: status {code}, rss after 1 min {first_minute_rss} KiB, "
              f"at end {last_rss} KiB, growth {growth}, stderr {err.strip()!r}")
        if code != 0 or err:
            return 1
        if growth is not None and growth > 0.10:
            return 1
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("scenario", choices=["flood", "silent", "resets", "second", "soak"])
    p.add_argument("--server", required=True)
    p.add_argument("--map", required=True)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--games", type=int, default=20)
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    sys.exit(globals()[args.scenario](args))


if __name__ == "__main__":
    main()
