"""velsork.DebugWriter: the controller's debug drawing file."""

import json

import pytest

import velsork


def test_writes_one_json_line_per_flush_with_what_was_drawn(tmp_path):
    path = tmp_path / "debug.jsonl"
    with velsork.DebugWriter(path) as debug:
        debug.line(0, 0, 10, 5)
        debug.line(-1.5, 2, 3, 4, colour="#FF0000")
        debug.circle(20, 30, 4)
        debug.circle(1, 2, 0.5, "#00ff00")
        debug.text("aiming left")
        debug.flush(1200, 1)
        debug.flush(1300, 1)  # nothing drawn since: no line
        debug.text("second")
        debug.text("run")
        debug.flush(0, 2)
    records = [json.loads(line) for line in path.read_text().splitlines()]
    assert records == [
        {"t": 1200, "run": 1, "lines": [[0, 0, 10, 5], [-1.5, 2, 3, 4, "#ff0000"]],
         "circles": [[20, 30, 4], [1, 2, 0.5, "#00ff00"]], "text": "aiming left"},
        {"t": 0, "run": 2, "lines": [], "circles": [], "text": "second\nrun"},
    ]


@pytest.mark.parametrize("draw", [
    lambda d: d.line(0, 0, 1, 1, colour="red"),
    lambda d: d.line(0, 0, 1, 1, colour="#12345"),
    lambda d: d.circle(0, 0, -1),
    lambda d: d.circle(float("nan"), 0, 1),
    lambda d: d.line(0, float("inf"), 1, 1),
])
def test_refuses_what_the_reader_could_not_draw(tmp_path, draw):
    with velsork.DebugWriter(tmp_path / "d.jsonl") as debug:
        with pytest.raises(ValueError):
            draw(debug)
