"""velsork.DebugWriter: the controller's debug drawing file.

One JSON object per line, one line per flush:

    {"t": 1200, "run": 1, "lines": [[x1, y1, x2, y2], [x1, y1, x2, y2, "#ff0000"]],
     "circles": [[x, y, r], [x, y, r, "#00ff00"]], "text": "aiming left"}

`t` is the run time in ms of the telemetry the drawing belongs to, `run`
the run's number counted from 1 as the replay and the result lines count
them ("Round 1"); coordinates are world coordinates; a colour is optional.

Env's info["run"] and reset(options={"run": k}) count runs from 0, as
Python indexes: flush(t, run_index=info["run"]) converts, flush(t, run)
takes the number from 1. Every value is checked when it is given, so the
file holds only records the replay reads.
"""

import json
import math
import os
import re

import numpy as np

_COLOUR = re.compile(r"^#[0-9a-fA-F]{6}$")


def _colour(colour):
    if colour is None:
        return []
    if not isinstance(colour, str) or not _COLOUR.match(colour):
        raise ValueError(f"colour {colour!r} is not of the form #rrggbb")
    return [colour.lower()]


# The longest run time a game can reach, in ms (the game counts time in
# signed 64-bit nanoseconds).
MAX_TIME_MS = (2**63 - 1) // 1_000_000
MAX_RUN = 1_000_000


def _number(v):
    if isinstance(v, bool) or not isinstance(v, (int, float, np.integer, np.floating)):
        raise TypeError(f"a coordinate is a number, not {v!r}")
    v = float(v)
    if not math.isfinite(v):
        raise ValueError("coordinates must be finite")
    return v


def _whole(v, name, low, high):
    if isinstance(v, bool) or not isinstance(v, (int, np.integer)):
        raise TypeError(f"{name} is a whole number, not {v!r}")
    if not low <= v <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {v}")
    return int(v)


def _text(text):
    text = str(text)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as fault:
        raise ValueError(f"text holds {text[fault.start:fault.end]!r}, which is not Unicode text") from None
    return text


class DebugWriter:
    """Collects lines, circles and text for one telemetry, and writes them as
    one record at `flush(t, run)`. Nothing is written for a flush with
    nothing drawn."""

    def __init__(self, path):
        self.path = os.fspath(path)
        self._file = open(self.path, "w", encoding="utf-8")
        self._clear()

    def _clear(self):
        self._lines, self._circles, self._text = [], [], []

    def line(self, x1, y1, x2, y2, colour=None):
        self._lines.append([_number(x1), _number(y1), _number(x2), _number(y2)] + _colour(colour))

    def circle(self, x, y, r, colour=None):
        r = _number(r)
        if r < 0:
            raise ValueError("a circle's radius must not be negative")
        self._circles.append([_number(x), _number(y), r] + _colour(colour))

    def text(self, text):
        self._text.append(_text(text))

    def flush(self, t, run=None, *, run_index=None):
        """Writes what was drawn as the record of run time `t` (ms, 0 ..
        MAX_TIME_MS) of run number `run` (from 1), or of run_index (from 0,
        as Env's info["run"]): give one of the two."""
        if (run is None) == (run_index is None):
            raise TypeError("give run (counted from 1) or run_index (counted from 0, as Env's info['run'])")
        if run is None:
            run = _whole(run_index, "run_index", 0, MAX_RUN - 1) + 1
        elif isinstance(run, (int, np.integer)) and not isinstance(run, bool) and run == 0:
            raise ValueError("runs count from 1 in the debug file; for Env's info['run'], which counts from 0, "
                             "give run_index=")
        run = _whole(run, "run", 1, MAX_RUN)
        t = _whole(t, "t", 0, MAX_TIME_MS)
        if not (self._lines or self._circles or self._text):
            return
        record = {"t": t, "run": run, "lines": self._lines, "circles": self._circles}
        if self._text:
            record["text"] = "\n".join(self._text)
        self._file.write(json.dumps(record, separators=(",", ":")) + "\n")
        self._file.flush()
        self._clear()

    def close(self):
        if not self._file.closed:
            self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
