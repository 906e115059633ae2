"""Telemetry lateness of a game, from its recording: what the controller's
side received and when.

The recorder stamps every server message with its arrival in microseconds;
a "T" carries its game time in ms. A message's offset is its arrival minus
its game time. The controller's side cannot see where the server's 100 ms
grid lies, so each run's grid is anchored at its smallest offset (the "T"
that came most promptly), and a message's lateness is its offset minus that
anchor. A "T" right after a "B" is sent at once, off the grid, and is not
counted. A run ends at its "E".
"""

import numpy

LATE_MS = 5.0  # a game with a "T" later than this is played again


def lateness_ms(recording_text):
    """The lateness in ms of every on-grid "T" of the recording, run by run
    in arrival order."""
    out = []
    run = []
    after_bounce = False

    def close():
        if run:
            anchor = min(run)
            out.extend(o - anchor for o in run)
        run.clear()

    for line in recording_text.splitlines():
        parts = line.split(" ", 3)
        if len(parts) < 3 or parts[1] != "S":
            continue
        kind = parts[2]
        if kind == "E":
            close()
            after_bounce = False
        elif kind == "B":
            after_bounce = True
        elif kind == "T" and len(parts) == 4:
            if after_bounce:
                after_bounce = False
                continue
            try:
                arrival_us, game_ms = int(parts[0]), int(parts[3].split(" ", 1)[0])
            except ValueError:
                continue
            run.append(arrival_us / 1000.0 - game_ms)
    close()
    return out


def summary(values):
    """{"p50", "p99", "max", "count"} in ms, or None for no messages."""
    if not values:
        return None
    a = numpy.asarray(values)
    return {"p50": round(float(numpy.percentile(a, 50)), 3), "p99": round(float(numpy.percentile(a, 99)), 3),
            "max": round(float(a.max()), 3), "count": int(a.size)}
