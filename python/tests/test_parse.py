"""velsork.parse: the binding of the project's one protocol reader."""

import random
import re

import pytest

import velsork
from velsork._velsork import _formatter as fmt

from conftest import SOURCE_DIR, ScriptedController


def doc_examples():
    doc = (SOURCE_DIR / "docs" / "protocol.md").read_text()
    # Every whole message quoted; "T 300 ... ;" and the like leave fields out.
    found = [m.group(1) for m in re.finditer(r"([ITBCKSE] [0-9~][^`;\n]* ;)", doc)]
    return doc, [text for text in found if "..." not in text]


def test_reads_every_example_of_the_protocol_document():
    doc, examples = doc_examples()
    assert len(examples) >= 7, "the document's examples were not found"
    kinds = set()
    for text in examples:
        (record,) = velsork.parse(text.encode())
        kinds.add(record.kind)
    assert {"I", "T", "E"} <= kinds
    example = "T 0 -- -40.000 25.500 90.0 0.000 c -45.000 60.000 3.000 b -35.000 40.000 2.500 ;"
    assert example in doc
    t = velsork.parse_message(example.encode())
    assert (t.time_ms, t.x, t.y, t.dir, t.speed) == (0, -40.0, 25.5, 90.0, 0.0)
    assert (t.control.accel, t.control.turn) == (0, 0)
    assert [(c.x, c.y, c.r) for c in t.craters] == [(-45.0, 60.0, 3.0)]
    assert [(b.x, b.y, b.r) for b in t.boulders] == [(-35.0, 40.0, 2.5)]
    assert not t.home_seen and t.martians == []


def test_reads_a_stream_of_every_kind_of_message():
    stream = (b"I 100.000 100.000 30000 5.000 60.000 20.000 20.0 60.0 ;"
              b"T 1200 aL 1.500 -2.250 -179.9 3.125 h 0.000 0.000 5.000 m 4.000 5.000 90.0 1.000 ;"
              b"B 1210 ;C 1300 ;K 1400 ;S 1500 ;E ~20 61700 ;")
    records = velsork.parse(stream)
    assert [r.kind for r in records] == ["I", "T", "B", "C", "K", "S", "E"]
    i, t, *events, e = records
    assert (i.width, i.height, i.time_limit_ms, i.rear_view, i.front_view) == (100.0, 100.0, 30000, 5.0, 60.0)
    assert (i.max_speed, i.turn, i.hard_turn) == (20.0, 20.0, 60.0)
    assert (t.control.accel, t.control.turn, t.dir, t.speed, t.home_seen) == (1, 2, -179.9, 3.125, True)
    assert [(m.x, m.y, m.dir, m.speed) for m in t.martians] == [(4.0, 5.0, 90.0, 1.0)]
    assert [(ev.letter, ev.time_ms) for ev in events] == [("B", 1210), ("C", 1300), ("K", 1400), ("S", 1500)]
    assert (e.time_ms, e.score) == (-20, 61700)


@pytest.mark.parametrize("text", [
    b"T 0 -- 1.000 2.000 ;",                    # fields missing
    b"T 0 xx 1.000 2.000 3.0 0.000 ;",          # no such control state
    b"B 10;",                                   # no space before the terminator
    b"B  10 ;",                                 # two spaces
    b"Q 10 ;",                                  # no such message
    b"E 10 abc ;",                              # not a number
    b"T 0 -- 1.000 2.000 3.0 0.000 m 1.000 ;",  # martian cut short
    b"B 10 ;S 2",                               # unfinished at the end
])
def test_refuses_malformed_messages(text):
    with pytest.raises(velsork.ProtocolError):
        velsork.parse(text)
    assert issubclass(velsork.ProtocolError, ValueError)


