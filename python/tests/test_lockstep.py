"""The in-process game against `velsork-fast --lockstep`: the same map,
seed and scripted controller give the same bytes, every one of them, and
the same result lines."""

import subprocess

import pytest

import velsork

from conftest import ScriptedController, free_port, program

TIMEOUT_S = 120


def lockstep_supported():
    usage = subprocess.run([program("velsork-fast"), "--help"], capture_output=True, text=True, timeout=30)
    return "--lockstep" in usage.stdout + usage.stderr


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


@pytest.mark.parametrize("seed", [(42, 27), (7, 3)])
def test_in_process_game_sends_the_lockstep_servers_bytes(event_map, seed):
    if not lockstep_supported():
        pytest.skip("velsork-fast of this build has no --lockstep")
    mine, my_lines = in_process(event_map, seed)
    theirs, their_lines = over_tcp(event_map, seed)
    kinds = {r.kind for r in velsork.parse(mine)}
    assert {"B", "C", "S", "E"} <= kinds, "the map no longer shows every event"
    assert len(mine) == len(theirs)
    assert mine == theirs
    assert my_lines == their_lines
