"""Episode variety: the seeds of later games, several maps, generated maps,
random starts, each deterministic under a seed; and the registered ids."""

import subprocess
import sys

import numpy as np
import pytest

import velsork

from conftest import SOURCE_DIR, map_path

GENMAP = SOURCE_DIR / "tools" / "velsork-genmap" / "genmap.py"


def episode_starts(env, episodes, seed):
    """(info["seed"], info["run"], first observation) of each episode, every
    one played out with action 1."""
    starts = []
    for k in range(episodes):
        obs, info = env.reset(seed=seed) if k == 0 else env.reset()
        starts.append((info["seed"], info["run"], obs))
        terminated = False
        while not terminated:
            _, _, terminated, _, _ = env.step(1)
    return starts


def test_later_games_draw_their_seeds_from_np_random_unless_fixed():
    runs = velsork.Map.load(map_path("martians.json")).runs
    drawn = episode_starts(velsork.Env(map_path("martians.json")), 3 * runs, seed=4)
    assert [s[1] for s in drawn] == list(range(runs)) * 3
    games = [{s[0] for s in drawn[k * runs:(k + 1) * runs]} for k in range(3)]
    assert all(len(g) == 1 for g in games), "a seed changed within a game"
    seeds = [g.pop() for g in games]
    assert seeds[0] == (4, 27) and len(set(seeds)) == 3
    again = episode_starts(velsork.Env(map_path("martians.json")), 3 * runs, seed=4)
    assert [s[0] for s in again] == [s[0] for s in drawn]
    fixed = episode_starts(velsork.Env(map_path("martians.json"), game_seeds="fixed"), 3 * runs, seed=4)
    assert {s[0] for s in fixed} == {(4, 27)}


@pytest.mark.parametrize("kwargs", [
    {"maps": [map_path("default.json"), map_path("martians.json"), map_path("craters.json")]},
    {"maps": str(SOURCE_DIR / "maps")},
    {"generate": {"objects": 50, "martians": 4, "size": 150}},
    {"map_path": map_path("martians.json"), "random_start": True},
], ids=["a list of maps", "a folder of maps", "generated maps", "random starts"])
def test_each_episode_is_drawn_and_the_same_seed_draws_the_same(kwargs):
    starts = episode_starts(velsork.Env(**kwargs), 8, seed=21)
    twin = episode_starts(velsork.Env(**kwargs), 8, seed=21)
    other = episode_starts(velsork.Env(**kwargs), 8, seed=22)
    assert all(a[:2] == b[:2] and np.array_equal(a[2], b[2]) for a, b in zip(starts, twin))
    positions = {tuple(s[2][1:3]) for s in starts}
    assert len(positions) >= 3, "the episodes do not vary"
    assert positions != {tuple(s[2][1:3]) for s in other}


def test_options_pick_the_map_and_the_run():
    env = velsork.Env(maps=[map_path("default.json"), map_path("martians.json")])
    for index, name in ((1, "martians.json"), (0, "default.json")):
        game = velsork.Game(map_path(name))
        first = velsork.parse(game.step(b""))[-1]
        obs, info = env.reset(options={"map": index, "run": 0})
        assert info["run"] == 0 and info["map"] == index
        assert (obs[1], obs[2]) == (np.float32(first.x), np.float32(first.y))
    with pytest.raises(IndexError, match="no map 2"):
        env.reset(options={"map": 2})


def test_the_map_number_names_the_map_played():
    maps = [map_path("default.json"), map_path("martians.json"), map_path("craters.json")]
    env = velsork.Env(maps=maps, seed=5)
    first_positions = {i: {(m.x, m.y) for m in [velsork.parse(velsork.Game(p).step(b""))[-1]]}
                       for i, p in enumerate(maps)}
    seen = set()
    for _ in range(12):
        obs, info = env.reset(options={"run": 0})
        assert (obs[1], obs[2]) in {(np.float32(x), np.float32(y)) for x, y in first_positions[info["map"]]}
        seen.add(info["map"])
    assert seen == {0, 1, 2}
    generated = velsork.Env(generate={"objects": 20, "size": 80}, seed=5)
    obs, info = generated.reset()
    again = velsork.Env(velsork.generate_map(objects=20, size=80, seed=info["map"]), seed=info["seed"])
    assert np.array_equal(again.reset()[0], obs)


def test_random_starts_stand_clear_of_every_object():
    chosen = velsork.Map.load(map_path("craters.json"))
    env = velsork.Env(chosen, random_start=True, seed=3)
    for _ in range(30):
        obs, _ = env.reset()
        assert chosen.is_free(obs[1], obs[2], 6.0) and obs[0] == 0.0 and obs[5] == 0.0


@pytest.mark.parametrize("options", [
    {"objects": 0, "runs": 1},
    {"objects": 80, "martians": 5, "size": 150, "seed": 9, "runs": 3},
    {"objects": 30, "size": 100, "seed": 2, "crater_share": 1.0, "time_limit": 40000, "runs": 2},
])
def test_generate_map_gives_the_command_lines_map(options):
    arguments = [f"--{key.replace('_', '-')}={value}" for key, value in options.items()]
    text = subprocess.run([sys.executable, str(GENMAP)] + arguments, check=True, capture_output=True,
                          text=True).stdout
    generated = velsork.generate_map(**options)
    assert generated.text == text and generated.runs == options["runs"]


@pytest.mark.parametrize("options,message", [
    ({"objects": 5000, "size": 50}, "holds at most"),
    ({"runs": 0}, "at least 1"),
    ({"size": 10}, "at least 40"),
])
def test_generate_map_refuses_what_the_command_line_refuses(options, message):
    with pytest.raises(ValueError, match=message):
        velsork.generate_map(**options)


def test_registered_ids_make_the_bundled_maps():
    assert {"velsork/Default-v0", "velsork/Martians-v0", "velsork/DefaultVector-v0"} <= set(velsork.registry)
    env = velsork.make("velsork/Martians-v0", objects=2, render_mode="rgb_array")
    assert env.registration.id == "velsork/Martians-v0" and env.registration.entry_point == "velsork.env:Env"
    assert env.registration.max_episode_steps is None and env.registration.kwargs["objects"] == 2
    obs, _ = env.reset(seed=1)
    direct, _ = velsork.Env(map_path("martians.json"), objects=2).reset(seed=1)
    assert np.array_equal(obs, direct)
    vec = velsork.make("velsork/DefaultVector-v0", num_envs=3)
    assert vec.num_envs == 3 and vec.registration.kwargs["n"] == 3
    assert velsork.Env(map_path("default.json")).registration is None
    with pytest.raises(KeyError, match="no environment 'velsork/Nothing-v0'"):
        velsork.make("velsork/Nothing-v0")
    assert velsork.__version__ == (SOURCE_DIR / "CMakeLists.txt").read_text().split("VERSION ")[2].split()[0]
