"""The leaderboard from the database (velsork-play's statistics on the
contest's games): failed games at the map's worst case, the same games for
everyone, the mean rank, the pairwise matrix, the builds that failed; and
telemetry lateness read from a recording."""

import pytest

from conftest import quick_map, write_contest

from velsork_contest import database, folder, lateness, ranking

WORST_A = 1000 + 2 * 3000  # map a.json's worst case
WORST_B = 1000 + 2 * 9000


@pytest.fixture
def board_of(tmp_path):
    """board_of({folder: {(map, seed): [scores] or "failed"}}, unbuilt=[...])"""
    path = write_contest(tmp_path / "c", {"a.json": quick_map(2), "b.json": quick_map(2, time_limit=9000)}, {},
                         seeds="1..3")
    for name in ("p", "q", "r", "broken"):
        (path / "submissions" / name).mkdir(parents=True)
        (path / "submissions" / name / "velsork.toml").write_text('run = "x --port {port}"\n')
    contest, faults = folder.read(path)
    assert faults == []
    conn = database.open_db(contest.database)

    def make(games, unbuilt=()):
        for sub in contest.submissions:
            if sub.folder not in games and sub.folder not in unbuilt:
                continue
            v = database.add_version(conn, sub, "failed" if sub.folder in unbuilt else "built", "log")
            database.set_current(conn, sub.folder, v["id"])
            for (m, seed), scores in games.get(sub.folder, {}).items():
                failed = scores == "failed"
                runs = [{"run": i + 1, "outcome": "missing" if failed else "reached home",
                         "score": 0 if failed else s, "missing": failed, "result_line": None}
                        for i, s in enumerate([0, 0] if failed else scores)]
                database.add_game(conn, {"submission_id": v["id"], "map": m, "map_sha256": "x", "seed": seed,
                                         "mode": "lockstep", "status": "failed" if failed else "ok",
                                         "failure": "crash" if failed else None, "attempts": 1,
                                         "attempt_lateness": None, "late_p50": None, "late_p99": None,
                                         "late_max": None, "late_count": None, "output": "", "output_dropped": 0,
                                         "recording": None, "wall_s": 1.0, "played": 0.0}, runs)
        return ranking.board(conn, contest)
    return make


def games(scores_a, scores_b, seeds=(1, 2, 3)):
    return {**{("a.json", s): list(scores_a[k]) for k, s in enumerate(seeds)},
            **{("b.json", s): list(scores_b[k]) for k, s in enumerate(seeds)}}


def test_order_failures_and_unbuilt(board_of):
    p = games([(1000, 1200), (1100, 1300), (900, 1000)], [(5000, 5200), (5100, 5000), (4900, 5300)])
    q = dict(p)
    q[("b.json", 2)] = "failed"  # one crash costs q the map's worst case in both runs
    board = board_of({"p": p, "q": q}, unbuilt=["broken"])
    assert [s.folder for s in board.standings] == ["p", "q"]
    assert [v["folder"] for v in board.unbuilt] == ["broken"]
    p_sum = sum(sum(v) for v in p.values())
    assert board.standings[0].mean == pytest.approx(p_sum / 12)
    assert board.standings[1].mean == pytest.approx((p_sum - 10100 + 2 * WORST_B) / 12)
    assert board.standings[1].failed_games == 1
    assert board.standings[1].outcomes == {"reached home": 10, "missing": 2}


def test_matrix_of_known_differences(board_of):
    base = games([(1000, 1200), (1100, 1300), (900, 1000)], [(5000, 5200), (5100, 5000), (4900, 5300)])
    plus = lambda d: {k: [s + d for s in v] for k, v in base.items()}  # noqa: E731
    board = board_of({"p": base, "q": plus(100), "r": plus(100)})
    assert [s.folder for s in board.standings][0] == "p"
    for other in ("q", "r"):
        mean, low, high = board.matrix[(other, "p")]
        assert (mean, low, high) == pytest.approx((100, 100, 100))  # the same +100 in every run
        assert ranking.separable(board.matrix[("p", other)])
    assert board.matrix[("q", "r")] == pytest.approx((0, 0, 0))
    assert not ranking.separable(board.matrix[("q", "r")])
    assert board.standings[0].mean_rank == 1.0
    assert [s.mean_rank for s in board.standings[1:]] == [2.5, 2.5]  # tied in every game


def test_mean_rank_is_not_ruled_by_the_long_map(board_of):
    # p wins every game of the short map by a little; q wins the long map's
    # games by a lot, so q has the better mean but the worse mean rank on a.
    p = games([(1000, 1000)] * 3, [(9000, 9000)] * 3)
    q = games([(1100, 1100)] * 3, [(5000, 5000)] * 3)
    board = board_of({"p": p, "q": q})
    by = {s.folder: s for s in board.standings}
    assert [s.folder for s in board.standings] == ["q", "p"]
    assert by["p"].mean_rank == by["q"].mean_rank == 1.5
    assert [row[0] for row in board.per_map["a.json"]] == ["p", "q"]


def test_only_the_games_everyone_played_count(board_of):
    p = games([(1000, 1000)] * 3, [(5000, 5000)] * 3)
    q = games([(1000, 1000)] * 2, [(5000, 5000)] * 2, seeds=(1, 2))
    board = board_of({"p": p, "q": q})
    assert len(board.games) == 4
    assert board.left_out == {"p": 4}  # p's third seed: two maps of two runs
    assert all(s.runs == 8 for s in board.standings)


REC = """velsork-recording 1
map m.json
220 S I 120.000 120.000 30000 8.000 45.000 15.000 45.0 100.0 ;
1000500 S T 0 -- 0 0 0 0 ;
1100600 S T 100 -- 0 0 0 0 ;
1203000 S B 200 ;
1203100 S T 200 -- 0 0 0 0 ;
1209500 S T 200 -- 0 0 0 0 ;
1300400 S T 300 -- 0 0 0 0 ;
1300900 S E 300 300 ;
2300900 S T 0 -- 0 0 0 0 ;
2410900 S T 100 -- 0 0 0 0 ;
2411000 C al;
"""


def test_lateness_from_a_recording():
    # Run 1 is anchored at its promptest "T" (offset 1000.4 ms, the one at
    # 300): the others came 0.1, 0.2 and 9.1 ms later; the "T" after the
    # bounce is off the grid. Run 2 has its own anchor: 0 and 10 ms.
    assert lateness.lateness_ms(REC) == pytest.approx([0.1, 0.2, 9.1, 0.0, 0.0, 10.0])
    assert lateness.summary(lateness.lateness_ms(REC))["max"] == pytest.approx(10.0)
    assert lateness.summary([]) is None
