"""velsork.Env: the checks Gymnasium's environment checker makes, and the
observation, reward and episode rules of the package."""

import math

import numpy as np
import pytest

import velsork
from velsork import spaces
from velsork.env import ACTION_NAMES

from conftest import EVENT_MAP


def rollout(env, actions, seed=None, options=None):
    """Observations, rewards, flags and infos of one episode under a fixed
    action sequence (cycled)."""
    obs, info = env.reset(seed=seed, options=options)
    trace = [(obs, None, False, False, info)]
    k = 0
    while not trace[-1][2]:
        trace.append(env.step(actions[k % len(actions)]))
        k += 1
    return trace


def test_spaces_and_the_types_of_reset_and_step(event_map):
    env = velsork.Env(event_map, objects=3)
    assert isinstance(env.action_space, spaces.Discrete) and env.action_space.n == len(ACTION_NAMES) == 9
    box = env.observation_space
    assert isinstance(box, spaces.Box) and box.dtype == np.float32
    assert box.shape == (12 + 3 * (4 + 4 + 6),) == (len(env.observation_layout),)
    obs, info = env.reset(seed=3)
    assert isinstance(info, dict) and obs.dtype == np.float32 and obs.shape == box.shape
    assert box.contains(obs)
    for _ in range(50):
        action = env.action_space.sample()
        assert env.action_space.contains(action)
        obs, reward, terminated, truncated, info = env.step(action)
        assert obs.dtype == np.float32 and box.contains(obs), obs
        assert isinstance(reward, float) and isinstance(terminated, bool) and truncated is False
        assert isinstance(info, dict) and info["telemetry"].startswith(b"T ")
        if terminated:
            break
    assert "rgb_array" in env.metadata["render_modes"]


def test_the_same_seed_gives_the_same_episode_and_another_seed_another(martian_map):
    actions = [1, 0, 0, 3, 0, 5, 1, 0, 4, 0, 0, 2]
    env, twin = velsork.Env(martian_map), velsork.Env(martian_map)
    first = rollout(env, actions, seed=11)
    second = rollout(twin, actions, seed=11)
    assert len(first) == len(second)
    for a, b in zip(first, second):
        assert np.array_equal(a[0], b[0]) and a[1:4] == b[1:4] and a[4] == b[4]
    # The seed drives the wandering martians only: the vehicle's side may
    # stay the same for a while, the martians' side may not.
    other = rollout(velsork.Env(martian_map), actions, seed=12)
    assert any(not np.array_equal(a[0], b[0]) for a, b in zip(first, other))
    again = rollout(env, actions, seed=11)
    assert all(np.array_equal(a[0], b[0]) for a, b in zip(first, again))


def test_rewards_add_up_to_minus_the_score_of_every_run(event_map):
    env = velsork.Env(event_map)
    rng = np.random.default_rng(5)
    scores = []
    for run in range(len(EVENT_MAP["runs"])):
        obs, info = env.reset(seed=1) if run == 0 else env.reset()
        assert info["run"] == run
        total, terminated = 0.0, False
        while not terminated:
            action = 1 if rng.random() < 0.4 else int(rng.integers(9))
            obs, reward, terminated, truncated, info = env.step(action)
            total += reward
        assert info["outcome"] in ("reached home", "crashed into crater", "killed by Martian", "time limit exceeded")
        assert total == pytest.approx(-info["score_ms"] / 1000.0, abs=1e-9)
        scores.append((info["outcome"], info["score_ms"]))
    lines = [line for line in env.result_lines if line.startswith("Round")]
    assert lines == [f"Round {i + 1}: {o}; score = {s}" for i, (o, s) in enumerate(scores)]


def test_reset_after_the_last_run_starts_the_game_again(event_map):
    env = velsork.Env(event_map)
    firsts = []
    for episode in range(len(EVENT_MAP["runs"]) + 1):
        obs, info = env.reset()
        firsts.append((info["run"], obs.copy()))
        terminated = False
        while not terminated:
            _, _, terminated, _, _ = env.step(1)
    assert [r for r, _ in firsts] == [0, 1, 2, 3, 0]
    assert np.array_equal(firsts[0][1], firsts[-1][1])


def test_reset_in_the_middle_of_a_run_goes_on_to_the_next_run(event_map):
    env = velsork.Env(event_map)
    env.reset()
    for _ in range(5):
        env.step(1)
    obs, info = env.reset()
    assert info["run"] == 1
    start = EVENT_MAP["runs"][1]["vehicle"]
    assert (obs[1], obs[2]) == (start["x"], start["y"])


def test_options_pick_the_run(event_map):
    env = velsork.Env(event_map)
    for run in (2, 0, 3):
        obs, info = env.reset(options={"run": run})
        start = EVENT_MAP["runs"][run]["vehicle"]
        assert info["run"] == run and (obs[1], obs[2]) == (start["x"], start["y"])
        assert obs[0] == 0.0 and obs[5] == 0.0
    with pytest.raises(IndexError, match="no run 4"):
        env.reset(options={"run": 4})


def test_stepping_outside_an_episode_is_refused(event_map):
    env = velsork.Env(event_map)
    with pytest.raises(RuntimeError):
        env.step(0)
    env.reset(options={"run": 1})
    with pytest.raises(ValueError, match="an action is 0 .. 8, not 9"):
        env.step(9)
    terminated = False
    while not terminated:
        _, _, terminated, _, _ = env.step(1)
    with pytest.raises(RuntimeError, match="after the end of the episode: call reset"):
        env.step(0)


