#!/usr/bin/env python3
"""Hostile but valid maps, and the check that the server plays each of them.

  hostile.py list                                  the maps' names and what each holds
  hostile.py write NAME > map.json                 one map on standard output
  hostile.py check --server build/server NAME...   the process check of each map
  hostile.py table --server build/server --probe build/utils/timing-probe/timing-probe [NAME...]

Every map is valid as the loader reads it: stacked circles, huge, negative
and zero radii, objects at +-1e300, circles over the whole terrain,
thousands of far-seeing martians, views without bound. The same name always
gives the same bytes.

The check starts the server on a map, connects as a controller that sends
nothing and requires:
  - "I" within 1 s of the connection's accept;
  - the first "T" no later than 1 s after it is due (1 s after "I");
  - then, once the controller closes, that the server ends by itself
    within 5 s as for a controller that goes (status 1, the failure of the
    end of stream or of the reset connection), not by a signal;
  - a peak resident memory of the server within 256 MB + 40 x the size of
    the map file.
`check --slack K` multiplies the two time limits by K: the test suite
uses it, since it shares the machine with other tests and runs under the
sanitizers too; the figures themselves are the table's.
The table runs the check on every map (or the ones named), then plays each
map to its end under the timing probe and prints, per map: file size, peak
memory, time to "I", and the telemetry's lateness p50, p99 and max.

Each server listens on port 17676: run one at a time, or in a private
network namespace. The exit status is non-zero when any map fails.
"""
import argparse
import json
import os
import random
import re
import select
import socket
import subprocess
import sys
import tempfile
import time

PORT = 17676
MEMORY_BASE = 256 * 1024 * 1024  # bytes
MEMORY_PER_FILE_BYTE = 40
I_WITHIN = 1.0  # seconds after the accept
T_LATE_WITHIN = 1.0  # seconds after the first "T" is due
END_WITHIN = 5.0  # seconds after the controller closes

VEHICLE = {"maxSpeed": 15, "accel": 4, "brake": 8, "turn": 45, "hardTurn": 100,
           "rotAccel": 360, "frontView": 45, "rearView": 8}
MARTIAN = {"maxSpeed": 8, "accel": 3, "brake": 6, "turn": 40, "hardTurn": 90,
           "rotAccel": 180, "frontView": 30, "rearView": 5}


# ---------------------------------------------------------------- the maps

def base(size=120, time_limit=10000, vehicle=None, runs=None):
    """Two runs of 10 s on the bundled default's terrain, nothing on it yet:
    about 200 periodic "T" for the timing probe."""
    return {
        "size": size, "timeLimit": time_limit,
        "vehicleParams": dict(VEHICLE, **(vehicle or {})), "martianParams": dict(MARTIAN),
        "craters": [], "boulders": [],
        "runs": runs or [{"vehicle": {"x": 45, "y": 35, "dir": 180}, "enemies": []},
                         {"vehicle": {"x": -45, "y": 30, "dir": 0}, "enemies": []}],
    }


def circle(x, y, r):
    return {"x": x, "y": y, "r": r}


def scattered(rng, count, half, r):
    return [circle(round(rng.uniform(-half, half), 3), round(rng.uniform(-half, half), 3), r)
            for _ in range(count)]


def stacked_craters_40():
    m = base()
    m["craters"] = [circle(0, 0, 40)] * 65536
    return m


def stacked_craters_10():
    m = base()
    m["craters"] = [circle(0, 0, 10)] * 16000
    return m


def stacked_boulders():
    m = base()
    m["boulders"] = [circle(20, -20, 3)] * 40000
    return m


def big_boulders():
    m = base(size=100)
    rng = random.Random(3)
    m["boulders"] = scattered(rng, 20000, 50, 1000)
    return m


def huge_craters():
    m = base()
    rng = random.Random(4)
    m["craters"] = scattered(rng, 30000, 60, 1e300)
    return m


def negative_boulders():
    m = base(size=100)
    rng = random.Random(5)
    m["boulders"] = scattered(rng, 50000, 50, -5)
    return m


def zero_radii():
    m = base(size=200)
    rng = random.Random(6)
    m["craters"] = scattered(rng, 25000, 100, 0)
    m["boulders"] = scattered(rng, 25000, 100, 0)
    return m


