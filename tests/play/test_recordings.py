"""--record DIR: every game recorded, named by controller, map and seed,
wherever it was played; the report links each game to its replay page."""

import html.parser
import json
import os

import pytest

from conftest import FAST, MODE, RECORDER, REPLAYER, play, quick_map, scripted
from velsork_play import games, recordings

CONTROLLERS = ["--controller", f"driver={scripted('drive')}", "--controller", f"idler={scripted('idle')}"]
GAMES = {f"{c}/maps_{m}-seed{seed}" for c in ("driver", "idler") for m in ("a-one", "b-two") for seed in (1, 2)}


class Links(html.parser.HTMLParser):
    """The links of the page's table of games, one list per row."""

    def __init__(self):
        super().__init__()
        self.rows, self.in_games = [], False

    def handle_starttag(self, tag, attrs):
        if tag == "tr" and self.in_games:
            self.rows.append([])
        if tag == "a" and self.in_games:
            self.rows[-1].append(dict(attrs)["href"])

    def handle_data(self, data):
        if data in ("Games", "Maps"):
            self.in_games = data == "Games"


def game_links(report):
    links = Links()
    links.feed((report / "index.html").read_text())
    return links.rows[1:]  # after the heading row


@pytest.fixture
def folder(tmp_path):
    (tmp_path / "maps").mkdir()
    (tmp_path / "maps" / "a-one.json").write_text(json.dumps(quick_map(1)))
    (tmp_path / "maps" / "b-two.json").write_text(json.dumps(quick_map(2)))
    return tmp_path


def evaluate(folder, name, *extra):
    return play("--fast", FAST, *MODE, *CONTROLLERS, "--seeds", "1..2", "--recorder", RECORDER,
                "--replayer", REPLAYER, "--results", f"{name}.jsonl", *extra, "maps", cwd=folder)


def assert_every_game_links_its_replay(folder, report, games=GAMES):
    rows = game_links(folder / report)
    assert len(rows) == len(games)
    pages = [row[0] for row in rows]
    assert {os.path.splitext(p)[0] for p in pages} == {f"replays/{g}" for g in games}
    for page in pages:
        text = (folder / report / page).read_text()
        map_name = "maps/" + page.split("/maps_")[1].split("-seed")[0] + ".json"
        assert f'"mapPath":"{map_name}","endsEarly":false' in text, "the page holds that game, whole"


@pytest.mark.parametrize("spread", [["--jobs", "3"], ["--dask", "local:2"]], ids=["jobs", "dask"])
def test_every_game_is_recorded_and_linked_from_the_report(folder, spread):
    r = evaluate(folder, "r", *spread, "--record", "rec", "--report", "report")
    assert r.returncode == 0, r.stderr
    found = {os.path.splitext(os.path.relpath(os.path.join(d, f), folder / "rec"))[0]
             for d, _, files in os.walk(folder / "rec") for f in files}
    assert found == GAMES
    for g in GAMES:
        lines = (folder / "rec" / f"{g}.vrec").read_text().splitlines()
        map_name = "maps/" + g.split("/maps_")[1].split("-seed")[0] + ".json"
        assert lines[:2] == ["velsork-recording 1", f"map {map_name}"], "the map as the tool was given it"
        assert lines[-1].endswith(" end"), "a whole recording"
        runs = 1 if "a-one" in g else 2
        assert sum(" S E " in line for line in lines) == runs
    assert_every_game_links_its_replay(folder, "report")


def test_shards_recorded_apart_are_linked_from_the_joined_report(folder):
    for i in (1, 2):
        r = evaluate(folder, f"shard{i}", "--shard", f"{i}/2", "--record", f"rec{i}")
        assert r.returncode == 0, r.stderr
    joined = play("merge", "shard1.jsonl", "shard2.jsonl", "--results", "all.jsonl", "--recordings", "rec1",
                  "--recordings", "rec2", "--replayer", REPLAYER, "--report", "report", cwd=folder)
    assert joined.returncode == 0, joined.stderr
    assert_every_game_links_its_replay(folder, "report")

    # Given the recordings of one shard only, the other shard's games say
    # they have none.
    half = play("merge", "shard1.jsonl", "shard2.jsonl", "--results", "all.jsonl", "--recordings", "rec1",
                "--replayer", REPLAYER, "--report", "half", cwd=folder)
    assert half.returncode == 0, half.stderr
    assert half.stderr.startswith("velsork-play: warning: 4 of 8 games have no replay page (the first: ")
    assert half.stderr.rstrip().endswith(": not recorded)")
    assert sorted(len(row) for row in game_links(folder / "half")) == [0] * 4 + [1] * 4
    assert (folder / "half" / "index.html").read_text().count("<td>not recorded</td>") == 4


@pytest.mark.parametrize("key,path", [
    (("bot", "maps/default.json", 7), "bot/maps_default-seed7.vrec"),
    (("bot", "maps/default.json", None), "bot/maps_default.vrec"),
    (("my bot", "../other/a b.json", 1), "my_bot/other_a_b-seed1.vrec"),
    (("bot", "/abs/m.json", 2), "bot/abs_m-seed2.vrec"),
])
def test_recording_names(key, path):
    assert recordings.name(*key) == path


def test_two_maps_that_would_share_a_name_are_refused():
    recordings.check_names([("bot", "maps/a.json", 1), ("bot", "maps/a.json", 2), ("idler", "maps/a.json", 1)])
    with pytest.raises(ValueError, match="maps/a.json and ../maps/a.json of bot would both be recorded as"):
        recordings.check_names([("bot", "maps/a.json", 1), ("bot", "../maps/a.json", 1)])


def test_the_map_line_names_the_map_as_given_escaped_as_the_recorder_does():
    recorded = b"velsork-recording 1\nmap /tmp/velsork-play-x/a.json\n220 S I 1 ;\n"
    assert games.name_map(recorded, "maps/\u00e9t\u00e9\\a.json") == (
        b"velsork-recording 1\nmap maps/\\xc3\\xa9t\\xc3\\xa9\\\\a.json\n220 S I 1 ;\n")