def test_message_reader_cuts_the_stream_wherever_the_chunks_end():
    stream = b"I 10.000 10.000 100 1.000 2.000 3.000 4.0 5.0 ;T 0 -- 0.000 0.000 0.0 0.000 ;B 10 ;E 10 20 ;"
    for cut in range(1, len(stream)):
        reader = velsork.MessageReader()
        got = []
        for chunk in (stream[:cut], stream[cut:]):
            reader.append(chunk)
            while (text := reader.next()) is not None:
                got.append(text)
        assert b"".join(got) == stream and not reader.partial
        assert len(got) == 4


def written(x, decimals):
    """What the server writes for x, read back: Python's own correctly
    rounded fixed notation of the exact binary value."""
    return float(f"{x:.{decimals}f}")


def test_reads_back_what_the_servers_writers_write_on_random_values():
    rng = random.Random(20261224)
    coordinate = lambda: rng.uniform(-1000, 1000)
    angle = lambda: rng.uniform(-180, 180)
    positive = lambda: rng.uniform(0, 50)
    for _ in range(300):
        elapsed = rng.randrange(-10**11, 10**13)
        state = (coordinate(), coordinate(), angle(), positive())
        accel, turn = rng.randrange(-1, 2), rng.randrange(-2, 3)
        boulders = [(coordinate(), coordinate(), positive()) for _ in range(rng.randrange(4))]
        craters = [(coordinate(), coordinate(), positive()) for _ in range(rng.randrange(4))]
        martians = [(coordinate(), coordinate(), angle(), positive()) for _ in range(rng.randrange(4))]
        home = rng.random() < 0.5
        text = fmt.telemetry(elapsed, accel, turn, *state, boulders, craters, home, martians)
        t = velsork.parse_message(text)
        toward_zero_ms = abs(elapsed) // 10**6 * (1 if elapsed >= 0 else -1)
        assert t.time_ms == toward_zero_ms, text
        assert (t.control.accel, t.control.turn) == (accel, turn)
        assert (t.x, t.y, t.dir, t.speed) == (written(state[0], 3), written(state[1], 3), written(state[2], 1),
                                             written(state[3], 3)), text
        assert [(c.x, c.y, c.r) for c in t.boulders] == [tuple(written(v, 3) for v in b) for b in boulders]
        assert [(c.x, c.y, c.r) for c in t.craters] == [tuple(written(v, 3) for v in c) for c in craters]
        assert t.home_seen == home
        assert [(m.x, m.y, m.dir, m.speed) for m in t.martians] == [
            (written(m[0], 3), written(m[1], 3), written(m[2], 1), written(m[3], 3)) for m in martians]

        half, limit = positive() + 1, rng.randrange(-10**5, 10**7) * 10**6
        view = (positive(), positive(), positive(), angle(), angle())
        i = velsork.parse_message(fmt.init(half, limit, *view))
        assert (i.width, i.height, i.time_limit_ms) == (written(2 * half, 3), written(2 * half, 3), limit // 10**6)
        assert (i.rear_view, i.front_view, i.max_speed, i.turn, i.hard_turn) == (
            written(view[0], 3), written(view[1], 3), written(view[2], 3), written(view[3], 1), written(view[4], 1))

        letter = rng.choice("BCKS")
        ev = velsork.parse_message(fmt.event(letter, elapsed))
        assert (ev.letter, ev.time_ms) == (letter, t.time_ms)
        score = rng.randrange(0, 10**14)
        end = velsork.parse_message(fmt.run_end(elapsed, score))
        assert (end.time_ms, end.score) == (t.time_ms, score // 10**6)


def test_every_message_of_a_played_game_parses(event_map):
    game, controller = velsork.Game(event_map), ScriptedController()
    stream, steps = b"", 0
    out = game.step(b"")
    while out:
        stream += out
        steps += 1
        out = game.step(controller.answer(velsork.parse(out)) if out.endswith(b";") and b"T " in out else b"")
    records = velsork.parse(stream)
    kinds = [r.kind for r in records]
    assert kinds[0] == "I" and kinds.count("I") == 1
    assert kinds.count("E") == 4
    assert kinds.count("T") == steps - 1  # the last call returns the end of the game
    assert {"B", "C", "S"} <= set(kinds)
    assert any(r.kind == "T" and r.martians for r in records)
