"""velsork-sandbox on its own, and the command line of velsork-play
--sandbox: what a confined command sees and may do, its exit status, its
status file, the line naming a limit or the cause of no sandbox, and
--check."""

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
SANDBOX = os.path.join(SOURCE, "tools", "velsork-sandbox", "sandbox.py")
PLAY = os.path.join(SOURCE, "tools", "velsork-play", "play.py")
FAST = os.path.join(BUILD, "tools", "velsork-fast", "velsork-fast")

sys.path.insert(0, os.path.join(SOURCE, "tools", "velsork-play"))


def sandbox(*args, env=None, timeout=60):
    return subprocess.run([sys.executable, SANDBOX, *args], capture_output=True, text=True, timeout=timeout,
                          stdin=subprocess.DEVNULL, env=env)


@pytest.fixture
def folder():
    """A controller's folder that the sandbox's own user may read (not
    under pytest's temporary folder, which is for its user alone)."""
    f = pathlib.Path(tempfile.mkdtemp(prefix="velsork-sandbox-test-"))
    os.chmod(f, 0o755)
    (f / "mine.txt").write_text("its own file\n")
    os.chmod(f / "mine.txt", 0o644)
    yield f
    shutil.rmtree(f)


def python(folder, code, *options, **kwargs):
    return sandbox("--dir", str(folder), *options, "--", "python3", "-c", code, **kwargs)