def far_objects():
    m = base()
    rng = random.Random(7)
    far = [1e300, -1e300, 1.7e308, -1.7e308]
    for key in ("craters", "boulders"):
        m[key] = [circle(rng.choice(far), rng.choice(far + [0, 1]), rng.choice([1, 1e300, 0]))
                  for _ in range(10000)]
    return m


def whole_map_circles():
    m = base()
    rng = random.Random(8)
    m["boulders"] = scattered(rng, 5000, 60, 170)
    # Craters as wide as the terrain, centred just far enough that they
    # leave both starts out: the runs go on, every query meets them.
    m["craters"] = [circle(-200 - rng.uniform(0, 1), 0, 140) for _ in range(5000)]
    return m


def many_martians():
    rng = random.Random(9)
    runs = []
    for vx, vy in ((45, 35), (-45, 30)):
        enemies = [{"x": round(rng.uniform(-60, 60), 3), "y": round(rng.uniform(-60, 60), 3),
                    "dir": rng.randrange(-180, 180), "speed": round(rng.uniform(0, 4), 3), "view": 1e6}
                   for _ in range(3000)]
        runs.append({"vehicle": {"x": vx, "y": vy, "dir": 0}, "enemies": enemies})
    m = base(runs=runs)
    # The obstacles keep clear of the vehicles' starts, so the runs go on.
    clear = [c for c in scattered(rng, 3000, 60, 1.5)
             if all((c["x"] - vx) ** 2 + (c["y"] - vy) ** 2 > 36 for vx, vy in ((45, 35), (-45, 30)))]
    m["craters"], m["boulders"] = clear[:1000], clear[1000:2000]
    return m


def unbounded_view():
    m = base(size=1000, vehicle={"frontView": 1e300, "rearView": 1e300})
    rng = random.Random(10)
    m["boulders"] = scattered(rng, 30000, 500, 0.5)
    m["craters"] = scattered(rng, 10000, 500, 1)
    return m


def everything():
    """A share of every other map's objects on one terrain."""
    m = base(vehicle={"frontView": 1e300, "rearView": 10})
    rng = random.Random(11)
    m["craters"] = ([circle(0, 0, 40)] * 5000 + scattered(rng, 3000, 60, 0)
                    + [circle(1e300, -1e300, 1e300)] * 1000 + [circle(-300, 0, 200)] * 1000)
    m["boulders"] = ([circle(20, -20, 3)] * 5000 + scattered(rng, 5000, 60, -5)
                     + scattered(rng, 3000, 60, 1000) + scattered(rng, 3000, 60, 0.2))
    for run in m["runs"]:
        run["enemies"] = [{"x": round(rng.uniform(-60, 60), 3), "y": round(rng.uniform(-60, 60), 3),
                           "dir": 0, "speed": 1, "view": 1e300} for _ in range(500)]
    return m


MAPS = {
    "stacked-craters-40": (stacked_craters_40, "65 536 craters of radius 40 at the origin"),
    "stacked-craters-10": (stacked_craters_10, "16 000 craters of radius 10 at the origin"),
    "stacked-boulders": (stacked_boulders, "40 000 boulders of radius 3 on one spot in view"),
    "big-boulders": (big_boulders, "20 000 boulders of radius 1000 on a terrain of size 100"),
    "huge-craters": (huge_craters, "30 000 craters of radius 1e300"),
    "negative-boulders": (negative_boulders, "50 000 boulders of radius -5 on a terrain of size 100"),
    "zero-radii": (zero_radii, "25 000 craters and 25 000 boulders of radius 0"),
    "far-objects": (far_objects, "20 000 circles at +-1e300 and +-1.7e308, radii 0, 1 and 1e300"),
    "whole-map-circles": (whole_map_circles, "5 000 boulders and 5 000 craters wider than the terrain"),
    "many-martians": (many_martians, "3 000 martians per run seeing 1e6 far, among 2 000 obstacles"),
    "unbounded-view": (unbounded_view, "a view of 1e300 over 30 000 boulders and 10 000 craters"),
    "everything": (everything, "a share of each of the others on one terrain"),
}


