"""The page served by `velsork-replay --serve` while the game is still being
recorded: the page at /, the document at /replay.json (with an ETag, "not
modified" while the recording stays as it is), nothing else; the page
polls the document and takes in the runs recorded since, keeping its run
and time. The server listens on SERVE_PORT: CTest runs these tests in a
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
from conftest import FIXTURES, hook, wait_for_hook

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


def test_served_page_reloads_when_the_recording_grows(browser, served_recording):
    recording = replays.RecordingLines(FIXTURES / "events_game.vrec")
    after_run_two = recording.index_of(lambda line: " S E " in line, recording.telemetry_indexes(2)[-1])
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

    browser.get(url)
    wait_for_hook(browser)
    run_buttons = lambda: len(browser.find_elements(By.CSS_SELECTOR, "#run-list button"))
    assert run_buttons() == 2
    assert browser.find_element(By.ID, "ends-early").is_displayed()
    hook(browser, "seek(2, 500)")

    # The recorder writes the rest of the game.
    with open(path, "a", encoding="ascii") as growing:
        growing.write("\n".join(recording.lines[after_run_two + 1:]) + "\n")
    WebDriverWait(browser, 10).until(lambda d: run_buttons() == 4)
    assert not browser.find_element(By.ID, "ends-early").is_displayed()
    at = hook(browser, "currentFrame()")
    assert (at["run"], at["t"]) == (2, 500)
    assert len(browser.find_elements(By.CSS_SELECTOR, ".timeline")) == 4
    status, new_etag, body = get(url + "replay.json", etag)
    assert status == 200 and new_etag != etag
    assert json.loads(body)["endsEarly"] is False
