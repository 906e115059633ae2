"""The replay page in a real browser, on a recorded game with a bounce, the
time limit, a crater, a martian and home, and the controller's debug file."""

import copy
import json
import math
import pathlib
import re

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

import replays
from conftest import FIXTURES, drawn, hook, wait_for_hook

VEHICLE = (64, 128, 0)
BOULDER = (102, 102, 102)
CRATER = (128, 64, 0)
HOME = (0, 255, 0)
MARTIAN = (255, 0, 0)
VIEW = (255, 255, 255)
TERRAIN = (191, 191, 191)
MAGENTA = (255, 0, 255)


def half_alpha(colour, under):
    return tuple((c + u) / 2 for c, u in zip(colour, under))


def pixel_at(browser, x, y):
    """The canvas pixel under world point (x, y), as (r, g, b)."""
    sx, sy = hook(browser, "worldToScreen(arguments[0], arguments[1])", x, y)
    return tuple(hook(browser, "pixel(arguments[0], arguments[1])", sx, sy)[:3])


def assert_colour(actual, expected, what, tolerance=2):
    assert all(abs(a - e) <= tolerance for a, e in zip(actual, expected)), \
        f"{what}: pixel {actual}, expected {expected}"


def seek(browser, run, t, frame=None):
    if frame is None:
        hook(browser, "seek(arguments[0], arguments[1])", run, t)
    else:
        hook(browser, "seek(arguments[0], arguments[1], arguments[2])", run, t, frame)
    drawn(browser)


def current(browser):
    return hook(browser, "currentFrame()")


def first_frame_seeing(document, run, kind):
    objects = document["world"]["objects"]
    for i, frame in enumerate(document["runs"][run - 1]["frames"]):
        if any(objects[o]["kind"] == kind for o in frame["seen"]):
            return i, frame
    raise AssertionError(f"no frame of run {run} sees a {kind}")


def ahead(frame, distance):
    rad = math.radians(frame["dir"])
    return frame["x"] + distance * math.cos(rad), frame["y"] + distance * math.sin(rad)


def press(browser, *keys):
    for key in keys:
        ActionChains(browser).send_keys(key).perform()
    drawn(browser)


def test_canvas_shows_the_telemetry_in_the_window_colours(open_replay, events_document):
    browser = open_replay()
    hook(browser, "setDebugVisible(false)")   # its line runs over the boulder
    objects = events_document["world"]["objects"]
    index, frame = first_frame_seeing(events_document, 1, "b")
    seek(browser, 1, frame["t"], index)
    seen_boulder = objects[next(o for o in frame["seen"] if objects[o]["kind"] == "b")]
    unseen = {o["kind"]: o for i, o in enumerate(objects) if i not in frame["seen"]}
    # Whole terrain in view: objects, the view ellipse (frontView ahead,
    # rearView behind) and the terrain around it.
    rear = events_document["world"]["vehicle"]["rearView"]
    front = events_document["world"]["vehicle"]["frontView"]
    cases = [
        ("seen boulder", (seen_boulder["x"], seen_boulder["y"]), BOULDER),
        ("unseen crater", (unseen["c"]["x"], unseen["c"]["y"]), half_alpha(CRATER, TERRAIN)),
        ("unseen home", (0.0, 0.0), half_alpha(HOME, TERRAIN)),
        ("view behind the vehicle", ahead(frame, -0.6 * rear), VIEW),
        ("view far ahead", ahead(frame, 0.95 * front), VIEW),
        ("terrain past the rear of the view", ahead(frame, -1.3 * rear), TERRAIN),
        ("terrain past the front of the view", ahead(frame, 1.1 * front), TERRAIN),
    ]
    for what, (x, y), colour in cases:
        assert_colour(pixel_at(browser, x, y), colour, what)

    # Close up, the vehicle's triangle covers its position.
    hook(browser, "setZoom(40, arguments[0], arguments[1])", frame["x"], frame["y"])
    drawn(browser)
    assert_colour(pixel_at(browser, *ahead(frame, 0.2)), VEHICLE, "vehicle")
    assert_colour(pixel_at(browser, *ahead(frame, 0.8)), VIEW, "view just past the vehicle's nose")


