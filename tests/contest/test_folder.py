"""The contest folder: every fault `check` finds, one line each naming the
file or the submission and what to fix; and the content hash that decides
whether a submission changed."""

import os

import pytest

from conftest import contest, quick_map, write_contest

from velsork_contest import folder


@pytest.fixture
def base(tmp_path):
    """A valid contest: one map, two submissions."""
    path = write_contest(tmp_path / "c", {"a.json": quick_map(1)}, {}, seeds="1..2")
    for name in ("one", "two"):
        sub = path / "submissions" / name
        sub.mkdir(parents=True)
        (sub / "velsork.toml").write_text('run = "python3 bot.py --port {port}"\n')
        (sub / "bot.py").write_text("print('hello')\n")
    return path


FAULTS = [
    # (file, its new text, the line check prints)
    ("contest.toml", 'title = "T"\nseeds = "5..1"\n', 'contest.toml: seeds = "5..1": the range 5..1 is empty'),
    ("contest.toml", 'title = "T"\nmode = "turbo"\n',
     "contest.toml: mode = 'turbo': give \"lockstep\" or \"realtime\""),
    ("contest.toml", 'title = "T"\n[limits]\nmemory_mib = 0\n',
     "contest.toml: [limits] memory_mib must be a whole number of at least 1"),
    ("contest.toml", 'title = "T"\n[limits]\nram = 5\n', "contest.toml: [limits] has an unknown key `ram` (known: "
     "memory_mib, processes, cpu_seconds, tmp_mib, output_kib, build_seconds, build_memory_mib)"),
    ("contest.toml", 'title = "T"\nmaps = "nowhere"\n', 'contest.toml: maps = "nowhere" is not a folder'),
    ("contest.toml", 'seeds = "1"\n', 'contest.toml: give the contest a title = "..."'),
    ("contest.toml", 'title = "T"\njobs = 0\n', "contest.toml: jobs must be a whole number from 1 to 256"),
    ("maps/a.json", '{"size": 60}', "contest.toml: map a.json: MAPS/a.json: not a map with a time limit and a run list"),
    ("submissions/two/velsork.toml", 'run = "python3 bot.py"\n',
     "submission two: `run` has no {port}: the game's port is given there (e.g. --port {port})"),
    ("submissions/two/velsork.toml", 'build = "make"\n',
     'submission two: velsork.toml needs run = "COMMAND", a string with {port}'),
    ("submissions/two/velsork.toml", 'run = "bot --port {port} {map}"\n',
     "submission two: `run` has {map}; the placeholders it may use are {port} and {debug}"),
    ("submissions/two/velsork.toml", 'run = "bot \'--port {port}"\n',
     "submission two: `run` is not a command line: No closing quotation"),
    ("submissions/two/velsork.toml", 'run = "bot --port {port}"\nbuild = "make {port}"\n',
     "submission two: `build` has {port}; the placeholders it may use are none"),
    ("submissions/two/velsork.toml", 'run = "bot --port {port}"\nname = "one"\n',
     "submission one: the name 'one' is taken by another submission too\n"
     "velsork-contest: submission two: the name 'one' is taken by another submission too"),
    ("submissions/two/velsork.toml", 'run = "bot --port {port}"\nteam = "x"\n',
     "submission two: velsork.toml has an unknown key `team` (known: run, build, name)"),
    ("submissions/two/velsork.toml", 'run = "bot --port {port}"\nrun = "x"\n',
     "submission two: velsork.toml cannot be read: Cannot overwrite a value (at line 2, column 10)"),
]


@pytest.mark.parametrize("path,text,line", FAULTS, ids=[f"{p}:{t[:24]}" for p, t, _ in FAULTS])
def test_check_names_each_fault(base, path, text, line):
    (base / path).write_text(text)
    r = contest("check", str(base))
    assert (r.returncode, r.stderr) == (1, "")
    assert r.stdout == f"velsork-contest: {line.replace('MAPS', str(base / 'maps'))}\n"


def test_check_lists_every_fault_of_a_folder(base):
    (base / "submissions" / "one" / "velsork.toml").unlink()
    (base / "submissions" / "two" / "escape").symlink_to("/etc/hostname")
    os.rename(base / "submissions" / "two", base / "submissions" / "-two")
    r = contest("check", str(base))
    assert r.returncode == 1
    assert r.stdout.splitlines() == [
        "velsork-contest: submission -two: rename the folder to letters, digits and _.+- (at most 64, not starting "
        "with a sign); the shown name goes in velsork.toml as name = \"...\"",
        "velsork-contest: submission -two: escape is a symbolic link out of the folder: copy the file in instead",
        "velsork-contest: submission one: no velsork.toml: write one with run = \"COMMAND --port {port}\"",
    ]


def test_a_folder_that_is_not_a_contest(tmp_path):
    r = contest("check", str(tmp_path))
    assert (r.returncode, r.stdout) == (1, f"velsork-contest: {tmp_path}: no contest.toml: not a contest folder\n")


def test_content_hash_changes_with_the_files_only(base, tmp_path):
    sub = base / "submissions" / "one"
    first = folder.content_hash(sub)
    os.utime(sub / "bot.py", (1, 1))
    assert folder.content_hash(sub) == first  # times do not count
    copy = tmp_path / "elsewhere"
    os.system(f"cp -r '{sub}' '{copy}'")
    assert folder.content_hash(copy) == first  # nor where the folder lies
    changes = [
        lambda: (sub / "bot.py").write_text("print('hello!')\n"),
        lambda: os.chmod(sub / "bot.py", 0o755),
        lambda: os.rename(sub / "bot.py", sub / "main.py"),
        lambda: (sub / "data").mkdir() or (sub / "data" / "w.txt").write_text(""),
        lambda: (sub / "link").symlink_to("bot.py"),
    ]
    seen = {first}
    for change in changes:
        change()
        h = folder.content_hash(sub)
        assert h not in seen
        seen.add(h)
