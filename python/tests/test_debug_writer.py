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


def drawn_then(flush):
    def draw(debug):
        debug.text("x")
        flush(debug)
    return draw


@pytest.mark.parametrize("draw,error", [
    (lambda d: d.line(0, 0, 1, 1, colour="red"), ValueError),
    (lambda d: d.line(0, 0, 1, 1, colour="#12345"), ValueError),
    (lambda d: d.circle(0, 0, -1), ValueError),
    (lambda d: d.circle(float("nan"), 0, 1), ValueError),
    (lambda d: d.circle(0, 0, float("nan")), ValueError),
    (lambda d: d.line(0, float("inf"), 1, 1), ValueError),
    (lambda d: d.line(0, "1", 1, 1), TypeError),
    (lambda d: d.text("a lone surrogate \udc80"), ValueError),
    (drawn_then(lambda d: d.flush(100, 0)), ValueError),
    (drawn_then(lambda d: d.flush(100, -1)), ValueError),
    (drawn_then(lambda d: d.flush(100, True)), TypeError),
    (drawn_then(lambda d: d.flush(100, 1.0)), TypeError),
    (drawn_then(lambda d: d.flush(2**70, 1)), ValueError),
    (drawn_then(lambda d: d.flush(-1, 1)), ValueError),
    (drawn_then(lambda d: d.flush(12.5, 1)), TypeError),
    (drawn_then(lambda d: d.flush(100)), TypeError),
    (drawn_then(lambda d: d.flush(100, 1, run_index=0)), TypeError),
    (drawn_then(lambda d: d.flush(100, run_index=-1)), ValueError),
])
def test_refuses_what_the_reader_could_not_draw(tmp_path, draw, error):
    path = tmp_path / "d.jsonl"
    with velsork.DebugWriter(path) as debug:
        with pytest.raises(error):
            draw(debug)
    assert path.read_text() == ""


def test_run_index_is_envs_count_from_0_and_run_the_files_from_1(tmp_path, event_map):
    env = velsork.Env(event_map)
    path = tmp_path / "d.jsonl"
    with velsork.DebugWriter(path) as debug:
        for _ in range(2):
            _, info = env.reset()
            debug.text(f"index {info['run']}")
            debug.flush(0, run_index=info["run"])
    assert [json.loads(line)["run"] for line in path.read_text().splitlines()] == [1, 2]