def test_martians_are_drawn_where_the_telemetry_puts_them(open_replay, events_document):
    browser = open_replay()
    run = events_document["runs"][2]
    index, frame = next((i, f) for i, f in enumerate(run["frames"]) if f["martians"] and f["t"] > 0)
    hook(browser, "setDebugVisible(false)")
    seek(browser, 3, frame["t"], index)
    mx, my, mdir, _ = frame["martians"][0]
    hook(browser, "setZoom(40, arguments[0], arguments[1])", mx, my)
    drawn(browser)
    rad = math.radians(mdir)
    assert_colour(pixel_at(browser, mx + 0.1 * math.cos(rad), my + 0.1 * math.sin(rad)), MARTIAN, "martian")


def test_each_event_marker_jumps_to_its_event(open_replay, events_document):
    browser = open_replay()
    markers = browser.find_elements(By.CSS_SELECTOR, ".timeline .marker")
    expected = []
    for run in events_document["runs"]:
        previous = ""
        for event in run["events"]:
            if event["letter"] != "E" or previous not in "CKS" or previous == "":
                expected.append((run["run"], event))
            previous = event["letter"]
    # One bounce and the time limit, a crater, a martian, home.
    assert [e["letter"] for _, e in expected] == ["B", "E", "C", "K", "S"]
    assert len(markers) == len(expected)
    seek(browser, 4, 0)
    for marker, (run, event) in zip(markers, expected):
        marker.click()
        drawn(browser)
        at = current(browser)
        assert (at["run"], at["t"], at["index"]) == (run, event["t"], event["frame"]), marker.get_attribute("title")


