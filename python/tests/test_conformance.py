"""The environment contract Gymnasium documents, checked without gymnasium:
what its environment checker looks at (the signatures, spaces that hold
every observation, seeding through np_random, determinism, reset after the
end, render shapes, close), on one map, on several maps and batched."""

import inspect

import numpy as np
import pytest

import velsork

from conftest import map_path

MAPS = [map_path(name) for name in ("default.json", "martians.json", "craters.json")]

ENVS = {
    "one map": lambda **kw: velsork.Env(map_path("martians.json"), **kw),
    "several maps": lambda **kw: velsork.Env(maps=MAPS, **kw),
    "generated maps": lambda **kw: velsork.Env(generate={"objects": 40, "martians": 3, "size": 120}, **kw),
}


def is_space(space):
    return all(hasattr(space, name) for name in ("sample", "contains", "seed", "shape", "dtype"))


def play(env, seed, steps, actions=None):
    """(observations, rewards, terminated flags) of `steps` steps from
    reset(seed=seed), resetting at every end; actions from the action
    space seeded with the seed unless given."""
    env.action_space.seed(seed)
    obs, _ = env.reset(seed=seed)
    trace = [(obs, 0.0, False)]
    for k in range(steps):
        action = env.action_space.sample() if actions is None else actions[k % len(actions)]
        obs, reward, terminated, truncated, _ = env.step(action)
        trace.append((obs, reward, terminated))
        if terminated or truncated:
            obs, _ = env.reset()
            trace.append((obs, 0.0, False))
    return trace


def same(a, b):
    return len(a) == len(b) and all(np.array_equal(x[0], y[0]) and x[1:] == y[1:] for x, y in zip(a, b))


@pytest.mark.parametrize("kind", ENVS)
def test_env_contract(kind):
    make = ENVS[kind]
    env = make(render_mode="rgb_array")
    # The API's attributes and signatures.
    assert is_space(env.action_space) and is_space(env.observation_space)
    assert env.observation_space.dtype == np.float32
    assert np.all(np.isfinite(env.observation_space.low)) and np.all(np.isfinite(env.observation_space.high))
    assert "rgb_array" in env.metadata["render_modes"] and env.metadata["render_fps"] > 0
    assert env.unwrapped is env and env.render_mode == "rgb_array"
    reset = inspect.signature(env.reset).parameters
    assert reset["seed"].kind == reset["options"].kind == inspect.Parameter.KEYWORD_ONLY
    assert list(inspect.signature(env.step).parameters) == ["action"]
    # Seeding: np_random is a Generator that reset(seed=...) sets.
    env.reset(seed=5)
    assert isinstance(env.np_random, np.random.Generator)
    state = env.np_random.bit_generator.state
    env.reset(seed=5)
    assert env.np_random.bit_generator.state == state
    env.reset(seed=6)
    assert env.np_random.bit_generator.state != state
    # Types, and observations inside the space, over episode ends.
    obs, info = env.reset(seed=1)
    assert isinstance(info, dict) and env.observation_space.contains(obs)
    ends = 0
    for _ in range(1500):
        obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
        assert env.observation_space.contains(obs), obs
        assert type(reward) is float and type(terminated) is bool and type(truncated) is bool
        assert isinstance(info, dict)
        if terminated or truncated:
            ends += 1
            obs, info = env.reset()  # reset after the end
            assert env.observation_space.contains(obs)
    assert ends >= 2, "too few episode ends to show the reset after the end"
    # Determinism: the same seed, the same steps.
    assert same(play(make(), 3, 400), play(make(), 3, 400))
    assert same(play(env, 3, 400), play(env, 3, 400))
    # Rendering: an RGB image; without a render mode, nothing.
    frame = env.render()
    assert frame.dtype == np.uint8 and frame.ndim == 3 and frame.shape[2] == 3
    plain = make()
    plain.reset(seed=1)
    with pytest.warns(UserWarning):
        assert plain.render() is None
    # close: idempotent, and the end of every other call.
    env.close()
    env.close()
    for call in (lambda: env.reset(), lambda: env.step(0), lambda: env.render()):
        with pytest.raises(velsork.ClosedError):
            call()


@pytest.mark.parametrize("maps", [[map_path("martians.json")], MAPS], ids=["one map", "several maps"])
def test_vector_env_contract(maps):
    n = 5
    vec = velsork.VectorEnv(maps=maps, n=n, threads=2, render_mode="rgb_array") if len(maps) > 1 else \
        velsork.VectorEnv(maps[0], n, threads=2, render_mode="rgb_array")
    assert vec.num_envs == n and vec.metadata["autoreset_mode"] == "NextStep"
    assert is_space(vec.single_action_space) and is_space(vec.single_observation_space)
    assert vec.action_space.shape == (n,) and np.all(vec.action_space.nvec == vec.single_action_space.n)
    assert vec.observation_space.shape == (n,) + vec.single_observation_space.shape
    assert vec.unwrapped is vec
    # Seeds: an int seeds environment i with seed + i, a list each its own.
    obs, info = vec.reset(seed=7)
    assert vec.observation_space.contains(obs) and info["_run"].all()
    listed, _ = velsork.VectorEnv(maps=maps, n=n).reset(seed=[7 + i for i in range(n)])
    assert np.array_equal(obs, listed)
    single = velsork.Env(maps=maps) if len(maps) > 1 else velsork.Env(maps[0])
    assert np.array_equal(obs[2], single.reset(seed=9)[0])
    # Steps: batched types, infos as arrays with their masks.
    ended = np.zeros(n, bool)
    for _ in range(800):
        actions = vec.action_space.sample()
        assert vec.action_space.contains(actions)
        obs, rewards, terminated, truncated, infos = vec.step(actions)
        assert vec.observation_space.contains(obs)
        assert rewards.shape == terminated.shape == truncated.shape == (n,) and terminated.dtype == np.bool_
        for key, value in infos.items():
            if not key.startswith("_"):
                mask = infos["_" + key]
                assert value.shape == mask.shape == (n,) and mask.dtype == np.bool_
        assert np.array_equal(infos["_outcome"], terminated) and np.array_equal(infos["_score_ms"], terminated)
        assert all(infos["outcome"][i] is not None for i in np.flatnonzero(terminated))
        assert all(infos["events"][i] for i in np.flatnonzero(infos["_events"]))
        ended |= terminated
    assert ended.all(), "an environment never ended an episode"
    # reset_mask: only those environments start again.
    before = obs.copy()
    mask = np.array([True, False, True, False, False])
    obs, info = vec.reset(options={"reset_mask": mask})
    assert np.array_equal(info["_run"], mask) and np.array_equal(obs[~mask], before[~mask])
    assert np.all(obs[mask][:, 0] == 0.0)  # run time 0: a new episode
    frames = vec.render()
    assert len(frames) == n and all(f.shape == (604, 854, 3) and f.dtype == np.uint8 for f in frames)
    vec.close()
    vec.close()
    with pytest.raises(velsork.ClosedError):
        vec.step(np.zeros(n, int))
