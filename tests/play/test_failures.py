"""What the tool does when games go wrong: a missing run scores as its
map's worst case and marks every total, a controller that cannot start is
one line, and no process the tool started outlives it."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import conftest
from conftest import FAST, MODE, PLAY, RECORDER, play, quick_map, records, scripted


def processes_naming(text):
    """Ids of running processes whose command line contains `text`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def test_a_missing_run_scores_as_the_worst_case_and_marks_every_total(tmp_path):
    two = tmp_path / "two.json"
    two.write_text(json.dumps(quick_map(2, time_limit=3000)))
    one = tmp_path / "one.json"
    one.write_text(json.dumps(quick_map(1)))
    r = play("--fast", FAST, *MODE, "--controller", f"c={scripted('crash')}", "--results", str(tmp_path / "r.jsonl"),
             str(one), str(two))
    assert r.returncode == 1, r.stderr
    recs = records(tmp_path / "r.jsonl")
    missing = [x for x in recs if x["missing"]]
    assert [(x["map"], x["run"], x["outcome"], x["score"]) for x in missing] == [(str(two), 2, "missing", 7000)]
    assert all("controller exited with status 3" in x["failure"] for x in recs)
    rows = [line.split() for line in r.stdout.splitlines()]
    assert rows[-1][-3:] == ["total", "(FAILED)", str(sum(x["score"] for x in recs))]
    assert [row[1:] for row in rows if row[0] == str(two) and "total" in row] == [["total", "(FAILED)",
                                                                                   str(recs[1]["score"] + 7000)]]
    # A game that failed after its last run: its scores stand, its total is marked.
    assert [row[1:] for row in rows if row[0] == str(one) and "total" in row] == [["total", "(FAILED)",
                                                                                   str(recs[0]["score"])]]
    assert "1 runs missing, each scored as its map's worst case" in r.stderr


def test_a_crashing_controller_never_beats_a_working_one(tmp_path):
    m = tmp_path / "m.json"
    m.write_text(json.dumps(quick_map(2)))
    r = play("--fast", FAST, *MODE, "--controller", f"idle={scripted('idle')}",
             "--controller", f"crash={scripted('crash')}", str(m))
    assert r.returncode == 1
    assert r.stdout.splitlines()[-1].startswith("No clear difference between idle and crash"), r.stdout
    assert r.stdout.splitlines()[-1].endswith("(1 pair with a missing run scored as the worst case)")


@pytest.mark.parametrize("args,reason", [
    (["--dask", "local:0"], "--dask: 'local:0' is not local:N with N at least 1"),
    (["--dask", "local:two"], "--dask: 'local:two' is not local:N with N at least 1"),
    (["--dask", "tcp://127.0.0.1:9"], "--dask tcp://127.0.0.1:9: no Dask scheduler there: "),
    (["--dask", "local:2", "--jobs", "2"], "give --jobs or --dask, not both"),
    (["--resume"], "--resume needs --results FILE"),
    (["--seeds", "5..3"], "--seeds: the range 5..3 is empty"),
    (["--shard", "4/3"], "--shard: '4/3' is not I/N with 1 <= I <= N"),
    (["--jobs", "2", "--controller", "fixed=velsork-bot"], '--controller fixed: games side by side need "{port}"'),
    (["--results", "/no/such/folder/r.jsonl"], "--results /no/such/folder/r.jsonl: No such file or directory"),
    (["--report", "/dev/null"], "--report /dev/null: File exists"),
    (["--lockstep-sample", "some"], "argument --lockstep-sample: 'some' is neither a number of games nor all"),
    (["--record", "rec", "--controller", "fixed=velsork-bot"],
     '--controller fixed: a recorded game needs "{port}" in the command'),
    (["--record", "/dev/null", "--recorder", RECORDER], "--record /dev/null: File exists"),
    (["--record", "rec", "--recorder", "/no/such/velsork-record"], "--recorder: no such program: /no/such/velsork-record"),
    (["--recorder", "/no/such/velsork-record"], "--recorder is for --record DIR"),
])
def test_a_refused_command_line_is_one_line_with_status_2(maps, args, reason):
    r = play("--fast", FAST, "--controller", f"d={scripted('drive')}", *args, str(maps))
    assert (r.returncode, r.stdout) == (2, ""), r.stderr
    assert r.stderr.startswith(f"velsork-play: {reason}") and r.stderr.count("\n") == 1, r.stderr