def test_clicking_a_track_seeks_into_that_run(open_replay, events_document):
    browser = open_replay()
    track = browser.find_elements(By.CSS_SELECTOR, ".timeline .track")[1]
    # Left of the track's middle (a marker sits at its right end).
    ActionChains(browser).move_to_element_with_offset(track, -track.size["width"] // 4, 0).click().perform()
    drawn(browser)
    at = current(browser)
    end = events_document["runs"][1]["endMs"]
    assert at["run"] == 2
    assert abs(at["t"] - end / 4) < end / 40


def test_stepping_goes_one_telemetry_at_a_time(open_replay, events_document):
    browser = open_replay()
    run = events_document["runs"][0]
    bounce = next(e for e in run["events"] if e["letter"] == "B")
    # From three frames before the bounce to three after it: the bounce's
    # extra telemetry is a step of its own, at the same time.
    start = bounce["frame"] - 2
    seek(browser, 1, run["frames"][start]["t"], start)
    visited = [(current(browser)["index"], current(browser)["t"])]
    for i in range(5):
        if i % 2:
            press(browser, Keys.ARROW_RIGHT)
        else:
            browser.find_element(By.ID, "step-forward").click()
            drawn(browser)
        visited.append((current(browser)["index"], current(browser)["t"]))
    assert visited == [(i, run["frames"][i]["t"]) for i in range(start, start + 6)]
    frame, following = run["frames"][start + 5], run["frames"][start + 6]
    assert browser.find_element(By.ID, "commands").text == (following["commands"] or "(none)")
    assert browser.find_element(By.ID, "messages").text == "\n".join(frame["messages"])
    for i in range(5):
        if i % 2:
            browser.find_element(By.ID, "step-back").click()
            drawn(browser)
        else:
            press(browser, Keys.ARROW_LEFT)
    assert (current(browser)["index"], current(browser)["t"]) == visited[0]


def test_stepping_crosses_run_ends(open_replay, events_document):
    browser = open_replay()
    runs = events_document["runs"]
    last = len(runs[1]["frames"]) - 1
    seek(browser, 2, runs[1]["frames"][last]["t"], last)
    press(browser, Keys.ARROW_RIGHT)   # the crater and the end, after the last telemetry
    at = current(browser)
    assert (at["run"], at["index"], at["t"]) == (2, last, runs[1]["endMs"])
    messages = browser.find_element(By.ID, "messages").text.split("\n")
    assert messages[-2:] == [f"C {runs[1]['endMs']} ;", f"E {runs[1]['endMs']} {runs[1]['score']} ;"]
    status = browser.find_element(By.ID, "status").text
    assert "crashed into crater; score = 9180" in status
    press(browser, Keys.ARROW_RIGHT)
    assert (current(browser)["run"], current(browser)["index"], current(browser)["t"]) == (3, 0, 0)
    press(browser, Keys.ARROW_LEFT)
    assert (current(browser)["run"], current(browser)["t"]) == (2, runs[1]["endMs"])


def test_keys_choose_runs_and_speeds(open_replay, events_document):
    browser = open_replay()
    cases = [
        ("3", "run", 3), ("]", "run", 4), ("]", "run", 4), ("[", "run", 3), ("1", "run", 1),
        ("+", "speed", 2), ("+", "speed", 4), ("-", "speed", 2),
        ("-" * 6, "speed", 1 / 8), ("+" * 12, "speed", 64),
    ]
    for keys, what, expected in cases:
        press(browser, *keys)
        value = current(browser)["run"] if what == "run" else hook(browser, "speed()")
        assert value == expected, f"after {keys!r}"
    browser.find_elements(By.CSS_SELECTOR, "#run-list button")[1].click()
    drawn(browser)
    assert current(browser)["run"] == 2
    assert browser.find_elements(By.CSS_SELECTOR, "#run-list button")[1].get_attribute("aria-current") == "true"


def test_run_list_shows_outcomes_and_scores(open_replay, events_document):
    browser = open_replay()
    rows = [b.text.split("\n") for b in browser.find_elements(By.CSS_SELECTOR, "#run-list button")]
    assert rows == [
        ["Run 1", "time limit exceeded", "5100"],
        ["Run 2", "crashed into crater", "9180"],
        ["Run 3", "killed by Martian", "9250"],
        ["Run 4", "reached home", "2230"],
    ]
    assert browser.find_element(By.ID, "total").text.startswith("Total score: 25760 over 4 of 4 runs")


def debug_line_point(document, run_number):
    run = document["runs"][run_number - 1]
    record = next(r for r in run["debug"] if r["t"] > 500 and len(r["lines"][0]) == 4)
    x1, y1, x2, y2 = record["lines"][0]
    # Past the vehicle and before the circle at the line's end.
    return record, (x1 + 0.6 * (x2 - x1), y1 + 0.6 * (y2 - y1))


def has_colour_near(browser, x, y, colour, radius):
    sx, sy = hook(browser, "worldToScreen(arguments[0], arguments[1])", x, y)
    for dx in range(-radius, radius + 1):
        for dy in range(-radius, radius + 1):
            pixel = hook(browser, "pixel(arguments[0], arguments[1])", sx + dx, sy + dy)[:3]
            if all(abs(p - c) <= 8 for p, c in zip(pixel, colour)):
                return True
    return False


def test_debug_layer_draws_the_record_in_force_and_toggles(open_replay, events_document):
    browser = open_replay()
    record, (x, y) = debug_line_point(events_document, 1)
    seek(browser, 1, record["t"] + 50)   # between two records: the earlier one holds
    assert has_colour_near(browser, x, y, MAGENTA, 1)
    assert browser.find_element(By.ID, "debug-text").text == record["text"]
    press(browser, "d")
    assert hook(browser, "debugVisible()") is False
    assert not has_colour_near(browser, x, y, MAGENTA, 2)
    browser.find_element(By.ID, "debug-toggle").click()
    drawn(browser)
    assert has_colour_near(browser, x, y, MAGENTA, 1)


EVIL = [
    "</script><script>window.pwned=1</script>",
    "<img src=x onerror=\"window.pwned=1\">",
    "</SCRIPT ><svg onload=window.pwned=1>",
    "<!-- &amp; &lt;b&gt; \u2028\u2029 -->",
]


@pytest.mark.parametrize("text", EVIL)
def test_recorded_text_is_shown_literally_and_never_runs(open_replay, tmp_path, text):
    # The text as the map path the recording names, as bytes the controller
    # sent and as the controller's debug text, through the real exporter.
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    recording.set_map_path(text)
    second_frame = recording.telemetry_indexes(1)[1]
    recording.insert_commands(second_frame - 1, text)
    debug = [json.loads(line) for line in (FIXTURES / "events_game.debug.jsonl").read_text().splitlines()]
    debug[1]["text"] = text
    (tmp_path / "debug.jsonl").write_text("".join(json.dumps(r) + "\n" for r in debug))
    replay = replays.export(tmp_path / "evil.html", recording.write(tmp_path / "evil.vrec"),
                            map_path=FIXTURES / "events_map.json", debug=tmp_path / "debug.jsonl")
    browser = open_replay(replay)
    seek(browser, 1, 0, 0)   # the commands answer the first telemetry
    assert browser.execute_script("return window.pwned === undefined")
    assert browser.execute_script("return document.querySelectorAll('img, svg').length") == 0
    shown = lambda element_id: browser.execute_script(
        "return document.getElementById(arguments[0]).textContent", element_id)
    assert shown("map-path") == text
    assert shown("commands") == "a;" + text
    seek(browser, 1, 100, 1)
    assert shown("debug-text") == text
    assert hook(browser, "document().mapPath") == text


def test_a_recording_that_ends_early_says_so(open_replay, events_document, tmp_path):
    # What a recorder killed in the middle of run 4 leaves: no end record
    # and a last record cut off in the middle.
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    ninth = recording.telemetry_indexes(4)[8]
    recording.lines = recording.lines[:ninth + 1]
    replay = replays.export(tmp_path / "cut.html", recording.write(tmp_path / "cut.vrec", cut_last_line=True),
                            map_path=FIXTURES / "events_map.json")
    document = replays.document_of(replay)
    last = document["runs"][3]
    assert document["endsEarly"] and len(last["frames"]) == 8 and last["outcome"] is None
    browser = open_replay(replay)
    notice = browser.find_element(By.ID, "ends-early")
    assert notice.is_displayed() and "ends early" in notice.text
    assert browser.find_elements(By.CSS_SELECTOR, "#run-list button")[3].text.split("\n") == \
        ["Run 4", "recording ends", "—"]
    seek(browser, 4, 1e9)
    assert current(browser)["t"] == last["frames"][-1]["t"] == last["endMs"]
    assert "score —" in browser.find_element(By.ID, "status").text

    complete = open_replay()
    assert not complete.find_element(By.ID, "ends-early").is_displayed()


@pytest.mark.parametrize("numbers", [("nan", "nan", "0.0"), ("inf", "-inf", "90.0"), ("1.000", "2.000", "nan")])
def test_a_frame_without_a_place_is_left_undrawn_and_says_why(open_replay, tmp_path, numbers):
    # What a map with huge speeds makes the server send: telemetry whose
    # numbers are not finite. Its frame holds null there, and the page
    # still loads and plays.
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    third = recording.telemetry_indexes(1)[2]
    fields = recording.lines[third].split(" ")
    fields[5:8] = numbers
    recording.lines[third] = " ".join(fields)
    replay = replays.export(tmp_path / "nan.html", recording.write(tmp_path / "nan.vrec"),
                            map_path=FIXTURES / "events_map.json")
    frame = replays.document_of(replay)["runs"][0]["frames"][2]
    assert [frame[k] for k in ("x", "y", "dir")] == [None if n in ("nan", "inf", "-inf") else float(n)
                                                     for n in numbers]
    browser = open_replay(replay)
    assert not browser.find_element(By.ID, "load-error").is_displayed()
    notice = browser.find_element(By.ID, "unplaced")
    seek(browser, 1, frame["t"], 2)
    assert notice.is_displayed() and "not finite" in notice.text
    seek(browser, 1, replays.document_of(replay)["runs"][0]["frames"][3]["t"], 3)
    assert not notice.is_displayed()


def test_playback_follows_game_time_not_the_recorded_wall_time(open_replay, tmp_path):
    # As if recorded 20 times faster than real time.
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    recording.scale_times(20)
    browser = open_replay(replays.export(tmp_path / "fast.html", recording.write(tmp_path / "fast.vrec"),
                                         map_path=FIXTURES / "events_map.json"))
    hook(browser, "setSpeed(1)")
    elapsed_ms, t = browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const replay = window.velsorkReplay;
        replay.seek(2, 0);
        const started = performance.now();
        replay.play();
        setTimeout(() => { const t = replay.currentFrame().t; replay.pause();
                           done([performance.now() - started, t]); }, 600);
    """)
    assert 0 < t <= elapsed_ms + 50
    assert current(browser)["run"] == 2


def test_playback_runs_on_into_the_next_run_and_stops_at_the_end(open_replay, events_document):
    browser = open_replay()
    hook(browser, "setSpeed(64)")
    seek(browser, 3, events_document["runs"][2]["endMs"] - 100)
    hook(browser, "play()")
    browser.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const poll = () => window.velsorkReplay.playing() ? setTimeout(poll, 20) : done();
        poll();
    """)
    at = current(browser)
    assert (at["run"], at["t"]) == (4, events_document["runs"][3]["endMs"])
    assert "reached home; score = 2230" in browser.find_element(By.ID, "status").text


