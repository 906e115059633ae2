"""The in-process game against `velsork-fast --lockstep`: the same map,
seed and scripted controller give the same bytes, every one of them, and
the same result lines."""

import subprocess

import pytest

import velsork

from conftest import ScriptedController, free_port, program

TIMEOUT_S = 120


def in_process(map_path, seed):
    game, controller = velsork.Game(map_path, seed), ScriptedController()
    out = game.step(b"")
    stream = out
    while not game.finished:
        out = game.step(controller.answer(velsork.parse(out)))
        stream += out
    return stream, game.result_lines


def over_tcp(map_path, seed):
    port = free_port()
    server = subprocess.Popen([program("velsork-fast"), "--lockstep", "--seed", f"{seed[0]},{seed[1]}",
                               "--port", str(port), map_path],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # A seed other than the server's is shown on a line of its own first.
        seed_line = [] if seed == (42, 27) else [server.stdout.readline()]
        assert seed_line in ([], [f"seed {seed[0]},{seed[1]}\n"]), seed_line
        waiting = server.stdout.readline()
        assert waiting == f"waiting for client connection on port {port}\n", server.stderr.read()
        controller, stream, since_telemetry = ScriptedController(), b"", []
        with velsork.Client("127.0.0.1", port, timeout=TIMEOUT_S) as client:
            while (text := client.receive_bytes()) is not None:
                stream += text
                since_telemetry.append(velsork.parse_message(text))
                if since_telemetry[-1].kind == "T":
                    client.answer(controller.answer(since_telemetry))
                    since_telemetry = []
        out, err = server.communicate(timeout=TIMEOUT_S)
        assert server.returncode == 0, err
        return stream, (waiting + out).splitlines()[1:]
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


@pytest.mark.parametrize("seed", [(42, 27), (7, 3), (1234567, 891)])
def test_in_process_game_sends_the_lockstep_servers_bytes(event_map, seed):
    mine, my_lines = in_process(event_map, seed)
    theirs, their_lines = over_tcp(event_map, seed)
    records = velsork.parse(mine)
    kinds = {r.kind for r in records}
    assert {"B", "C"} <= kinds and [r.kind for r in records].count("E") == 4, "the map no longer bounces, crashes"
    assert any(r.kind == "T" and r.martians for r in records), "no martian is ever in view"
    assert len(mine) == len(theirs)
    assert mine == theirs
    assert my_lines == their_lines
