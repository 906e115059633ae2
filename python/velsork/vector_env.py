"""velsork.VectorEnv: n environments stepped by one call into C++."""

import os

import numpy as np

from . import _velsork
from .env import ACTION_NAMES, observation_layout
from .game import seed_pair
from .spaces import Box, Discrete


class VectorEnv:
    """n games of the map, batched: `step(actions)` takes an int array of
    shape (n,) and returns (obs (n, size) float32, rewards (n,) float64,
    terminated (n,) bool, truncated (n,) bool, infos). The games are stepped
    by `threads` threads inside C++ (the calling one included) with the
    interpreter lock released.

    Environment i plays with the seed pair (A + i, B) of `seed` (see
    velsork.seed_pair), so it matches velsork.Env(map, seed=(A + i, B)).

    Autoreset, Gymnasium's next-step mode: the step after the one that ends
    an environment's episode resets it, ignores its action and returns the
    first observation of its next episode with reward 0, terminated and
    truncated False.

    infos: {"outcome": (n,) object array, the outcome's text where the step
    ended the episode, else None; "score_ms": (n,) int64, the score where it
    ended, else 0; "run": (n,) int, the run index of each environment}.
    """

    metadata = {"autoreset_mode": "NextStep", "render_modes": []}

    def __init__(self, map_path, n, threads=1, seed=None, objects=4):
        if threads == "all":
            threads = os.cpu_count() or 1
        self.map_path = os.fspath(map_path)
        self.num_envs = int(n)
        self.objects = int(objects)
        self._seed = seed_pair(seed)
        self._core = _velsork._VectorCore(self.map_path, self.num_envs, self._seed, self.objects, self.objects,
                                          self.objects, int(threads))
        self.threads = self._core.threads
        low, high = _velsork.observation_bounds(self.objects, self.objects, self.objects)
        self.single_observation_space = Box(low, high, dtype=np.float32)
        self.single_action_space = Discrete(len(ACTION_NAMES))
        self.observation_space = Box(np.tile(low, (self.num_envs, 1)), np.tile(high, (self.num_envs, 1)),
                                     dtype=np.float32)
        self.observation_layout = observation_layout(self.objects, self.objects, self.objects)
        self._outcome_names = np.array([None] + [_velsork.outcome_name(k) for k in range(1, 5)], dtype=object)

    def reset(self, *, seed=None, options=None):
        if options:
            raise ValueError("VectorEnv.reset takes no options")
        pair = seed_pair(seed) if seed is not None else None
        obs = self._core.reset(pair)
        return obs, {"run": self._runs()}

    def step(self, actions):
        obs, rewards, terminated, truncated, outcomes, scores = self._core.step(np.asarray(actions))
        infos = {"outcome": self._outcome_names[outcomes], "score_ms": scores, "run": self._runs()}
        return obs, rewards, terminated, truncated, infos

    def telemetry(self, i):
        """The raw telemetry message environment i's observation comes from."""
        return self._core.telemetry_bytes(i)

    def close(self):
        self._core = None

    def _runs(self):
        return self._core.run_indices()