def test_wheel_zooms_about_the_pointer_and_drag_pans(open_replay, events_document):
    browser = open_replay()
    canvas = browser.find_element(By.ID, "scene")
    scale = lambda: hook(browser, "worldToScreen(1, 0)")[0] - hook(browser, "worldToScreen(0, 0)")[0]
    fitted_scale = scale()
    fixed_world = hook(browser, "screenToWorld(200, 150)")
    browser.execute_script("""
        const canvas = arguments[0];
        const box = canvas.getBoundingClientRect();
        canvas.dispatchEvent(new WheelEvent('wheel', {deltaY: -400, clientX: box.left + 200,
            clientY: box.top + 150, bubbles: true, cancelable: true}));
    """, canvas)
    drawn(browser)
    assert scale() > 1.5 * fitted_scale
    assert hook(browser, "screenToWorld(200, 150)") == pytest.approx(fixed_world, abs=1e-6)
    origin = hook(browser, "worldToScreen(0, 0)")
    ActionChains(browser).move_to_element(canvas).click_and_hold().move_by_offset(60, -40).release().perform()
    drawn(browser)
    moved = hook(browser, "worldToScreen(0, 0)")
    assert moved == pytest.approx([origin[0] + 60, origin[1] - 40], abs=1)
    # The fixed layer follows the camera: home is still under its centre.
    assert_colour(pixel_at(browser, 0.0, 0.0), half_alpha(HOME, TERRAIN), "home after zoom and pan")
    press(browser, "0")
    fitted = hook(browser, "worldToScreen(0, 0)")
    width, height = browser.execute_script("return [arguments[0].width, arguments[0].height]", canvas)
    assert fitted == pytest.approx([width / 2, height / 2], abs=0.5)


