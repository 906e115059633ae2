"""Replay files for the page's tests and scripts, written by the real
exporter (`velsork-replay --html`, named by VELSORK_REPLAY, which CTest
sets) from recordings, maps and debug files; and the small edits of a
recording that give the cases the fixture game does not hold (a map path
or commands with markup, a recording cut short, one recorded faster than
real time)."""

import json
import os
import pathlib
import re
import subprocess

import pytest

DATA_ELEMENT = re.compile(r'<script type="application/json" id="velsork-replay-data">(.*?)</script>', re.S)


def exporter():
    path = os.environ.get("VELSORK_REPLAY")
    if not path or not os.path.isfile(path):
        pytest.fail("VELSORK_REPLAY must name the built velsork-replay program", pytrace=False)
    return path


def export(out, recording, map_path=None, debug=None, program=None):
    """Writes the replay file `out` with `velsork-replay --html`, run in the
    recording's folder: the map is the one the recording names, read from
    there, unless `map_path` names another. `recording` and `debug` may be
    lists (recordings side by side, a debug file for each)."""
    recordings = [pathlib.Path(r) for r in (recording if isinstance(recording, list) else [recording])]
    debugs = debug if isinstance(debug, list) else [] if debug is None else [debug]
    recording = recordings[0]
    command = [program or exporter(), "--html", str(out)] + [str(r.resolve()) for r in recordings]
    if map_path is not None:
        command += ["--map", str(pathlib.Path(map_path).resolve())]
    for d in debugs:
        command += ["--debug", str(pathlib.Path(d).resolve())]
    result = subprocess.run(command, cwd=recording.parent, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr}")
    return pathlib.Path(out)


def document_of(html_path):
    """The replay document inside a replay file, as the page's JSON.parse reads it."""
    match = DATA_ELEMENT.search(pathlib.Path(html_path).read_text(encoding="utf-8"))
    if match is None:
        raise AssertionError(f"{html_path} has no replay data element")
    return json.loads(match.group(1))


def escape_bytes(text):
    """`text` (UTF-8) written as a recording writes bytes: backslash, line
    end and every byte outside printable ASCII escaped."""
    out = []
    for byte in text.encode("utf-8"):
        if byte == 0x5C:
            out.append("\\\\")
        elif byte == 0x0A:
            out.append("\\n")
        elif 0x20 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append(f"\\x{byte:02x}")
    return "".join(out)


class RecordingLines:
    """A recording as its lines: the header, the map line, then
    "<micros> S|C <bytes>" records and "<micros> end"."""

    def __init__(self, path):
        self.lines = pathlib.Path(path).read_text(encoding="ascii").splitlines()

    def write(self, path, cut_last_line=False):
        text = "\n".join(self.lines) + "\n"
        if cut_last_line:
            text = text[:-8]   # in the middle of its last record, as a killed recorder leaves it
        pathlib.Path(path).write_text(text, encoding="ascii")
        return pathlib.Path(path)

    def set_map_path(self, text):
        self.lines[1] = "map " + escape_bytes(text)

    def index_of(self, predicate, start=2):
        return next(i for i in range(start, len(self.lines)) if predicate(self.lines[i]))

    def telemetry_indexes(self, run):
        """The line indexes of run `run`'s telemetry records (runs from 1)."""
        found, current = [], 1
        for i, line in enumerate(self.lines[2:], start=2):
            fields = line.split(" ")
            if len(fields) > 2 and fields[1] == "S":
                if fields[2] == "T" and current == run:
                    found.append(i)
                elif fields[2] == "E":
                    current += 1
        return found

    def insert_commands(self, after, text):
        """A controller record right after line `after`, at its time."""
        micros = self.lines[after].split(" ", 1)[0]
        self.lines.insert(after + 1, f"{micros} C {escape_bytes(text)}")

    def shift_vehicle(self, dx, dy):
        """Every telemetry's vehicle moved by (dx, dy): another controller's game."""
        for i, line in enumerate(self.lines[2:], start=2):
            fields = line.split(" ")
            if len(fields) > 7 and fields[1:3] == ["S", "T"]:
                fields[5] = f"{float(fields[5]) + dx:.3f}"
                fields[6] = f"{float(fields[6]) + dy:.3f}"
                self.lines[i] = " ".join(fields)

    def scale_times(self, divisor):
        self.lines[2:] = [f"{int(line.split(' ', 1)[0]) // divisor} {line.split(' ', 1)[1]}"
                          for line in self.lines[2:]]
