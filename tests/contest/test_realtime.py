"""A real-time contest of two submissions on the real `server`: each game in
a network namespace of its own, so both play at once on the fixed port when
the cores allow two games, with every game's telemetry lateness kept; and
watched live meanwhile through --live."""

import json
import os
import re
import signal
import socket
import sqlite3
import time
import urllib.request

from conftest import EXAMPLE, quick_map, start, write_contest

from velsork_contest import lateness, runner


def test_two_games_side_by_side_with_their_lateness(tmp_path):
    path = write_contest(tmp_path / "c", {"quick.json": quick_map(2)},
                         {"bot": os.path.join(EXAMPLE, "submissions", "bot"),
                          "starter": os.path.join(EXAMPLE, "submissions", "starter")},
                         mode="realtime", seeds="1", jobs=2)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    run = start("run", str(path), "--live", str(port))
    try:
        watched = watch_live(port)
        wait_for_games(path)
        run.send_signal(signal.SIGTERM)  # it serves the site until stopped
        out, err = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == 130, err
    assert f"velsork-contest: serving http://127.0.0.1:{port}/\n" in out
    # The spectators saw a game in progress through the replay's served mode.
    assert watched["format"] == "velsork-replay 1" and watched["endsEarly"] is True
    conn = sqlite3.connect(path / "contest.sqlite")
    games = conn.execute("SELECT status, failure, attempts, late_p50, late_p99, late_max, late_count, "
                         "played - wall_s, played, recording FROM games ORDER BY id").fetchall()
    assert len(games) == 2, err
    for status, failure, attempts, p50, p99, worst, count, _, _, recording in games:
        # A game later than the limit is played again; one late every time is
        # kept as "late", with its reason.
        assert status in ("ok", "late"), failure
        assert (status == "late") == (worst > lateness.LATE_MS)
        assert 1 <= attempts <= 1 + runner.LATE_REPLAYS
        assert 0 <= p50 <= p99 <= worst and count >= 2 * 10
        text = (path / recording).read_text()
        assert lateness.summary(lateness.lateness_ms(text))["max"] == worst
        assert text.count(" S E ") == 2  # both runs played to their end
    if len(runner.cpu_plan(os.sched_getaffinity(0), 2)) == 2:
        (_, _, _, _, _, _, _, start_a, end_a, _), (_, _, _, _, _, _, _, start_b, end_b, _) = games
        assert start_a < end_b and start_b < end_a, "the two games did not overlap"


def get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
        return r.read().decode()


def watch_live(port, timeout=120):
    """The live replay data of the first game in progress the leaderboard
    links to, fetched through the contest's own port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            index = get(port, "/")
            for link in re.findall(r'href="(/live/[^"]+/)"', index):
                try:
                    page = get(port, link)
                    data = json.loads(get(port, link + "replay.json"))
                except OSError:
                    continue  # the game ended meanwhile
                assert page.lower().startswith("<!doctype html>")
                return data
        except OSError:
            pass
        time.sleep(0.1)
    raise AssertionError("no game in progress was linked from the live site")


def wait_for_games(path, timeout=240):
    """Waits until both games are in the database."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            conn = sqlite3.connect(path / "contest.sqlite")
            if conn.execute("SELECT COUNT(*) FROM games").fetchone()[0] == 2:
                return
        except sqlite3.OperationalError:
            pass
        time.sleep(0.2)
    raise AssertionError("the games did not end")