@pytest.fixture(scope="module")
def empty_terrain(tmp_path_factory):
    """The fixture map with a larger terrain and no craters or boulders, and
    the fixture game's recording with no objects or martians in its
    telemetry: the view alone on the terrain, away from home."""
    folder = tmp_path_factory.mktemp("empty")
    world = json.loads((FIXTURES / "events_map.json").read_text())
    world.update({"size": 400, "craters": [], "boulders": []})
    (folder / "empty_map.json").write_text(json.dumps(world))
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    recording.lines = [re.sub(r"^(\d+ S T(?: \S+){6}) [^;]*;$", r"\1 ;", line) for line in recording.lines]
    return folder, recording


@pytest.mark.parametrize("heading", [0.0, 90.0, 135.0, -60.0, 180.0])
def test_view_and_vehicle_turn_with_the_heading(open_replay, empty_terrain, heading):
    folder, recording = empty_terrain
    recording = copy.deepcopy(recording)
    sixth = recording.telemetry_indexes(1)[5]
    micros = recording.lines[sixth].split(" ", 1)[0]
    recording.lines[sixth] = f"{micros} S T 500 a- 100.000 100.000 {heading:.1f} 1.792 ;"
    name = f"heading{heading:+.0f}"
    replay = replays.export(folder / f"{name}.html", recording.write(folder / f"{name}.vrec"),
                            map_path=folder / "empty_map.json")
    document = replays.document_of(replay)
    frame = document["runs"][0]["frames"][5]
    assert (frame["x"], frame["y"], frame["dir"], frame["seen"]) == (100.0, 100.0, heading, [])
    browser = open_replay(replay)
    seek(browser, 1, frame["t"], 5)
    front = document["world"]["vehicle"]["frontView"]
    rear = document["world"]["vehicle"]["rearView"]
    offset, major = (front - rear) / 2, (front + rear) / 2
    minor = math.sqrt(major * major - offset * offset)
    rad = math.radians(heading)
    centre = ahead(frame, offset)
    side = lambda d: (centre[0] - d * math.sin(rad), centre[1] + d * math.cos(rad))
    cases = [
        ("ahead, inside", ahead(frame, 0.9 * front), VIEW),
        ("ahead, outside", ahead(frame, 1.1 * front), TERRAIN),
        ("behind, inside", ahead(frame, -0.8 * rear), VIEW),
        ("behind, outside", ahead(frame, -1.25 * rear), TERRAIN),
        ("left, inside", side(0.85 * minor), VIEW),
        ("left, outside", side(1.15 * minor), TERRAIN),
        ("right, inside", side(-0.85 * minor), VIEW),
        ("right, outside", side(-1.15 * minor), TERRAIN),
    ]
    for what, (x, y), colour in cases:
        assert_colour(pixel_at(browser, x, y), colour, f"{what} at heading {heading}")
    hook(browser, "setZoom(40, arguments[0], arguments[1])", frame["x"], frame["y"])
    drawn(browser)
    # The nose is 0.5 ahead, the rear edge 0.15 behind the position.
    assert_colour(pixel_at(browser, *ahead(frame, 0.35)), VEHICLE, f"vehicle's nose at heading {heading}")
    assert_colour(pixel_at(browser, *ahead(frame, -0.35)), VIEW, f"behind the vehicle at heading {heading}")


