"""The examples on the package: the training example learns in-process and
its policy plays the same game over TCP against the lockstep server."""

import re
import subprocess
import sys

from conftest import SOURCE_DIR, free_port, program


def against_lockstep_server(map_path, *arguments):
    """train_cem.py with these arguments, playing a lockstep server at the end."""
    port = free_port()
    server = subprocess.Popen([program("velsork-fast"), "--lockstep", "--port", str(port), map_path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline() == f"waiting for client connection on port {port}\n"
        r = subprocess.run([sys.executable, str(SOURCE_DIR / "examples" / "train_cem.py"), "--map", map_path,
                            "--connect", f"127.0.0.1:{port}", *arguments],
                           capture_output=True, text=True, timeout=300)
        assert r.returncode == 0, r.stderr
        server.communicate(timeout=60)
        assert server.returncode == 0
        return r
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def test_the_trained_policy_scores_over_tcp_what_it_scored_in_process(tmp_path, default_map):
    curve, saved = tmp_path / "curve.csv", tmp_path / "policy.npz"
    r = against_lockstep_server(default_map, "--minutes", "0.05", "--population", "16", "--elite", "4",
                                "--threads", "2", "--curve", str(curve), "--policy", str(saved))
    rows = curve.read_text().splitlines()
    assert rows[0] == "generation,seconds,env_steps,best_ms,elite_ms,population_ms" and len(rows) >= 2
    first = [float(v) for v in rows[1].split(",")]
    assert first[0] == 1 and first[2] > 0 and 0 < first[3] <= first[4]  # the best, the elite's mean
    in_process = re.search(r"the mean policy in-process: mean score (\d+) ms per run", r.stdout)
    over_tcp = re.search(r"mean score (\d+) ms per run\n$", r.stdout)
    assert in_process and over_tcp, r.stdout
    assert len(re.findall(r"^run \d: score \d+$", r.stdout, re.M)) == 5
    # The lockstep server plays the in-process game: the same scores.
    assert in_process.group(1) == over_tcp.group(1)
    # The saved policy, played again, plays the same game.
    replayed = against_lockstep_server(default_map, "--play", str(saved))
    assert replayed.stdout.splitlines()[-6:] == r.stdout.splitlines()[-6:]
