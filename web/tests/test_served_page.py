"""The page served by `velsork-replay --serve` while the game is still being
recorded: the page at /, the document at /replay.json (with an ETag, "not
modified" while the recording stays as it is), nothing else; the page
polls the document and takes in the runs recorded since: a game in
progress, followed live until the viewer moves, whose place is then kept. The server listens on SERVE_PORT: CTest runs these tests in a
network namespace of their own, or holds a lock on that port."""

import json
import os
import subprocess
import urllib.error
import urllib.request

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

import replays
from conftest import FIXTURES, drawn, hook, wait_for_hook

SERVE_PORT = int(os.environ.get("VELSORK_SERVE_PORT", "17702"))


def get(url, etag=None):
    """(status, ETag, body) of a GET."""
    request = urllib.request.Request(url, headers={"If-None-Match": etag} if etag else {})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers.get("ETag"), answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers.get("ETag"), error.read()


@pytest.fixture
def served_recording(tmp_path):
    """serve(lines) writes those recording lines and starts the served mode
    on them; returns the recording's path and the page's URL."""
    processes = []

    def serve(lines):
        path = tmp_path / "growing.vrec"
        path.write_text("\n".join(lines) + "\n", encoding="ascii")
        process = subprocess.Popen(
            [replays.exporter(), "--serve", str(SERVE_PORT), str(path), "--map", str(FIXTURES / "events_map.json"),
             "--debug", str(FIXTURES / "events_game.debug.jsonl")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        processes.append(process)
        announced = process.stdout.readline()
        assert announced == f"replay: serving http://127.0.0.1:{SERVE_PORT}/\n", process.stderr.read()
        return path, f"http://127.0.0.1:{SERVE_PORT}/"

    yield serve
    for process in processes:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def test_a_game_in_progress_is_followed_live_and_the_viewers_place_kept(browser, served_recording):
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    after_run_two = recording.index_of(lambda line: " S E " in line, recording.telemetry_indexes(2)[-1])
    run_three = recording.telemetry_indexes(3)
    path, url = served_recording(recording.lines[:after_run_two + 1])

    status, etag, body = get(url + "replay.json")
    assert status == 200 and etag
    partial = json.loads(body)
    assert (len(partial["runs"]), partial["endsEarly"]) == (2, True)
    assert get(url + "replay.json", etag)[0] == 304
    status, page_etag, page = get(url)
    assert status == 200 and replays.DATA_ELEMENT.search(page.decode("utf-8"))
    for other in ("index.html", "replay.json/..", "events_map.json", "growing.vrec"):
        assert get(url + other)[0] == 404, other

    def grow(end):
        with open(path, "a", encoding="ascii") as growing:
            growing.write("\n".join(recording.lines[grow.written:end]) + "\n")
        grow.written = end
    grow.written = after_run_two + 1

    browser.get(url)
    wait_for_hook(browser)
    shown = lambda element_id: browser.find_element(By.ID, element_id)
    run_list = lambda: [li.text.split("\n") for li in browser.find_elements(By.CSS_SELECTOR, "#run-list li")]
    # In progress, not cut short: the map's four runs, two of them played.
    assert shown("in-progress").is_displayed() and not shown("ends-early").is_displayed()
    assert [row[:2] for row in run_list()] == [
        ["Run 1", "time limit exceeded"], ["Run 2", "crashed into crater"],
        ["Run 3", "not yet played"], ["Run 4", "not yet played"]]
    assert "over 2 of 4 runs" in shown("total").text
    assert shown("status").text.startswith("Run 2 of 4")
    # Live from the start: at the newest telemetry, and on to the next one.
    live = shown("live")
    assert live.is_displayed() and live.get_attribute("aria-pressed") == "true"
    assert (hook(browser, "currentFrame()")["run"], hook(browser, "currentFrame()")["t"]) == \
        (2, partial["runs"][1]["endMs"])
    grow(run_three[12] + 1)
    newest = int(recording.lines[run_three[12]].split(" ")[3])
    WebDriverWait(browser, 10).until(lambda d: hook(d, "currentFrame()")["t"] == newest)
    assert hook(browser, "currentFrame()")["run"] == 3
    assert run_list()[2][:2] == ["Run 3", "in progress"]

    # Play at the live edge waits there for more; it never goes back to run 1.
    shown("play").click()
    drawn(browser)
    assert hook(browser, "playing()") and not hook(browser, "live()")
    at = hook(browser, "currentFrame()")
    assert (at["run"], at["t"]) == (3, newest)
    hook(browser, "pause()")

    # The viewer scrubs back: live lets go and the place stays while the
    # game goes on to its end.
    live.click()
    drawn(browser)
    assert hook(browser, "live()")
    hook(browser, "seek(2, 500)")
    drawn(browser)
    assert not hook(browser, "live()") and live.get_attribute("aria-pressed") == "false"
    grow(len(recording.lines))
    WebDriverWait(browser, 10).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#run-list button")) == 4)
    assert not shown("in-progress").is_displayed() and not shown("ends-early").is_displayed()
    assert not live.is_displayed()
    at = hook(browser, "currentFrame()")
    assert (at["run"], at["t"]) == (2, 500)
    assert len(browser.find_elements(By.CSS_SELECTOR, ".timeline")) == 4
    status, new_etag, body = get(url + "replay.json", etag)
    assert status == 200 and new_etag != etag
    assert json.loads(body)["endsEarly"] is False