# ---------------------------------------------------------------- debugging a game

def stopped_game(tmp_path, commands, cut=None, frames=6):
    """The fixture game as a server leaves it that stops in run 1 after
    `frames` telemetry messages and the controller's `commands` (and, with
    `cut`, the start of a message it never finished): the recorder saw the
    connection end, so the recording is complete."""
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    last = recording.telemetry_indexes(1)[frames - 1]
    recording.lines = recording.lines[:last + 1]
    recording.insert_commands(last, commands)
    micros = int(recording.lines[-1].split(" ", 1)[0])
    if cut is not None:
        recording.lines.append(f"{micros + 500} cut {replays.escape_bytes(cut)}")
    recording.lines.append(f"{micros + 900} end")
    return replays.export(tmp_path / "stopped.html", recording.write(tmp_path / "stopped.vrec"),
                          map_path=FIXTURES / "events_map.json")


@pytest.mark.parametrize("commands, cut, why", [
    ("al;A;", None, 'the server refused the controller\'s command (illegal command "A")'),
    ("alrrb", None, "the server refused the controller's command (bogus command exceeds max length)"),
    ("al;", None, "the server closed the connection"),
    ("al;", "T 600 a- -29.3", 'the server closed the connection. The server\'s last message, cut short: "T 600 a- -29.3"'),
])
def test_a_stopped_game_says_how_it_ended(open_replay, tmp_path, commands, cut, why):
    replay = stopped_game(tmp_path, commands, cut)
    last = replays.document_of(replay)["runs"][0]["frames"][-1]
    browser = open_replay(replay)
    notice = browser.find_element(By.CSS_SELECTOR, "#endings .ending")
    assert notice.is_displayed()
    assert notice.text.startswith(f"The game ended in run 1 at {last['t'] / 1000:.1f} s, before the run's end: {why}. "
                                  f"The controller's last commands: {json.dumps(commands)}.")
    rows = [li.text.split("\n") for li in browser.find_elements(By.CSS_SELECTOR, "#run-list li")]
    assert rows == [["Run 1", "stopped by the server", "—"]] + [[f"Run {n}", "not played", "—"] for n in (2, 3, 4)]
    assert browser.find_element(By.ID, "total").text.startswith("Total score: 0 over 0 of 4 runs")
    hook(browser, "seek(1, 0)")
    notice.find_element(By.CSS_SELECTOR, "button").click()
    drawn(browser)
    assert (current(browser)["run"], current(browser)["t"]) == (1, last["t"])
    assert browser.find_element(By.ID, "commands").text == commands


