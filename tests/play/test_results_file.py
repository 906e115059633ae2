"""The results file under careless use and bad luck: two runs on one file,
a resumed plan narrower than the file, a file that is not a results file,
a full disk, and merging files that do not hold whole games."""

import json
import subprocess
import sys
import time

import pytest

from conftest import FAST, MODE, PLAY, play, quick_map, records, scripted
from velsork_play import results


def one_game(tmp_path, runs=2, name="m.json"):
    """A map of `runs` runs and the results file of one game on it."""
    m = tmp_path / name
    m.write_text(json.dumps(quick_map(runs)))
    path = tmp_path / "played.jsonl"
    r = play("--fast", FAST, *MODE, "--controller", f"d={scripted('drive')}", "--results", str(path), str(m))
    assert r.returncode == 0, r.stderr
    return m, path.read_text().splitlines(keepends=True)


def evaluation(m, path, *extra):
    return ["--fast", FAST, *MODE, "--controller", f"d={scripted('drive')}", "--results", str(path), *extra, str(m)]


@pytest.mark.parametrize("second", ["evaluation", "merge"])
def test_a_results_file_in_use_is_refused_to_a_second_run(tmp_path, second):
    m = tmp_path / "m.json"
    m.write_text(json.dumps(quick_map(2)))
    path = tmp_path / "r.jsonl"
    # A slow game (100 ms an answer, about 5 s) holds the file.
    first = subprocess.Popen([sys.executable, PLAY, "--fast", FAST, *MODE, "--controller",
                              f"slow={scripted('drive', 100)}", "--results", str(path), str(m)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, stdin=subprocess.DEVNULL)
    try:
        until = time.monotonic() + 30
        while not path.exists() and time.monotonic() < until:
            time.sleep(0.02)
        other = tmp_path / "other.jsonl"
        other.write_text("")
        args = evaluation(m, path, "--resume") if second == "evaluation" else ["merge", str(other), "--results",
                                                                               str(path)]
        refused = play(*args)
        out, err = first.communicate(timeout=120)
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
    assert (refused.returncode, refused.stdout) == (2, ""), refused.stderr
    assert refused.stderr == (f"velsork-play: --results {path}: in use by another velsork-play run; "
                              "wait for it to end or give another file\n")
    assert first.returncode == 0, err
    assert [(x["controller"], x["run"]) for x in records(path)] == [("slow", 1), ("slow", 2)]


def test_resuming_a_narrower_plan_keeps_every_game_outside_it(maps, tmp_path):
    path = tmp_path / "r.jsonl"
    wide = ["--fast", FAST, *MODE, "--controller", f"a={scripted('drive')}", "--controller",
            f"b={scripted('idle')}", "--seeds", "1..2", "--results", str(path), str(maps)]
    assert play(*wide).returncode == 0
    before = path.read_text()
    for narrower in (["--controller", f"a={scripted('drive')}", "--seeds", "1..2"],  # one controller
                     ["--controller", f"a={scripted('drive')}", "--controller", f"b={scripted('idle')}",
                      "--seeds", "2"],  # fewer seeds
                     ["--controller", f"c={scripted('drive')}", "--seeds", "1"]):  # another controller
        r = play("--fast", FAST, *MODE, *narrower, "--results", str(path), "--resume", str(maps))
        assert r.returncode == 0, r.stderr
        assert path.read_text().startswith(before), narrower
    assert r.stderr == (f"velsork-play: resuming {path}: 0 of 2 games done, playing 2; "
                        "8 games of another plan stay in the file\n")
    assert len(records(path)) == 8 + 2, "c's two games added"


# The records of a played 2-run game, spoilt in every way a file can be.
BAD_FILES = [
    ("bad JSON", lambda lines: [lines[0], "{oops\n", lines[1]], ":2: not a JSON record: "
     "Expecting property name enclosed in double quotes at column 2"),
    ("NUL", lambda lines: [lines[0][:30] + "\0" + lines[0][30:], lines[1]], ":1: not a JSON record: "
     "a NUL byte at column 31"),
    ("a list", lambda lines: ["[1, 2]\n"] + lines, ":1: not a record but a JSON list"),
    ("a missing key", lambda lines: [lines[0].replace('"score": ', '"points": '), lines[1]],
     ":1: a record without its field 'score'"),
    ("a wrong kind", lambda lines: [lines[0], lines[1].replace('"run": 2', '"run": "2"')],
     ":2: the field 'run' is not a whole number"),
    ("bad UTF-8", lambda lines: [lines[0], "\udcff\n", lines[1]], ":2: not UTF-8 text (byte 1 of the line)"),
    ("a run twice", lambda lines: [lines[0], lines[1], lines[0]], ":3: run 1 of d on {map} again (first on line 1)"),
    ("runs that disagree", lambda lines: [lines[0], lines[1].replace('"runs": 2', '"runs": 3')],
     ":2: d on {map} with 3 runs, but line 1 gives it 2"),
    ("a game cut inside the file", lambda lines: [lines[0]] + [x.replace('"d"', '"e"') for x in lines],
     ":1: d on {map} has 1 of its 2 runs, and whole games follow"),
    ("fewer runs than the map", lambda lines: [lines[0].replace('"runs": 2', '"runs": 1')],
     "--resume: {path}:1 holds d on {map} with 1 runs, but its map has 2; give another --results file"),
]


@pytest.mark.parametrize("name,spoil,error", BAD_FILES, ids=[case[0] for case in BAD_FILES])
def test_a_bad_results_file_is_one_line_naming_its_line(tmp_path, name, spoil, error):
    m, lines = one_game(tmp_path)
    path = tmp_path / "r.jsonl"
    path.write_bytes("".join(spoil(lines)).encode("utf-8", errors="surrogateescape"))
    before = path.read_bytes()
    r = play(*evaluation(m, path, "--resume"))
    error = error.format(map=m, path=path)
    expected = f"velsork-play: {error}\n" if error.startswith("--resume") else f"velsork-play: {path}{error}\n"
    assert (r.returncode, r.stdout, r.stderr) == (2, "", expected)
    assert path.read_bytes() == before, "a refused file stays as it was"


@pytest.mark.parametrize("command", ["evaluation", "merge"])
def test_a_full_disk_is_one_line_and_leaves_whole_games(tmp_path, command):
    folder = tmp_path / "maps"
    folder.mkdir()
    for i in range(4):
        (folder / f"m{i}.json").write_text(json.dumps(quick_map(3)))
    whole = tmp_path / "whole.jsonl"
    assert play(*evaluation(folder, whole)).returncode == 0
    disk = tmp_path / "disk"  # a 4 KiB file system, in a mount namespace of its own
    disk.mkdir()
    args = evaluation(folder, disk / "r.jsonl") if command == "evaluation" else [
        "merge", str(whole), "--results", str(disk / "r.jsonl")]
    script = ('mount -t tmpfs -o size=4k velsork-test "$0" || exit 99; "$@"; status=$?; '
              'cp "$0/r.jsonl" "$0.left"; exit $status')
    r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "sh", "-c", script, str(disk),
                        sys.executable, PLAY, *args], capture_output=True, text=True, timeout=240,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stderr
    assert r.stderr.splitlines()[-1] == (f"velsork-play: --results {disk / 'r.jsonl'}: No space left on device; "
                                         "the file holds the games that ended before (--resume goes on)")
    assert "Traceback" not in r.stderr
    left = tmp_path / "disk.left"
    kept = records(left)
    assert kept == results.read_records(str(left)), "nothing but whole games"
    assert 0 < len(kept) < 12
    assert [results.without_timing(x) for x in kept] == [results.without_timing(x) for x in records(whole)][:len(kept)]