def test_a_confined_command_sees_its_folder_the_system_and_nothing_else(folder):
    code = """
import os, socket
print(open("mine.txt").read().strip())
print(os.getcwd())
print(sorted(os.listdir("/")))
print(sorted(os.environ))
print(os.getpid(), sorted(n for n in os.listdir("/proc") if n.isdigit()))
print([name for _, name in socket.if_nameindex()])
print(open("/proc/self/status").read().split("NoNewPrivs:")[1].split()[0])
print(open("/proc/self/status").read().split("CapEff:")[1].split()[0])
print(os.getuid() != 0)
"""
    r = python(folder, code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "its own file"
    assert lines[1] == str(folder)
    top = eval(lines[2])
    assert set(top) <= {"bin", "dev", "etc", "lib", "lib32", "lib64", "libx32", "proc", "sbin", "tmp", "usr"}
    assert "root" not in top and "home" not in top
    assert eval(lines[3]) == ["HOME", "LANG", "PATH", "PWD", "TMPDIR"]
    pid, pids = lines[4].split(" ", 1)
    assert int(pid) <= 3 and len(eval(pids)) <= 3  # bwrap's pid 1, the command, at most prlimit's exec
    assert eval(lines[5]) == ["lo"]
    assert lines[6:] == ["1", "0000000000000000", "True"]


@pytest.mark.parametrize("code, status", [
    ("raise SystemExit(7)", 7),
    ("import os, signal; os.kill(os.getpid(), signal.SIGTERM)", 128 + 15),
])
def test_the_exit_status_is_the_commands(folder, code, status):
    r = python(folder, code)
    assert (r.returncode, r.stderr) == (status, "")


@pytest.mark.parametrize("code, options, line", [
    ("b = [bytearray(b'1') * (32 << 20) for _ in range(64)]", ["--memory", "256"], "memory limit 256 MiB"),
    ("import threading, time\nfor _ in range(40): threading.Thread(target=time.sleep, args=(30,)).start()",
     ["--processes", "16"], "process limit 16"),
    ("while True: pass", ["--cpu-seconds", "1"], "CPU time limit 1 s"),
    ("import time; time.sleep(30)", ["--wall-seconds", "1"], "wall time limit 1 s"),
])
def test_a_limit_ends_the_command_with_one_line_naming_it(folder, tmp_path, code, options, line):
    status_file = tmp_path / "status.json"
    r = python(folder, code, *options, "--status-file", str(status_file))
    assert r.returncode == 137
    assert r.stderr.splitlines()[-1] == f"velsork-sandbox: stopped by the {line}"
    status = json.loads(status_file.read_text())
    assert status["limit"] == line and status["status"] == 137
    assert status["enforcer"] == ("cgroup" if os.geteuid() == 0 else "rlimit")


def test_output_beyond_the_limit_is_counted_and_dropped(folder, tmp_path):
    status_file = tmp_path / "status.json"
    code = "import sys\nsys.stdout.write('o' * (3 << 20))\nsys.stderr.write('e' * 100)"
    r = python(folder, code, "--output-limit", "1", "--status-file", str(status_file))
    assert r.returncode == 0
    assert r.stdout == "o" * (1 << 20)
    assert r.stderr == "e" * 100 + "velsork-sandbox: 2097152 bytes of standard output dropped after the first 1 MiB\n"
    status = json.loads(status_file.read_text())
    assert status["kept"] == {"stdout": 1 << 20, "stderr": 100}
    assert status["dropped"] == {"stdout": 2 << 20, "stderr": 0}


def test_its_tmp_is_private_bounded_and_gone_afterwards(folder):
    code = """
import os
with open("/tmp/mark-of-the-sandbox", "w") as f:
    f.write("x")
s = os.statvfs("/tmp")
print(s.f_blocks * s.f_frsize >> 20)
"""
    r = python(folder, code, "--tmp-size", "8")
    assert (r.returncode, r.stdout) == (0, "8\n"), r.stderr
    assert not os.path.exists("/tmp/mark-of-the-sandbox")


def test_a_game_s_network_is_joined_and_nothing_else_is_reached(folder):
    # A "server" in a network namespace of its own, as velsork-play starts one.
    from velsork_play import confinement
    r, w = os.pipe()
    listener = ("import socket\ns = socket.create_server(('127.0.0.1', 17676))\nprint('up', flush=True)\n"
                "c, _ = s.accept()\nprint(c.recv(5).decode(), flush=True)")
    server = subprocess.Popen(confinement.server_command([sys.executable, "-c", listener], w), pass_fds=(w,),
                              stdout=subprocess.PIPE, text=True)
    os.close(w)
    try:
        pid = confinement.read_server_pid(r)
        assert server.stdout.readline() == "up\n"
        host = socket.create_server(("127.0.0.1", 0))
        code = (f"import socket\ns = socket.create_connection(('127.0.0.1', 17676)); s.send(b'hello')\n"
                f"try:\n  socket.create_connection(('127.0.0.1', {host.getsockname()[1]}), timeout=2)\n"
                "  print('reached the host')\nexcept OSError as e:\n  print('refused')")
        c = python(folder, code, "--net-of", str(pid))
        assert (c.returncode, c.stdout) == (0, "refused\n"), c.stderr
        assert server.stdout.readline() == "hello\n"
        host.close()
    finally:
        server.kill()
        server.wait()


@pytest.fixture
def extra():
    """A folder for --ro, readable by the sandbox's own user, with a file."""
    f = pathlib.Path(tempfile.mkdtemp(prefix="velsork-sandbox-extra-"))
    os.chmod(f, 0o755)
    (f / "kit.txt").write_text("the kit\n")
    os.chmod(f / "kit.txt", 0o644)
    yield f
    shutil.rmtree(f)


# What a command may read and write of its folder, of --ro paths, and of
# the rest: each case tries one path and prints what became of it.
ACCESS = """
import sys
path, mode = sys.argv[1], sys.argv[2]
try:
    if mode == "read":
        print(open(path).read().strip())
    else:
        with open(path, "w") as f:
            f.write("written")
        print("wrote")
except OSError as e:
    print(type(e).__name__, e.errno in (13, 30))
"""


@pytest.mark.parametrize("options, target, mode, seen", [
    (["--ro", "{extra}"], "{extra}/kit.txt", "read", "the kit"),
    (["--ro", "{extra}/kit.txt"], "{extra}/kit.txt", "read", "the kit"),
    (["--ro", "{extra}"], "{extra}/new.txt", "write", "OSError True"),
    (["--ro", "{extra}"], "{extra}/kit.txt", "write", "OSError True"),
    ([], "{extra}/kit.txt", "read", "FileNotFoundError False"),
    ([], "{folder}/new.txt", "write", "OSError True"),
    (["--writable"], "{folder}/new.txt", "write", "wrote"),
    (["--writable"], "{folder}/mine.txt", "write", "wrote"),
    (["--writable", "--ro", "{extra}"], "{extra}/new.txt", "write", "OSError True"),
    (["--writable"], "/usr/new.txt", "write", "OSError True"),
    (["--writable", "--ro", "{folder}/mine.txt"], "{folder}/mine.txt", "write", "OSError True"),
    (["--ro-at", "{extra}", "/opt/kit"], "/opt/kit/kit.txt", "read", "the kit"),
    (["--ro-at", "{extra}", "/opt/kit"], "/opt/kit/new.txt", "write", "OSError True"),
    (["--ro-at", "{extra}", "/opt/kit"], "{extra}/kit.txt", "read", "FileNotFoundError False"),
    (["--dir-at", "/submission"], "/submission/mine.txt", "read", "its own file"),
    (["--dir-at", "/submission"], "{folder}/mine.txt", "read", "FileNotFoundError False"),
    (["--dir-at", "/submission", "--writable"], "/submission/new.txt", "write", "wrote"),
    (["--rw-at", "{extra}", "/out"], "/out/new.txt", "write", "wrote"),
    (["--rw-at", "{extra}", "/out"], "{folder}/new.txt", "write", "OSError True"),
])
def test_ro_paths_are_readable_only_and_writable_writes_only_inside_its_folder(folder, extra, options, target,
                                                                                mode, seen):
    def fill(text):
        return text.format(folder=folder, extra=extra)
    r = sandbox("--dir", str(folder), *map(fill, options), "--", "python3", "-c", ACCESS, fill(target), mode)
    assert (r.returncode, r.stdout) == (0, seen + "\n"), r.stderr
    if seen == "wrote":
        inside = fill(target)
        for there, host in (("/submission/", folder), ("/out/", extra)):
            if inside.startswith(there):
                inside = str(host / inside.removeprefix(there))
        written = pathlib.Path(inside)
        assert written.read_text() == "written"
        assert written.stat().st_uid == os.geteuid()  # handed back to the folder's owner
        assert folder.stat().st_uid == extra.stat().st_uid == os.geteuid()
    else:
        assert not (extra / "new.txt").exists() and not (folder / "new.txt").exists()
        assert (folder / "mine.txt").read_text() == "its own file\n"
        assert (extra / "kit.txt").read_text() == "the kit\n"


def test_uid_is_roots_to_choose(folder, tmp_path):
    # This file runs once as root and once as an ordinary user, so each
    # side of the rule is checked in every test run.
    if os.geteuid() != 0:
        r = sandbox("--dir", ".", "--uid", "1234567", "--", "true")
        assert r.returncode == 2
        assert r.stderr.splitlines()[-1].endswith(
            "--uid is for root: an ordinary user's command runs under its own user id")
        return
    # As root, from a folder only root may enter (under pytest's folder).
    private = tmp_path / "private"
    shutil.copytree(folder, private)
    os.chmod(private, 0o755)
    r = sandbox("--dir", str(private), "--dir-at", "/submission", "--uid", "1234567", "--writable", "--",
                "python3", "-c", "import os; print(os.getuid(), os.getgid(), open('mine.txt').read().strip()); "
                "open('made', 'w').write('x'); print(os.stat('made').st_uid)")
    assert (r.returncode, r.stdout) == (0, "1234567 1234567 its own file\n1234567\n"), r.stderr
    assert (private / "made").stat().st_uid == 0


def test_an_ro_path_that_is_not_there_is_the_cause_of_no_sandbox(folder, tmp_path):
    mark = tmp_path / "ran"
    r = sandbox("--dir", str(folder), "--ro", str(tmp_path / "none"), "--", "/usr/bin/touch", str(mark))
    assert (r.returncode, r.stdout) == (125, "")
    assert r.stderr == f"velsork-sandbox: cannot make a sandbox: --ro {tmp_path / 'none'}: no such file or folder\n"
    assert not mark.exists()


def test_no_bwrap_is_one_line_naming_the_cause_before_anything_runs(folder, tmp_path):
    env = dict(os.environ, PATH=str(tmp_path / "empty"))
    mark = tmp_path / "ran"
    r = sandbox("--dir", str(folder), "--", "/usr/bin/touch", str(mark), env=env)
    assert (r.returncode, r.stdout) == (125, "")
    assert r.stderr == "velsork-sandbox: cannot make a sandbox: bwrap not found on PATH: install bubblewrap\n"
    assert not mark.exists()
    check = sandbox("--check", env=env)
    assert check.returncode == 1
    assert check.stdout.splitlines()[-1] == ("velsork-sandbox: no sandbox on this machine: "
                                            "bwrap not found on PATH: install bubblewrap")


def test_check_says_what_enforces_each_limit():
    r = sandbox("--check", "--memory", "512")
    assert r.returncode == 0, r.stdout + r.stderr
    lines = dict(line.split(":", 1) for line in r.stdout.splitlines())
    assert lines["namespaces"].strip().startswith("yes")
    by_cgroup = os.geteuid() == 0
    assert lines["memory 512 MiB"].strip() == ("cgroup memory limit (the kernel's OOM killer)" if by_cgroup else
                                               "the supervisor, summing resident memory every 20 ms")
    assert lines["processes 64"].strip() == ("cgroup pids.max" if by_cgroup else
                                             "RLIMIT_NPROC in the sandbox's own user namespace")


@pytest.mark.parametrize("args, error", [
    ([], "--dir DIR is required (or --check)"),
    (["--dir", "."], "no COMMAND: give it after --"),
    (["--check", "--dir", ".", "--", "true"], "--check takes no --dir and no COMMAND"),
    (["--dir", ".", "--memory", "0", "--", "true"], "--memory must be more than 0"),
    (["--dir", ".", "--cpus", "3-1", "--", "true"], "the range 3-1 is empty"),
    (["--dir", ".", "--setenv", "NOVALUE", "--", "true"], "--setenv: 'NOVALUE' is not NAME=VALUE"),
    (["--dir", ".", "--ro", "lib", "--", "true"], "--ro lib: give an absolute path"),
    (["--dir", ".", "--dir-at", "inside", "--", "true"], "--dir-at inside: give an absolute path"),
    (["--dir", ".", "--rw-at", "/tmp", "out", "--", "true"], "--rw-at out: give an absolute path"),
    (["--dir", ".", "--status-file", "/no/such/folder/s.json", "--", "true"],
     "--status-file /no/such/folder/s.json: No such file or directory"),
])
def test_usage_errors(args, error):
    r = sandbox(*args)
    assert r.returncode == 2
    assert r.stderr.splitlines()[-1].endswith(error), r.stderr


def play(*args, env=None):
    return subprocess.run([sys.executable, PLAY, "--fast", FAST, *args], capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL, env=env)


@pytest.mark.parametrize("args, error", [
    (["--sandbox", "--controller", "a=./a"], "--sandbox needs --controller-dir a=DIR: the folder the controller runs in"),
    (["--controller", "a=./a", "--controller-dir", "a=."], "--controller-dir and --limit are for --sandbox"),
    (["--sandbox", "--controller", "a=./a", "--controller-dir", "b=."], "--controller-dir b: no controller of that name"),
    (["--sandbox", "--controller", "a=./a", "--controller-dir", "a=.", "--limit", "disk=3"],
     "--limit: 'disk=3' is not NAME=VALUE with NAME one of memory, processes, cpu-seconds, wall-seconds, tmp-size, "
     "output-limit"),
    (["--sandbox", "--controller", "a=./no-such-bot", "--controller-dir", "a=."],
     "--controller a: no such program in"),
    (["--sandbox", "--controller", "a=python3 -c pass", "--controller-dir", "a=.", "--limit", "processes=2.5"],
     "--sandbox: no sandbox for a: velsork-sandbox: error: argument --processes: 2.5 is not a whole number"),
])
def test_play_sandbox_usage_errors(args, error):
    r = play(*args, os.path.join(SOURCE, "maps", "default.json"))
    assert r.returncode == 2
    assert error in r.stderr, r.stderr


@pytest.mark.parametrize("where", [[], ["--dask", "local:1"]])
def test_play_without_a_sandbox_stops_before_any_game(folder, tmp_path, where):
    env = dict(os.environ, PATH=str(tmp_path / "empty"))
    results = tmp_path / "r.jsonl"
    r = play("--sandbox", "--controller", "a=python3 -c pass", "--controller-dir", f"a={folder}",
             "--results", str(results), *where, os.path.join(SOURCE, "maps", "default.json"), env=env)
    assert r.returncode == 2
    assert r.stderr.strip().splitlines()[-1].endswith("bwrap not found on PATH: install bubblewrap"), r.stderr
    assert not results.exists() or results.read_text() == ""


def test_a_worker_that_cannot_make_a_sandbox_refuses_the_game(folder):
    from velsork_play import confinement, games
    with open(os.path.join(SOURCE, "maps", "default.json"), "rb"):
        info = games.read_map(os.path.join(SOURCE, "maps", "default.json"))
    broken = confinement.Confinement(("/bin/false",), str(folder))
    game = games.Game("a", "python3 -c pass", info, None, str(folder), broken)
    recs = games.play(game, games.Servers("lockstep", FAST)).records
    assert all(r["outcome"] == "missing" for r in recs)
    assert recs[0]["failure"].startswith(f"controller refused: no sandbox on {socket.gethostname()}: ")
    assert recs[0]["controller_status"] is None and recs[0]["server_status"] is None


def test_real_time_games_on_the_fixed_port_play_side_by_side(folder, tmp_path):
    # Each game's server listens on 17676 of a network namespace of its own: two at once do not collide.
    shutil.copy2(os.path.join(BUILD, "tools", "velsork-bot", "velsork-bot"), folder / "velsork-bot")
    short = folder / "short.json"
    run = {"vehicle": {"x": 0, "y": -20, "dir": 90}, "enemies": []}
    params = {"maxSpeed": 15, "accel": 6, "brake": 8, "turn": 45, "hardTurn": 100, "rotAccel": 0,
              "frontView": 45, "rearView": 8}
    short.write_text(json.dumps({"size": 60, "timeLimit": 4000, "vehicleParams": params, "martianParams": params,
                                 "craters": [], "boulders": [], "runs": [run]}))
    bot = "env ASAN_OPTIONS=detect_leaks=0 ./velsork-bot --quiet"  # LeakSanitizer needs ptrace
    results = tmp_path / "r.jsonl"
    r = subprocess.run([sys.executable, PLAY, "--server", os.path.join(BUILD, "server"), "--sandbox", "--jobs", "2",
                        "--controller", f"a={bot}", "--controller-dir", f"a={folder}",
                        "--controller", f"b={bot}", "--controller-dir", f"b={folder}",
                        "--results", str(results), str(short)],
                       capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    recs = [json.loads(line) for line in results.read_text().splitlines()]
    assert sorted((x["controller"], x["outcome"], x["failure"]) for x in recs) == [
        ("a", "reached home", None), ("b", "reached home", None)]