def test_a_controller_that_does_not_exist_is_one_line_and_starts_nothing(tmp_path):
    m = tmp_path / "unique-map-name-1.json"
    m.write_text(json.dumps(quick_map(1)))
    for command, line in (("/no/such/bot --port {port}", "velsork-play: --controller x: no such program: /no/such/bot"),
                          ("no-such-bot-anywhere {port}", "velsork-play: --controller x: command not found: no-such-bot-anywhere")):
        r = play("--fast", FAST, *MODE, "--controller", f"x={command}", str(m))
        assert (r.returncode, r.stdout, r.stderr) == (2, "", line + "\n")


def test_a_controller_that_cannot_start_ends_its_server(tmp_path):
    # It passes the check (an executable file) but exec fails: its interpreter is missing.
    bot = tmp_path / "bot"
    bot.write_text("#!/no/such/interpreter\n")
    bot.chmod(0o755)
    m = tmp_path / "unique-map-name-2.json"
    m.write_text(json.dumps(quick_map(1)))
    r = play("--fast", FAST, *MODE, "--controller", f"b={bot}", str(m))
    assert r.returncode == 1
    assert f"b on {m}: controller cannot start: {bot}: No such file or directory" in r.stderr
    assert processes_naming("unique-map-name-2") == []


def test_an_interrupted_evaluation_ends_every_process_it_started(tmp_path):
    m = tmp_path / "unique-map-name-3.json"
    m.write_text(json.dumps(quick_map(1, time_limit=60000)))
    for sig in (signal.SIGINT, signal.SIGTERM):
        tool = subprocess.Popen([sys.executable, PLAY, "--fast", FAST, "--speed", "1", "--controller",
                                 f"i={scripted('idle')}", str(m)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, stdin=subprocess.DEVNULL)
        until = time.monotonic() + 30
        while len(processes_naming("unique-map-name-3")) < 2 and time.monotonic() < until:
            time.sleep(0.05)  # the server, and the controller once it has started
        assert len(processes_naming("unique-map-name-3")) >= 1
        time.sleep(0.3)
        tool.send_signal(sig)
        out, err = tool.communicate(timeout=30)
        assert tool.returncode == 130, err
        assert "interrupted" in err
        assert processes_naming("unique-map-name-3") == []


def test_a_child_whose_starter_is_gone_before_it_execs_never_runs(tmp_path):
    # The tool killed between a fork and the exec: the child's parent is then
    # no longer the process that started it, and the command must not run
    # (a server would wait for its controller for ever).
    from velsork_play import games
    ran = tmp_path / "ran"
    gone = subprocess.Popen(["touch", str(ran)], preexec_fn=games.die_with(os.getpid() + 1))
    assert gone.wait(timeout=30) == 1 and not ran.exists()
    kept = subprocess.Popen(["touch", str(ran)], preexec_fn=games.die_with(os.getpid()))
    assert kept.wait(timeout=30) == 0 and ran.exists()


def test_the_progress_bar_stays_out_of_logs(tmp_path, maps):
    r = play("--fast", FAST, *MODE, "--controller", f"d={scripted('drive')}", str(maps))
    assert r.returncode == 0 and r.stderr == ""


def test_a_controller_that_cannot_keep_up_at_speed_k_is_warned_about(tmp_path):
    # 40 ms per answer: at speed 20 this controller falls behind at once,
    # in lockstep the game waits for it.
    m = tmp_path / "m.json"
    m.write_text(json.dumps(quick_map(1)))
    r = play("--fast", FAST, "--speed", "20", "--controller", f"slow={scripted('late', 40)}",
             "--results", str(tmp_path / "r.jsonl"), str(m))
    assert r.returncode == 0, r.stderr
    played = records(tmp_path / "r.jsonl")[0]
    assert played["mode"] == "speed 20", "the results are those of the game at speed 20"
    lines = r.stderr.splitlines()
    assert len(lines) == 2, r.stderr
    assert lines[0] == (f"velsork-play: warning: at speed 20, slow on {m} run 1 gave {played['outcome']} "
                        f"{played['score']} where lockstep gives reached home 2440: the controller does not keep up; "
                        "use --lockstep")
    assert lines[1] == "velsork-play: warning: 0 of 1 sampled games equal their lockstep game, 1 differs"


@pytest.mark.parametrize("sample,line", [
    (None, "velsork-play: 3 of 3 sampled games equal their lockstep game"),
    ("1", "velsork-play: 1 of 1 sampled games equal their lockstep game"),
    ("all", "velsork-play: 4 of 4 sampled games equal their lockstep game"),
    ("0", "velsork-play: no game checked against lockstep (--lockstep-sample 0)"),
])
def test_the_lockstep_check_always_says_what_it_checked(tmp_path, sample, line):
    m = tmp_path / "m.json"
    m.write_text(json.dumps(quick_map(1)))
    r = play("--fast", FAST, "--speed", "20", "--seeds", "1..4", "--controller", f"quick={scripted('drive')}",
             *(["--lockstep-sample", sample] if sample else []), str(m))
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == [line]


# A controller that does not play frees its game slot soon: the old budget
# of this map's game was 33 s (its time limit in real time, with margins),
# 12 s at speed 1000.
LOCKSTEP = ["--lockstep", "--patience", "500"]
SPEED = ["--speed", "1000", "--lockstep-sample", "0"]
SLOW_ENDINGS = [
    (LOCKSTEP, "exit", "server stopped: its controller had exited"),
    (LOCKSTEP, "hang", "the controller did not connect within the patience of 500 ms"),
    (LOCKSTEP, "mute", "server exited with status 1: lockstep: no answer to T 0 of run 1 within the patience of "
     "500 ms; controller stopped: still running 2 s after the server ended"),
    (SPEED, "exit", "server stopped: its controller had exited"),
    (SPEED, "hang", "server timed out; controller timed out"),
    (SPEED, "mute", "controller stopped: still running 2 s after the server ended"),
]


@pytest.mark.parametrize("mode,controller,failure", SLOW_ENDINGS,
                         ids=[f"{m[0][2:]}-{c}" for m, c, _ in SLOW_ENDINGS])
def test_a_controller_that_does_not_play_frees_its_slot_soon(tmp_path, mode, controller, failure):
    m = tmp_path / "m.json"
    m.write_text(json.dumps(quick_map(1, time_limit=20000)))
    r = play("--fast", FAST, *mode, "--controller", f"c={scripted(controller)}", "--results",
             str(tmp_path / "r.jsonl"), str(m))
    assert r.returncode == 1, r.stderr
    [played] = records(tmp_path / "r.jsonl")
    assert played["failure"] == failure
    assert played["wall_s"] < 10


@pytest.mark.parametrize("spread", [[], ["--dask", "local:1"]], ids=["here", "dask"])
def test_a_controllers_children_end_with_its_game(tmp_path, spread):
    marker = "4321" if not spread else "4322"  # a sleep no other test starts
    m = tmp_path / "m.json"
    m.write_text(json.dumps(quick_map(1)))
    command = f'sh -c "sleep {marker} & exec {sys.executable} {conftest.SCRIPTED} {{port}} drive"'
    try:
        r = play("--fast", FAST, *MODE, "--controller", f"kids={command}", *spread, str(m))
        assert r.returncode == 0, r.stderr
        assert processes_naming(f"sleep\0{marker}\0") == []
    finally:
        for pid in processes_naming(f"sleep\0{marker}\0"):
            os.kill(pid, signal.SIGKILL)


def test_a_controllers_flood_of_output_leaves_a_short_safe_excerpt(tmp_path):
    m = tmp_path / "m.json"
    m.write_text(json.dumps(quick_map(1)))
    path = tmp_path / "r.jsonl"
    r = play("--fast", FAST, *MODE, "--controller", f"loud={scripted('shout')}", "--results", str(path), str(m))
    assert r.returncode == 1
    [played] = records(path)
    # The last 2 KB of the one 5 MB line, its escape written out.
    excerpt = played["failure"].split("controller exited with status 3: ")[1]
    assert re.fullmatch(r"\[\.\.\.\]x{1000,2048}\\x1b\[2J the end", excerpt), excerpt[:80]
    assert path.stat().st_size < 4 * 2048
    assert len(r.stderr) < 4 * 2048 and "\x1b" not in r.stderr