def test_the_inspector_shows_the_answer_to_the_telemetry_shown(open_replay, events_document):
    browser = open_replay()
    run = events_document["runs"][0]
    bounce = next(e for e in run["events"] if e["letter"] == "B")["frame"] + 1  # the bounce's own telemetry
    records = {r["t"]: r["text"] for r in run["debug"]}
    # (frame, what the controller sent after it): the first telemetry is
    # answered by "a;", the bounce's by "b;b;", the one before it by nothing.
    for index, answer in [(0, "a;"), (bounce - 1, "(none)"), (bounce, "b;b;"), (len(run["frames"]) - 1, "(none)")]:
        frame = run["frames"][index]
        seek(browser, 1, frame["t"], index)
        assert browser.find_element(By.ID, "commands").text == answer, index
        assert answer == (run["frames"][index + 1]["commands"] if index + 1 < len(run["frames"])
                          else run["endCommands"]) or "(none)"
        assert browser.find_element(By.ID, "debug-text").text == records[frame["t"]], index

    # The telemetry read, beside it: here the bounce's, with the boulder it hit.
    frame = run["frames"][bounce]
    seek(browser, 1, frame["t"], bounce)
    rows = [(tr.find_element(By.TAG_NAME, "th").text, tr.find_element(By.TAG_NAME, "td").text)
            for tr in browser.find_elements(By.CSS_SELECTOR, "#state tr")]
    objects = events_document["world"]["objects"]
    home = objects[0]
    seen = [objects[i] for i in frame["seen"]]
    names = {"h": "home", "c": "crater", "b": "boulder"}
    assert rows == [
        ("time", f"{frame['t']} ms"),
        ("position", f"{frame['x']:.3f}, {frame['y']:.3f}"),
        ("heading", f"{frame['dir']:.1f}°"),
        ("speed", f"{frame['speed']:.3f}"),
        ("control", f"{frame['control']} (accelerating, straight)"),
        ("to home", f"{math.hypot(frame['x'] - home['x'], frame['y'] - home['y']):.3f}"),
        ("in view", f"{len(seen)} object{'' if len(seen) == 1 else 's'}, 0 martians"),
    ] + [(names[o["kind"]], f"at {o['x']:.3f}, {o['y']:.3f}, r {o['r']:.3f}") for o in seen]
    assert frame["control"] == "a-" and any(o["kind"] == "b" for o in seen)


