"""velsork.VectorEnv: n games in one call, next-step autoreset."""

import numpy as np
import pytest

import velsork

from conftest import map_path


def separate_envs_step(envs, pending_reset, actions):
    """What n separate Envs give for one step under next-step autoreset."""
    obs, rewards, terminated = [], [], []
    for i, env in enumerate(envs):
        if pending_reset[i]:
            o, _ = env.reset()
            r, term = 0.0, False
        else:
            o, r, term, _, _ = env.step(int(actions[i]))
        pending_reset[i] = term
        obs.append(o)
        rewards.append(r)
        terminated.append(term)
    return np.stack(obs), np.array(rewards), np.array(terminated)


# The episode modes: one map's runs in order, several maps, generated maps,
# random starts; each with its draws from every environment's np_random.
MODES = {
    "runs in order": lambda m: {"map_path": m},
    "fixed seeds": lambda m: {"map_path": m, "game_seeds": "fixed"},
    "several maps": lambda m: {"maps": [m, map_path("martians.json")]},
    "generated maps": lambda m: {"generate": {"objects": 30, "martians": 2, "size": 100}},
    "random starts": lambda m: {"map_path": map_path("martians.json"), "random_start": True},
}


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("mode", MODES)
def test_agrees_with_separate_envs_across_episode_ends(event_map, threads, mode):
    n = 4
    kwargs = MODES[mode](event_map)
    vec = velsork.VectorEnv(n=n, threads=threads, seed=(10, 27), objects=3, **kwargs)
    envs = [velsork.Env(seed=(10 + i, 27), objects=3, **kwargs) for i in range(n)]
    obs, _ = vec.reset()
    assert np.array_equal(obs, np.stack([env.reset()[0] for env in envs]))
    rng = np.random.default_rng(9)
    pending, ends = [False] * n, 0
    for _ in range(600):
        actions = np.where(rng.random(n) < 0.5, 1, rng.integers(0, 9, n))
        got = vec.step(actions)
        want = separate_envs_step(envs, pending, actions)
        assert np.array_equal(got[0], want[0])
        assert np.array_equal(got[1], want[1]) and np.array_equal(got[2], want[2])
        assert not got[3].any()
        for i in np.flatnonzero(got[2]):
            assert got[4]["outcome"][i] is not None and got[4]["score_ms"][i] > 0
        ends += int(got[2].sum())
    assert ends >= 2 * n, "too few episode ends to test the autoreset"


def test_thread_counts_give_the_same_games(martian_map):
    results = []
    for threads in (1, 2, 5):
        vec = velsork.VectorEnv(martian_map, 5, threads=threads)
        assert vec.threads == threads
        trace = [vec.reset()[0]]
        for k in range(150):
            trace.append(vec.step(np.full(5, [1, 0, 3, 0, 0, 4][k % 6]))[0])
        results.append(np.stack(trace))
    assert np.array_equal(results[0], results[1]) and np.array_equal(results[0], results[2])


def test_spaces_metadata_and_bad_actions(event_map):
    vec = velsork.VectorEnv(event_map, 3)
    assert vec.metadata["autoreset_mode"] == "NextStep"
    assert vec.single_action_space.n == 9 and vec.observation_space.shape == (3,) + vec.single_observation_space.shape
    obs, _ = vec.reset(seed=4)
    assert vec.observation_space.contains(obs)
    with pytest.raises(ValueError):
        vec.step(np.zeros(2, np.int64))
    with pytest.raises(ValueError, match=r"actions are 0 .. 8, not 9 \(environment 1\)"):
        vec.step(np.array([0, 9, 0]))
