"""A real-time contest of two submissions on the real `server`: each game in
a network namespace of its own, so both play at once on the fixed port when
the cores allow two games, with every game's telemetry lateness kept."""

import os
import sqlite3

from conftest import EXAMPLE, contest, quick_map, write_contest

from velsork_contest import lateness, runner


def test_two_games_side_by_side_with_their_lateness(tmp_path):
    path = write_contest(tmp_path / "c", {"quick.json": quick_map(2)},
                         {"bot": os.path.join(EXAMPLE, "submissions", "bot"),
                          "starter": os.path.join(EXAMPLE, "submissions", "starter")},
                         mode="realtime", seeds="1", jobs=2)
    r = contest("run", str(path), timeout=300)
    conn = sqlite3.connect(path / "contest.sqlite")
    games = conn.execute("SELECT status, failure, attempts, late_p50, late_p99, late_max, late_count, "
                         "played - wall_s, played, recording FROM games ORDER BY id").fetchall()
    assert len(games) == 2, r.stderr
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
    assert r.returncode == (1 if any(g[0] == "late" for g in games) else 0), r.stderr
    if len(runner.cpu_plan(os.sched_getaffinity(0), 2)) == 2:
        (_, _, _, _, _, _, _, start_a, end_a, _), (_, _, _, _, _, _, _, start_b, end_b, _) = games
        assert start_a < end_b and start_b < end_a, "the two games did not overlap"