def test_a_link_opens_at_its_moment_and_copy_link_gives_it(open_replay, events_replay, events_document):
    browser = open_replay(None)
    page = pathlib.Path(events_replay).resolve().as_uri()
    for hash_, (run, t) in [("#run=2&t=1.25", (2, 1250)), ("#t=0.3&run=3", (3, 300)), ("#run=4&t=999", (4, 2230))]:
        browser.get("about:blank")
        browser.get(page + hash_)
        wait_for_hook(browser)
        at = current(browser)
        assert (at["run"], at["t"]) == (run, t), hash_
        assert at["index"] == max(i for i, f in enumerate(events_document["runs"][run - 1]["frames"]) if f["t"] <= t)
    # The location follows the cursor; a new hash moves it.
    seek(browser, 3, 400)
    assert browser.execute_script("return location.hash") == "#run=3&t=0.4"
    browser.find_element(By.ID, "copy-link").click()
    assert browser.find_element(By.ID, "moment-link").get_attribute("value") == page + "#run=3&t=0.4"
    browser.execute_script("location.hash = '#run=1&t=2.5'")
    WebDriverWait(browser, 5).until(lambda d: current(d)["t"] == 2500)
    assert current(browser)["run"] == 1


def test_the_follow_camera_keeps_the_vehicle_in_the_middle(open_replay, events_document):
    browser = open_replay()
    canvas = browser.find_element(By.ID, "scene")
    width, height = browser.execute_script("return [arguments[0].width, arguments[0].height]", canvas)
    hook(browser, "setZoom(arguments[0], 0, 0)", 4 * hook(browser, "camera().scale"))
    scale = hook(browser, "camera().scale")
    press(browser, "f")
    assert hook(browser, "following()")
    hook(browser, "setDebugVisible(false)")
    run = events_document["runs"][1]
    for index in (0, len(run["frames"]) // 2, len(run["frames"]) - 1):
        frame = run["frames"][index]
        seek(browser, 2, frame["t"], index)
        assert hook(browser, "worldToScreen(arguments[0], arguments[1])", frame["x"], frame["y"]) == \
            pytest.approx([width / 2, height / 2], abs=0.5)
        assert hook(browser, "camera().scale") == scale
        assert_colour(pixel_at(browser, *ahead(frame, 0.2)), VEHICLE, f"vehicle at frame {index}")
    # Dragging the map lets go of the vehicle.
    ActionChains(browser).move_to_element(canvas).click_and_hold().move_by_offset(50, 0).release().perform()
    drawn(browser)
    assert not hook(browser, "following()")
    assert not browser.find_element(By.ID, "follow-toggle").is_selected()


def test_the_charts_cursor_and_event_markers_follow_the_run(open_replay, events_document):
    browser = open_replay()
    run = events_document["runs"][0]
    bounce = next(e for e in run["events"] if e["letter"] == "B")
    panels = hook(browser, "chartPanels()")
    assert [p["name"] for p in panels] == ["speed", "distance to home"]
    def share(t, colour):
        """Per panel, the share of the column at time t in `colour`."""
        x = hook(browser, "chartX(arguments[0])", t)
        column = browser.execute_script("""
            const [x, panels] = arguments;
            return panels.map((p) => {
              const rows = [];
              for (let y = Math.ceil(p.top) + 1; y < p.bottom - 1; y += 2) rows.push(window.velsorkReplay.chartPixel(x, y));
              return rows;
            });""", x, panels)
        return [sum(all(abs(a - b) <= 8 for a, b in zip(p[:3], colour)) for p in rows) / len(rows) for rows in column]
    cursor = (0, 204, 255)
    for t, before in [(600, 3000), (3000, 600)]:
        seek(browser, 1, t)
        assert min(share(t, cursor)) > 0.8, f"cursor at {t} ms"
        assert max(share(before, cursor)) == 0, f"no cursor left at {before} ms"
    assert min(share(bounce["t"], (154, 160, 166))) > 0.8, "the bounce's marker"
    # Each run has its own time axis, from 0 to its end.
    end = events_document["runs"][3]["endMs"]
    assert hook(browser, "chartX(arguments[0])", end) < hook(browser, "chartX(1e9)")
    seek(browser, 4, 0)
    assert hook(browser, "chartX(arguments[0])", end) == pytest.approx(hook(browser, "chartX(1e9)"))
