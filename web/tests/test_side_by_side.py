"""Two recordings of one map side by side in one page (`velsork-replay
--html out.html a.vrec b.vrec`): one map, one shared timeline, each game's
vehicle in its own colour with its label, its own debug layer and its own
inspector; recordings of different maps are refused."""

import json
import subprocess

import pytest
from selenium.webdriver.common.by import By

import replays
from conftest import FIXTURES, hook
from test_replay_page import VEHICLE, ahead, assert_colour, has_colour_near, pixel_at, seek

SECOND_VEHICLE = (0, 90, 255)
SECOND_DEBUG = (255, 153, 0)
MAGENTA = (255, 0, 255)
SHIFT = 6.0


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    """The fixture game and the same game with its vehicle 6 units up (as
    if another controller had played), both with the fixture's debug file."""
    folder = tmp_path_factory.mktemp("pair")
    shifted = replays.RecordingLines(FIXTURES / "events_game.vrec")
    shifted.shift_vehicle(0.0, SHIFT)
    second = shifted.write(folder / "shifted.vrec")
    debug = FIXTURES / "events_game.debug.jsonl"
    page = replays.export(folder / "pair.html", [FIXTURES / "events_game.vrec", second],
                          map_path=FIXTURES / "events_map.json", debug=[debug, debug])
    return page, shifted


def test_two_games_play_side_by_side_on_one_map(open_replay, pair):
    pair, shifted = pair
    document = replays.document_of(pair)
    assert (document["label"], [o["label"] for o in document["others"]]) == ("events_game.vrec", ["shifted.vrec"])
    browser = open_replay(pair)
    assert hook(browser, "games()") == 2

    # One shared timeline: both games at the same run time.
    run = document["runs"][0]
    index = 12
    seek(browser, 1, run["frames"][index]["t"], index)
    first, second = hook(browser, "frameOf(1)"), hook(browser, "frameOf(2)")
    assert (first["index"], second["index"]) == (index, index)
    assert second["frame"]["y"] == pytest.approx(first["frame"]["y"] + SHIFT)
    hook(browser, "setDebugVisible(false, 1)")
    hook(browser, "setDebugVisible(false, 2)")
    seek(browser, 1, run["frames"][index]["t"], index)
    assert_colour(pixel_at(browser, *ahead(first["frame"], 0.2)), VEHICLE, "the first game's vehicle")
    assert_colour(pixel_at(browser, *ahead(second["frame"], 0.2)), SECOND_VEHICLE, "the second game's vehicle")

    # Each its own debug layer: the second game's (orange, its default
    # colour, drawn last) over the first's (magenta), each with its own box.
    record = next(r for r in run["debug"] if r["t"] == run["frames"][index]["t"])
    x1, y1, x2, y2 = record["lines"][0]
    on_line = (x1 + 0.6 * (x2 - x1), y1 + 0.6 * (y2 - y1))
    for first_shown, second_shown, colour in [(True, True, SECOND_DEBUG), (True, False, MAGENTA),
                                              (False, False, None)]:
        hook(browser, "setDebugVisible(arguments[0], 1)", first_shown)
        if hook(browser, "debugVisible(2)") != second_shown:
            browser.find_element(By.ID, "debug-toggle-2").click()
        seek(browser, 1, run["frames"][index]["t"], index)
        for other in (MAGENTA, SECOND_DEBUG):
            assert has_colour_near(browser, *on_line, other, 1) == (other == colour), (first_shown, second_shown, other)

    # Labels and outcomes for both, in the run list, the status and the inspector.
    rows = [b.text.split("\n") for b in browser.find_elements(By.CSS_SELECTOR, "#run-list button")]
    assert rows[0] == ["Run 1", "events_game.vrec: time limit exceeded", "5100",
                       "shifted.vrec: time limit exceeded", "5100"]
    assert len(rows) == 4
    status = browser.find_element(By.ID, "status").text
    assert "events_game.vrec: score —" in status and "shifted.vrec: score —" in status
    telemetry = shifted.lines[shifted.telemetry_indexes(1)[index]].split(" S ", 1)[1]
    assert browser.find_element(By.ID, "messages-2").text.split("\n")[-1] == telemetry
    assert browser.find_element(By.ID, "messages").text.split("\n")[-1] != telemetry
    markers = lambda css: len(browser.find_elements(By.CSS_SELECTOR, css))
    assert markers(".timeline .marker.game-2") == markers(".timeline .marker.game-1") > 0


@pytest.mark.parametrize("change, says", [
    (lambda world: world["craters"][0].update(x=31), "are recordings of different maps"),
    (lambda world: world.update(timeLimit=6000), "are recordings of different maps"),
])
def test_recordings_of_different_maps_are_refused(tmp_path, change, says):
    world = json.loads((FIXTURES / "events_map.json").read_text())
    change(world)
    (tmp_path / "other_map.json").write_text(json.dumps(world))
    (tmp_path / "events_map.json").write_text((FIXTURES / "events_map.json").read_text())
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    first = recording.write(tmp_path / "first.vrec")
    recording.lines[1] = "map other_map.json"
    second = recording.write(tmp_path / "second.vrec")
    out = tmp_path / "pair.html"
    result = subprocess.run([replays.exporter(), "--html", str(out), first.name, second.name],
                            cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == (f"velsork-replay: first.vrec and second.vrec {says} (events_map.json and "
                             "other_map.json): games side by side share one map\n")
    assert not out.exists()


def test_games_that_begin_differently_are_refused(tmp_path):
    # One map named for both, but the second game was played on another
    # (its "I" gives another time limit): not the same game to compare.
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    first = recording.write(tmp_path / "first.vrec")
    init = recording.index_of(lambda line: " S I " in line)
    recording.lines[init] = recording.lines[init].replace(" 5000 ", " 6000 ")
    second = recording.write(tmp_path / "second.vrec")
    result = subprocess.run([replays.exporter(), "--html", str(tmp_path / "pair.html"), str(first), str(second),
                             "--map", str(FIXTURES / "events_map.json")], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert "are not games of one map: they begin with" in result.stderr and "6000" in result.stderr