def test_merge_reports_every_game_it_loses(tmp_path):
    m, lines = one_game(tmp_path)
    other = [x.replace('"d"', '"e"') for x in lines]
    cases = [  # files -> the lost games named on standard error
        ([lines[0] + lines[1][:lines[1].index('"mode"')]],
         ["{0} holds run 1 of 2 (line 1) and a record cut short (line 2)"]),
        ([lines[0], lines[1]], ["{0} holds run 1 of 2 (line 1); {1} holds run 2 of 2 (line 1)"]),
        ([other[0] + other[1] + lines[0][:lines[0].index('"mode"')]], ["{0} holds a record cut short (line 3)"]),
        ([other[0] + other[1] + lines[0][:20]], None),
        ([lines[0] + lines[1][:lines[1].index('"mode"')], lines[0] + lines[1]], []),  # whole in the second
    ]
    for number, (texts, lost) in enumerate(cases):
        paths = []
        for i, text in enumerate(texts):
            paths.append(tmp_path / f"case{number}-{i}.jsonl")
            paths[-1].write_text(text)
        out = tmp_path / f"case{number}.jsonl"
        r = play("merge", *map(str, paths), "--results", str(out))
        if lost == []:
            assert (r.returncode, r.stderr) == (0, ""), r.stderr
            continue
        assert r.returncode == 1, r.stderr
        if lost is None:  # too little of the record is left to tell its game
            assert r.stderr.startswith(f"velsork-play merge: lost: {paths[0]}:3: a record cut short, of a game "
                                       "that cannot be told; it is left out of"), r.stderr
        else:
            where = [w.format(*paths) for w in lost]
            assert r.stderr.splitlines()[0] == (f"velsork-play merge: lost: d on {m} is whole in no file "
                                                f"({where[0]}); it is left out of {out}"), r.stderr
        assert r.stderr.splitlines()[-1] == "velsork-play merge: 1 game lost"
        assert all(x["controller"] == "e" for x in records(out))


def test_merge_says_why_failed_totals_fail(tmp_path):
    m = tmp_path / "m.json"
    m.write_text(json.dumps(quick_map(2)))
    path = tmp_path / "r.jsonl"
    r = play("--fast", FAST, *MODE, "--controller", f"c={scripted('crash')}", "--results", str(path), str(m))
    assert r.returncode == 1
    merged = play("merge", str(path), "--results", str(tmp_path / "all.jsonl"))
    assert merged.returncode == 1
    failure = records(path)[0]["failure"]
    assert "controller exited with status 3" in failure
    assert merged.stderr.startswith(f"velsork-play: c on {m}: {failure}\n")
    assert merged.stderr.splitlines()[-1].startswith("velsork-play: 1 runs missing, each scored as its map's worst")
