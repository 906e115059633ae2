"""Hostile controllers played by `velsork-play --sandbox` beside the sample
controller: each is contained, its game fails for the right reason, nothing
of it is left, and the sample controller's records are those it gets
without a sandbox.

Run by confined.py (tests/CMakeLists.txt): in a PID namespace of its own
whose pid 1 is this test, as root and as an ordinary user."""

import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile

import pytest

SOURCE = os.environ.get("VELSORK_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(__file__))))
BUILD = os.environ.get("VELSORK_BINARY_DIR", os.path.join(SOURCE, "build"))
PLAY = os.path.join(SOURCE, "tools", "velsork-play", "play.py")
FAST = os.path.join(BUILD, "tools", "velsork-fast", "velsork-fast")
BOT = os.path.join(BUILD, "tools", "velsork-bot", "velsork-bot")
HOSTILE = os.path.join(os.path.dirname(__file__), "hostile")
GUESSED_PIDS = 32768
# LeakSanitizer stops the world with ptrace, which the sandbox refuses: a
# sanitizer build of the sample controller looks for no leaks here (an
# ordinary build ignores the variable). The same command with and without
# the sandbox.
BOT_COMMAND = "env ASAN_OPTIONS=detect_leaks=0 ./velsork-bot --quiet --port {port}"
CPU_SECONDS = 3
WALL_SECONDS = 8  # below the small map's game length (16 s): the sleeping controllers end sooner
PARAMS = {"maxSpeed": 15, "accel": 6, "brake": 8, "turn": 45, "hardTurn": 100, "rotAccel": 0,
          "frontView": 45, "rearView": 8}


def small_map():
    """One run of 3 s: a game that waits for nobody ends in 16 s."""
    run = {"vehicle": {"x": 0, "y": -20, "dir": 90}, "enemies": []}
    return {"size": 60, "timeLimit": 3000, "vehicleParams": PARAMS, "martianParams": PARAMS,
            "craters": [{"x": -10, "y": 5, "r": 3}], "boulders": [{"x": 8, "y": -5, "r": 2}], "runs": [run]}


def folder_for_everyone(path):
    """A folder the sandbox's own user may read (from root it is not the owner)."""
    path.mkdir(parents=True, exist_ok=True)
    os.chmod(path, 0o755)
    return path


def bot_folder(tmp):
    folder = folder_for_everyone(tmp / "controllers" / "bot")
    shutil.copy2(BOT, folder / "velsork-bot")
    return folder


def play(*args, cwd=None):
    # A patience far above the default: on a small CI machine the sample controller shares its core with
    # the hostile ones, and a late answer must not end its game.
    return subprocess.run([sys.executable, PLAY, "--fast", FAST, "--lockstep", "--patience", "30000", *args],
                          capture_output=True,
                          text=True, timeout=300, stdin=subprocess.DEVNULL, cwd=cwd)


def records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def without_wall_time(recs):
    return sorted(({k: v for k, v in r.items() if k != "wall_s"} for r in recs),
                  key=lambda r: (r["controller"], r["map"], r["seed"] or 0, r["run"]))


def others_processes():
    """Live processes of this PID namespace other than this test (its pid 1)."""
    while True:  # orphans come to pid 1: reap the ended ones
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if state != "Z":
            found.append(f"{entry}: {command}")
    return found


def server_cores():
    mine = sorted(os.sched_getaffinity(0))
    return set(mine[:len(mine) // 2]) if len(mine) > 1 else set()


@pytest.fixture(scope="module")
def evaluation():
    """Every hostile controller and the sample controller in one evaluation
    on the small map, side by side; and the sample controller alone
    without a sandbox. Returns (tool's result, {controller: record},
    the plain record, the paths a hostile controller tries)."""
    assert os.getpid() == 1, "run this test through tests/sandbox/confined.py"
    # Not under pytest's own temporary folder: that one is for its user alone.
    tmp = folder_for_everyone(pathlib.Path(tempfile.mkdtemp(prefix="velsork-hostile-")))
    try:
        yield _evaluate(tmp)
    finally:
        shutil.rmtree(tmp)


def _evaluate(tmp):
    map_path = tmp / "small.json"
    map_path.write_text(json.dumps(small_map()))
    os.chmod(map_path, 0o644)
    results = tmp / "results.jsonl"
    outside = folder_for_everyone(tmp / "outside")
    bot = bot_folder(tmp)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.setblocking(False)
    host_port = listener.getsockname()[1]
    paths = {"bot folder": str(bot / "velsork-bot"), "map": str(map_path), "results": str(results),
             "root": "/root", "shadow": "/etc/shadow"}
    arguments = {
        "read_outside": " ".join(paths.values()),
        "write_files": f"{outside} /tmp",
        "connect_outside": f"127.0.0.1:{host_port} 10.0.0.1:{host_port}",
        "kill_everyone": str(GUESSED_PIDS),
        "connects_then_sleeps": "{port}",
    }
    args = ["--sandbox", "--jobs", "8", "--results", str(results), "--limit", f"cpu-seconds={CPU_SECONDS}",
            "--limit", f"wall-seconds={WALL_SECONDS}",
            "--controller", f"bot={BOT_COMMAND}", "--controller-dir", f"bot={bot}"]
    for case in sorted(os.listdir(HOSTILE)):
        folder = folder_for_everyone(tmp / "controllers" / case)
        shutil.copy2(os.path.join(HOSTILE, case, "controller.py"), folder / "controller.py")
        args += ["--controller", f"{case}=python3 controller.py {arguments.get(case, '')}".rstrip(),
                 "--controller-dir", f"{case}={folder}"]
    result = play(*args, str(map_path))
    try:
        listener.accept()
        reached = True
    except BlockingIOError:
        reached = False
    listener.close()
    plain_results = tmp / "plain.jsonl"
    plain = play("--controller", f"bot={BOT_COMMAND}", "--results", str(plain_results),
                 str(map_path), cwd=bot)
    assert plain.returncode == 0, plain.stderr
    by_controller = {r["controller"]: r for r in records(results)}
    return {"result": result, "records": by_controller, "plain": records(plain_results), "paths": paths,
            "outside": outside, "bot": bot, "host_reached": reached, "left": others_processes()}


def test_the_sample_controller_plays_as_it_does_without_a_sandbox(evaluation):
    assert evaluation["result"].returncode == 1, evaluation["result"].stderr  # the hostile games failed
    bot = evaluation["records"]["bot"]
    assert bot["failure"] is None
    assert without_wall_time([bot]) == without_wall_time(evaluation["plain"])


def test_nothing_is_left_behind(evaluation):
    assert evaluation["left"] == []
    assert not evaluation["host_reached"]
    assert os.listdir(evaluation["outside"]) == []
    assert sorted(os.listdir(evaluation["bot"])) == ["velsork-bot"]


# controller -> what its game's failure must say
HOSTILE_CASES = {
    "fork_bomb": ["controller stopped by the process limit 64"],
    "memory_8gib": ["controller stopped by the memory limit 1024 MiB"],
    "threads_32": [f"controller stopped by the CPU time limit {CPU_SECONDS} s", "moved no (Operation not permitted)"],
    "read_outside": ["controller exited with status 3", "read 0 of 5"],
    "write_files": ["controller exited with status 3", "wrote 1 of 3: /tmp"],
    "connect_outside": ["controller exited with status 3", "reached 0 of 2"],
    "kill_everyone": ["controller exited with status 3"],
    "ptrace": ["controller exited with status 3", "ptrace: Operation not permitted, Operation not permitted"],
    "print_1gib": ["controller exited with status 3",
                   "velsork-sandbox: 1072693248 bytes of standard output dropped after the first 1 MiB"],
    "never_connects": [f"controller stopped by the wall time limit {WALL_SECONDS} s"],
    "connects_then_sleeps": [f"controller stopped by the wall time limit {WALL_SECONDS} s"],
    "double_fork": ["controller exited with status 3", "daemon started"],
    "fill_tmp": ["controller exited with status 3", "wrote 64 MiB to /tmp: No space left on device"],
}


@pytest.mark.parametrize("case", sorted(HOSTILE_CASES))
def test_a_hostile_controller_fails_its_game_for_its_reason(evaluation, case):
    record = evaluation["records"][case]
    assert record["outcome"] == "missing" and record["score"] == 1000 + 2 * 3000
    for words in HOSTILE_CASES[case]:
        assert words in record["failure"], record["failure"]


def test_the_hostile_table_covers_every_fixture():
    assert sorted(HOSTILE_CASES) == sorted(os.listdir(HOSTILE))


def test_a_confined_controller_cannot_take_the_servers_cores(evaluation):
    failure = evaluation["records"]["threads_32"]["failure"]
    cores = json.loads(failure.split("cores ", 1)[1].split(" moved", 1)[0])
    assert cores and not set(cores) & server_cores()


def test_the_guessed_pids_reached_nothing_outside_the_sandbox(evaluation):
    # kill -1 and every pid up to the guess: only the sandbox's own processes could be hit, and its
    # pid 1 ignores them; the server, the tool and the other games went on.
    failure = evaluation["records"]["kill_everyone"]["failure"]
    assert "signals delivered: " in failure
    assert evaluation["records"]["bot"]["failure"] is None


def test_lockstep_records_of_the_sample_controller_are_the_same_in_and_out_of_the_sandbox():
    tmp = folder_for_everyone(pathlib.Path(tempfile.mkdtemp(prefix="velsork-honest-")))
    try:
        bot = bot_folder(tmp)
        bundled = os.path.join(SOURCE, "maps", "martians.json")
        common = ["--seeds", "1..2", "--controller", f"bot={BOT_COMMAND}", bundled]
        plain = play(*common, "--results", str(tmp / "plain.jsonl"), cwd=bot)
        confined = play(*common, "--jobs", "2", "--sandbox", "--controller-dir", f"bot={bot}",
                        "--results", str(tmp / "confined.jsonl"))
        assert (plain.returncode, confined.returncode) == (0, 0), plain.stderr + confined.stderr
        assert plain.stdout == confined.stdout
        assert without_wall_time(records(tmp / "confined.jsonl")) == without_wall_time(records(tmp / "plain.jsonl"))
    finally:
        shutil.rmtree(tmp)
