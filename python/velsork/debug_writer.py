"""velsork.DebugWriter: the controller's debug drawing file.

One JSON object per line, one line per flush:

    {"t": 1200, "run": 1, "lines": [[x1, y1, x2, y2], [x1, y1, x2, y2, "#ff0000"]],
     "circles": [[x, y, r], [x, y, r, "#00ff00"]], "text": "aiming left"}

`t` is the game time in ms of the telemetry the drawing belongs to, `run`
the run's number; coordinates are world coordinates; a colour is optional.
"""

import json
import os
import re

_COLOUR = re.compile(r"^#[0-9a-fA-F]{6}$")


def _colour(colour):
    if colour is None:
        return []
    if not isinstance(colour, str) or not _COLOUR.match(colour):
        raise ValueError(f"colour {colour!r} is not of the form #rrggbb")
    return [colour.lower()]


def _number(v):
    v = float(v)
    if v != v or v in (float("inf"), float("-inf")):
        raise ValueError("coordinates must be finite")
    return v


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
        if float(r) < 0:
            raise ValueError("a circle's radius must not be negative")
        self._circles.append([_number(x), _number(y), _number(r)] + _colour(colour))

    def text(self, text):
        self._text.append(str(text))

    def flush(self, t, run):
        if not (self._lines or self._circles or self._text):
            return
        record = {"t": int(t), "run": int(run), "lines": self._lines, "circles": self._circles}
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
