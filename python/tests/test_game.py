"""velsork.Game: the run sequence in lockstep, in-process."""

import json
import os

import pytest

import velsork

from conftest import SOURCE_DIR, ScriptedController


def play(map_path, seed=None, controller=None):
    """Plays a whole game; returns the list of step outputs and the game."""
    game = velsork.Game(map_path, seed)
    controller = controller or ScriptedController()
    outputs = [game.step(b"")]
    while not game.finished:
        records = velsork.parse(outputs[-1])
        outputs.append(game.step(controller.answer(records)))
    return outputs, game


def test_each_step_returns_through_the_next_telemetry_and_the_last_one_the_end(event_map):
    outputs, game = play(event_map)
    assert outputs[0].startswith(b"I ")
    for out in outputs[:-1]:
        records = velsork.parse(out)
        assert records[-1].kind == "T", out
        assert [r.kind for r in records].count("T") == 1, out
    assert velsork.parse(outputs[-1])[-1].kind == "E"
    assert game.step(b"") == b"" and game.finished


def test_the_result_lines_are_the_servers(event_map):
    _, game = play(event_map)
    lines = game.result_lines
    assert lines[0::2] == ["starting round"] * 4
    assert lines[1::2] == ["Round 1: time limit exceeded; score = 9100", "Round 2: crashed into crater; score = 16530",
                           "Round 3: reached home; score = 4870", "Round 4: time limit exceeded; score = 9100"]


def test_run_times_follow_the_telemetry_grid_and_bounces(event_map):
    outputs, _ = play(event_map)
    records = velsork.parse(b"".join(outputs))
    times, last_bounce = [], None
    for r in records:
        if r.kind == "B":
            last_bounce = r.time_ms
        elif r.kind == "T":
            # Every 100 ms, and once more right after a bounce.
            assert r.time_ms % 100 == 0 or r.time_ms == last_bounce, r
            times.append(r.time_ms)
        elif r.kind == "E":
            assert times == sorted(times) and times[0] == 0
            times = []


def test_the_same_seed_gives_the_same_bytes_and_another_seed_other_martians(martian_map):
    first, _ = play(martian_map)
    again, _ = play(martian_map, seed=(42, 27))
    other, _ = play(martian_map, seed=7)
    assert first == again
    assert first != other
    assert velsork.seed_pair(7) == (7, 27) and velsork.seed_pair(None) == (42, 27)


def test_commands_step_the_control_state_from_the_next_poll(default_map):
    game = velsork.Game(default_map)
    game.step(b"")                      # I, T 0
    t100 = velsork.parse(game.step(b"a;l;l;"))[-1]   # seen by the poll at 50 ms
    assert t100.time_ms == 100 and (t100.control.accel, t100.control.turn) == (1, 2)
    t200 = velsork.parse(game.step(b"b;b;r;"))[-1]
    assert (t200.control.accel, t200.control.turn) == (-1, 1)
    assert t200.speed < t100.speed + 1.0


@pytest.mark.parametrize("first, answer, message", [
    (True, b"a;", "before the first telemetry"),
    (False, b"a;;", "empty command"),
    (False, b";", "empty command"),
    (False, b"a", "not ended"),
])
def test_refuses_answers_that_break_the_lockstep(default_map, first, answer, message):
    game = velsork.Game(default_map)
    if not first:
        game.step(b"")
    with pytest.raises(velsork.GameError, match=message):
        game.step(answer)


@pytest.mark.parametrize("answer, message", [
    (b"x;", 'illegal command "x"'),
    (b"aaaaa;", "bogus command exceeds max length"),
])
def test_a_bad_command_ends_the_game_as_the_server_fails(default_map, answer, message):
    game = velsork.Game(default_map)
    game.step(b"")
    with pytest.raises(velsork.GameError, match=message):
        game.step(answer)
    assert game.step(b"") == b""
    assert game.finished


def test_a_map_file_changed_while_its_map_is_in_use_loads_anew(tmp_path):
    # Loads of one unchanged file share one map in the process; a file
    # rewritten in place, or replaced by another at its path, is read again.
    base = json.loads((SOURCE_DIR / "maps" / "default.json").read_text())
    path = tmp_path / "map.json"

    def write(to, runs, size):
        to.write_text(json.dumps(dict(base, runs=base["runs"][:runs], size=size)))

    write(path, 3, 120)
    first = velsork.Map.load(path)
    again = velsork.Map.load(path)
    assert (first.runs, again.runs) == (3, 3)
    write(path, 2, 120)
    rewritten = velsork.Map.load(path)
    write(tmp_path / "other.json", 2, 140)  # the same length as the file it replaces
    os.replace(tmp_path / "other.json", path)
    replaced = velsork.Map.load(path)
    assert (first.runs, rewritten.runs, replaced.runs) == (3, 2, 2)
    assert (first.size, rewritten.size, replaced.size) == (120, 120, 140)