def test_the_observation_holds_the_nearest_objects_of_the_telemetry(martian_map):
    env = velsork.Env(martian_map, objects=2)
    names = env.observation_layout
    field = {name: i for i, name in enumerate(names)}
    env.reset()
    seen_martians = 0
    for k in range(200):
        obs, _, terminated, _, info = env.step([1, 0, 3, 0][k % 4])
        if terminated:
            break
        t = velsork.parse_message(info["telemetry"])
        assert obs[field["x"]] == np.float32(t.x) and obs[field["speed"]] == np.float32(t.speed)
        heading = math.radians(t.dir)
        assert obs[field["cos_dir"]] == pytest.approx(math.cos(heading), abs=1e-6)
        assert obs[field["home_distance"]] == pytest.approx(math.hypot(t.x, t.y), rel=1e-6)
        assert obs[field["home_forward"]] == pytest.approx(-(t.x * math.cos(heading) + t.y * math.sin(heading)),
                                                           abs=1e-3)
        for kind, objects, key in (("craters", t.craters, lambda c: math.hypot(c.x - t.x, c.y - t.y) - c.r),
                                   ("martians", t.martians, lambda m: math.hypot(m.x - t.x, m.y - t.y))):
            present = [obs[field[f"{kind}[{i}].present"]] for i in range(2)]
            assert present == [1.0] * min(2, len(objects)) + [0.0] * (2 - min(2, len(objects)))
            nearest = sorted(objects, key=key)[:2]
            for i, o in enumerate(nearest):
                distance = math.hypot(obs[field[f"{kind}[{i}].forward"]], obs[field[f"{kind}[{i}].left"]])
                assert distance == pytest.approx(math.hypot(o.x - t.x, o.y - t.y), rel=1e-4, abs=1e-3)
            if kind == "martians":
                seen_martians += len(objects)
    assert seen_martians > 0, "no martian was seen: the test shows nothing"


def test_render_draws_the_scene_with_the_windows_layout_and_colours(event_map):
    env = velsork.Env(event_map, render_mode="rgb_array")
    env.reset()
    image = env.render()
    assert image.shape == (604, 854, 3) and image.dtype == np.uint8
    # The terrain fills the 600 x 600 square at the lower left, 2 pixels in.
    assert tuple(image[300, 1]) == (0, 0, 0) and tuple(image[300, 700]) == (0, 0, 0)
    assert tuple(image[601 - 5, 2 + 5]) == (191, 191, 191)
    # Size 100 maps to 6 pixels a unit: the crater at (25, 25), home at the
    # origin, the boulder at (-22, 0), the vehicle at (-35, 0).
    def at(x, y):
        column, row = 2 + int((x + 50) * 6), 603 - (2 + int((y + 50) * 6))
        return tuple(image[row, column])
    assert at(25, 25) == (128, 64, 0)
    assert at(0, 0) == (0, 255, 0)
    assert at(-22, 0) == (102, 102, 102)
    assert at(-35, 0) == (64, 128, 0)
    assert at(-35 + 20, 0) == (255, 255, 255)  # inside the field of view, ahead


def test_render_writes_the_windows_text_lines_in_the_right_hand_column(event_map):
    env = velsork.Env(event_map, render_mode="rgb_array")
    text = np.array([0, 204, 255], np.uint8)  # the window's text colour

    def lines_drawn(image):
        """The text column's 12-pixel line bands (from the top, baselines at
        y = 592, 580, ... from the bottom), each as the set of its text pixels."""
        column = np.all(image[:, 605:] == text, axis=2)
        return [frozenset(zip(*np.nonzero(column[603 - 592 - 7 + 12 * k:603 - 592 + 1 + 12 * k])))
                for k in range(3)]

    env.reset()
    start = lines_drawn(env.render())  # "Run 1: 0.0 sec"
    assert start[0] and not start[1]
    for _ in range(12):
        env.step(1)
    later = lines_drawn(env.render())  # "Run 1: 1.2 sec": another clock, the same "Run 1: "
    assert later[0] != start[0] and not later[1]
    terminated = False
    while not terminated:
        _, _, terminated, _, info = env.step(1)
    env.reset()
    second = lines_drawn(env.render())  # the first run's result, then "Run 2: 0.0 sec"
    assert second[0] and second[1] and not second[2]
    assert len(second[0]) > len(start[0])  # "Run 1: crashed into ...; score = ..." is the longer line


def test_the_fallback_spaces_sample_and_contain():
    box = spaces.Box(np.array([-1.0, 0.0, -np.inf], np.float32), np.array([1.0, np.inf, np.inf], np.float32))
    box.seed(1)
    for _ in range(20):
        assert box.contains(box.sample())
    assert not box.contains(np.array([2.0, 0.0, 0.0], np.float32))
    assert not box.contains(np.array([0.0, 0.0], np.float32))
    assert not box.contains([0.0, 0.0, 0.0])
    d = spaces.Discrete(9)
    assert all(d.contains(d.sample()) for _ in range(50))
    assert not d.contains(9) and not d.contains(-1) and not d.contains(1.0)


def test_observation_of_a_telemetry_is_the_envs(martian_map):
    env = velsork.Env(martian_map, objects=3)
    obs, info = env.reset()
    for k in range(60):
        assert np.array_equal(velsork.observation(info["telemetry"], objects=3), obs)
        assert np.array_equal(velsork.observation(velsork.parse_message(info["telemetry"]), objects=3), obs)
        obs, _, terminated, _, info = env.step([1, 3, 0, 0][k % 4])
        if terminated:
            break