def map_text(name):
    """The map as compact JSON, one object per line, so the file size stays
    close to what the objects need."""
    m = MAPS[name][0]()
    out = ["{"]
    for key in ("size", "timeLimit", "vehicleParams", "martianParams"):
        out.append(f'"{key}": {json.dumps(m[key])},')
    for key in ("craters", "boulders"):
        items = ",\n".join(json.dumps(c, separators=(",", ":")) for c in m[key])
        out.append(f'"{key}": [\n{items}\n],' if items else f'"{key}": [],')
    out.append('"runs": [')
    out.append(",\n".join(json.dumps(r, separators=(",", ":")) for r in m["runs"]))
    out.append("]}")
    return "\n".join(out) + "\n"


# ------------------------------------------------------------ the process

class Server:
    """The server on one map, ended by its PID. Its peak resident memory is
    the largest VmHWM read while it ran (wait4's figure would include the
    memory of this script, which the child inherits until its exec)."""

    def __init__(self, path, map_path, timeout=600):
        self.proc = subprocess.Popen([path, map_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.deadline = time.monotonic() + timeout
        self.peak = 0
        line = self._read_line(self.proc.stdout, timeout)
        if line != b"waiting for client connection on port 17676\n":
            self.kill()
            raise RuntimeError(f"server did not start: {line!r} {self.proc.stderr.read()!r}")
        self.sample()

    @staticmethod
    def _read_line(stream, timeout):
        ready, _, _ = select.select([stream], [], [], timeout)
        return stream.readline() if ready else b""

    def sample(self):
        """Takes the peak memory so far into `peak` (bytes)."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        self.peak = max(self.peak, int(line.split()[1]) * 1024)
        except OSError:
            pass

    def wait(self, timeout):
        """True when the server ended within `timeout`; kills it otherwise."""
        end = min(time.monotonic() + timeout, self.deadline)
        while time.monotonic() < end:
            self.sample()
            if self.proc.poll() is not None:
                return True
            time.sleep(0.01)
        self.kill()
        return False

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def output(self):
        """The rest of standard output, and standard error."""
        return (self.proc.stdout.read().decode(errors="replace"),
                self.proc.stderr.read().decode(errors="replace"))


def connect(timeout=10):
    end = time.monotonic() + timeout
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except ConnectionRefusedError:
            if time.monotonic() > end:
                raise
            time.sleep(0.01)


def next_message(sock, pending, deadline):
    """(message, arrival, rest) or (None, None, pending) at the deadline or
    the end of the stream."""
    while b";" not in pending:
        left = deadline - time.monotonic()
        if left <= 0:
            return None, None, pending
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            return None, None, pending
        if not chunk:
            return None, None, pending
        pending += chunk
    arrival = time.monotonic()
    message, rest = pending.split(b";", 1)
    return message.decode() + ";", arrival, rest


def check(server_path, map_path, slack=1.0):
    """Plays the map as far as its first "T", closes, and returns
    (failures, measures): failures a list of texts, empty when it passed.
    The time limits are multiplied by `slack` (a machine under load)."""
    i_within, t_late_within = I_WITHIN * slack, T_LATE_WITHIN * slack
    failures = []
    measures = {"size": os.path.getsize(map_path)}
    server = Server(server_path, map_path)
    try:
        sock = connect()
        accepted = time.monotonic()
        message, at_i, pending = next_message(sock, b"", accepted + i_within + 5)
        if message is None or not message.startswith("I "):
            failures.append(f"no \"I\" (got {message!r})")
        else:
            measures["to_i"] = at_i - accepted
            server.sample()
            if at_i - accepted > i_within:
                failures.append(f"\"I\" {at_i - accepted:.3f} s after the accept")
            message, at_t, pending = next_message(sock, pending, at_i + 1 + t_late_within + 5)
            if message is None or not message.startswith("T 0 "):
                failures.append(f"no first \"T\" (got {message!r:.60})")
            else:
                measures["to_t"] = at_t - at_i
                server.sample()
                if at_t - at_i > 1 + t_late_within:
                    failures.append(f"first \"T\" {at_t - at_i:.3f} s after \"I\"")
        sock.close()
        if not server.wait(END_WITHIN):
            failures.append(f"server still running {END_WITHIN:.0f} s after the controller closed")
    finally:
        server.kill()
    out, err = server.output()
    # A controller that goes is met by the next poll (end of stream) or by
    # the next send (a reset connection or a broken pipe, when it closed with
    # telemetry unread); each ends the server with status 1.
    gone = (err == "uncaught exception: Fail\n"
            or re.search(r"^ERROR: .* \((connreset|pipe)\)\n\Z", out, re.M) is not None)
    if server.proc.returncode < 0:
        failures.append(f"server ended by signal {-server.proc.returncode}")
    elif failures == [] and not (server.proc.returncode == 1 and gone):
        failures.append(f"server ended with status {server.proc.returncode}, stdout {out!r:.200}, stderr {err!r}")
    measures["peak"] = server.peak
    bound = MEMORY_BASE + MEMORY_PER_FILE_BYTE * measures["size"]
    if server.peak > bound:
        failures.append(f"peak memory {server.peak / 2**20:.1f} MiB, bound {bound / 2**20:.1f} MiB")
    return failures, measures


def probe(server_path, probe_path, map_path):
    """Plays the map to its end under the timing probe: (p50, p99, max)
    lateness in ms or None, and the server's peak memory over the play."""
    server = Server(server_path, map_path)
    try:
        prober = subprocess.Popen([probe_path, "--pid", str(server.proc.pid)], stdout=subprocess.PIPE, text=True)
        while prober.poll() is None and time.monotonic() < server.deadline:
            server.sample()
            time.sleep(0.02)
        out = prober.communicate(timeout=60)[0]
        server.wait(10)
    finally:
        server.kill()
    found = re.search(r"median ([-\d.]+) ms, p99 ([-\d.]+) ms, max ([-\d.]+) ms", out)
    return (tuple(float(v) for v in found.groups()) if found else None), server.peak


def with_map_file(name, action):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, name + ".json")
        with open(path, "w") as f:
            f.write(map_text(name))
        return action(path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("list")
    w = sub.add_parser("write")
    w.add_argument("name", choices=MAPS)
    c = sub.add_parser("check")
    c.add_argument("--server", required=True)
    c.add_argument("--slack", type=float, default=1.0,
                   help="multiply the time limits by this factor, for a loaded or instrumented machine")
    c.add_argument("names", nargs="+", choices=MAPS)
    t = sub.add_parser("table")
    t.add_argument("--server", required=True)
    t.add_argument("--probe", required=True)
    t.add_argument("names", nargs="*", help="maps to run (default: every map)")
    args = p.parse_args()
    unknown = [n for n in getattr(args, "names", []) if n not in MAPS]
    if unknown:
        p.error("unknown maps: " + ", ".join(unknown))

    if args.command == "list":
        for name, (_, what) in MAPS.items():
            print(f"{name:20} {what}")
        return 0
    if args.command == "write":
        sys.stdout.write(map_text(args.name))
        return 0

    names = args.names or list(MAPS)
    failed = 0
    if args.command == "table":
        print("| map | file size | peak memory | time to \"I\" | telemetry lateness p50 / p99 / max |")
        print("|---|---|---|---|---|")
    for name in names:
        failures, m = with_map_file(name, lambda path: check(args.server, path, getattr(args, "slack", 1.0)))
        failed += bool(failures)
        if args.command == "check":
            print(f"{name}: " + ("ok" if not failures else "FAILED: " + "; ".join(failures)))
            continue
        late, peak = with_map_file(name, lambda path: probe(args.server, args.probe, path))
        if peak > m["peak"]:
            m["peak"] = peak
            bound = MEMORY_BASE + MEMORY_PER_FILE_BYTE * m["size"]
            if peak > bound:
                failures.append(f"peak memory over the whole play {peak / 2**20:.1f} MiB, bound {bound / 2**20:.1f} MiB")
                failed += 1
        late_text = "no telemetry" if late is None else " / ".join(f"{v:.2f} ms" for v in late)
        to_i = f"{m['to_i'] * 1000:.1f} ms" if "to_i" in m else "none"
        print(f"| {name} | {m['size'] / 1e6:.2f} MB | {m['peak'] / 2**20:.1f} MiB | {to_i} | {late_text} |"
              + ("" if not failures else " FAILED: " + "; ".join(failures)))
        sys.stdout.flush()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
