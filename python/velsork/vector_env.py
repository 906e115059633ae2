"""velsork.VectorEnv: n environments stepped by one call into C++, with
Gymnasium's vector API."""

import os
import threading

import numpy as np

from . import _velsork
from .env import ACTION_NAMES, check_objects, observation_bounds, observation_layout, whole_number
from .episodes import EpisodeSource, core_start, map_list, widest_limits
from .errors import ClosedError, one_call_at_a_time
from .game import seed_pair
from .spaces import HAVE_GYMNASIUM, Box, Discrete, MultiDiscrete

if HAVE_GYMNASIUM:
    import gymnasium
    _VectorEnvBase = gymnasium.vector.VectorEnv
else:
    _VectorEnvBase = object

OUTCOME_NAMES = np.array([None] + [_velsork.outcome_name(k) for k in range(1, 5)], dtype=object)


class VectorEnv(_VectorEnvBase):
    """n games, batched: `step(actions)` takes an integer array of shape (n,)
    and returns (obs (n, size) float32, rewards (n,) float64, terminated (n,)
    bool, truncated (n,) bool, infos). The games are stepped by `threads`
    threads inside C++ (the calling one included, "all" for one per core)
    with the interpreter lock released.

    Environment i is velsork.Env with the same arguments and the seed pair
    (A + i, B) of `seed` (see velsork.seed_pair): the same games, draws and
    episodes, step for step.

    Autoreset, Gymnasium's next-step mode: the step after the one that ends
    an environment's episode resets it, ignores its action and returns the
    first observation of its next episode with reward 0, terminated and
    truncated False.

    reset(seed=None | int | pair | list, options=None): an int S (or a pair
    (A, B), a tuple) seeds environment i with S + i (A + i, B), a list gives
    each its own seed (None: not reseeded); options
    {"reset_mask": (n,) bool} resets only those environments (the others'
    observations are returned as they were), {"run": k} and {"map": i} as
    for Env, for every environment reset.

    infos: dicts of arrays, each key with its mask "_key" telling which
    environments it holds a value for: "outcome" (object, the outcome's
    text) and "score_ms" (int64) where the step ended the episode, "events"
    (object, the event letters the step saw) where there were any, "run"
    (int64, the run index) and "map" (int64, as Env's info["map"]) for
    every environment, and with
    telemetry_info=True "telemetry" (object, the raw message) for every
    one.

    One VectorEnv may be called from several threads: the calls take turns.
    """

    metadata = {"autoreset_mode": "NextStep", "render_modes": ["rgb_array"], "render_fps": 10}
    registration = None  # the Registration velsork.make built it from; None when built directly

    def __init__(self, map_path=None, n=1, threads=1, seed=None, objects=4, render_mode=None, *, maps=None,
                 generate=None, random_start=False, game_seeds="drawn", telemetry_info=False):
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f"render_mode {render_mode!r} is not supported (rgb_array or None)")
        if threads == "all":
            threads = os.cpu_count() or 1
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)) or n < 1:
            raise ValueError(f"n is the number of environments, at least 1, not {n!r}")
        self._lock = threading.Lock()
        self.render_mode = render_mode
        self.num_envs = int(n)
        self.objects = check_objects(objects)
        self.telemetry_info = bool(telemetry_info)
        self.maps, self.generate = map_list(map_path, maps, generate)
        self.map_path = self.maps[0].name if len(self.maps) == 1 else None
        a, b = seed_pair(seed)
        self._sources = [EpisodeSource(self.maps, self.generate, random_start, game_seeds,
                                       ((a + i) % 2**32, b), None if seed is None else ((a + i) % 2**32, b))
                         for i in range(self.num_envs)]
        self._runs_in_order = self._sources[0].runs_in_order
        limits = widest_limits(self.maps, self.generate)
        firsts = [core_start(source.next_start()) for source in self._sources]
        self._core = _velsork._VectorCore(firsts, self.objects, self.objects, self.objects, limits,
                                          not self._runs_in_order, int(threads))
        for i in range(self.num_envs):
            self._set_pending(i)
        self.threads = self._core.threads
        low, high = observation_bounds(self.objects, limits)
        self.single_observation_space = Box(low, high, dtype=np.float32)
        self.single_action_space = Discrete(len(ACTION_NAMES))
        self.observation_space = Box(np.tile(low, (self.num_envs, 1)), np.tile(high, (self.num_envs, 1)),
                                     dtype=np.float32)
        self.action_space = MultiDiscrete(np.full(self.num_envs, len(ACTION_NAMES)))
        self.observation_layout = observation_layout(self.objects, self.objects, self.objects)
        self._started = np.zeros(self.num_envs, bool)
        self._all_started = False
        self._everyone = np.ones(self.num_envs, bool)
        self._no_events = np.full(self.num_envs, "", dtype=object)
        self._last_obs = None

    @property
    def np_random(self):
        """The first environment's Generator (each has its own: np_randoms)."""
        return self._sources[0].np_random

    @property
    def np_randoms(self):
        return [source.np_random for source in self._sources]

    @property
    def unwrapped(self):
        return self

    @property
    def closed(self):
        return self._core is None

    @one_call_at_a_time
    def reset(self, *, seed=None, options=None):
        core = self._live()
        options = dict(options or {})
        unknown = set(options) - {"reset_mask", "run", "map"}
        if unknown:
            raise ValueError(f"reset options are 'reset_mask', 'run' and 'map', not {sorted(unknown)}")
        mask = np.ones(self.num_envs, bool)
        if "reset_mask" in options:
            mask = np.asarray(options["reset_mask"])
            if mask.dtype != np.bool_ or mask.shape != (self.num_envs,):
                raise ValueError(f"reset_mask must be a bool array of shape ({self.num_envs},)")
            if not (mask | self._started).all():
                raise RuntimeError("the first reset must reset every environment")
        seeds = self._seeds(seed)
        picked = {key: whole_number(options[key], key) for key in ("map", "run") if key in options}
        starts = []
        for i, source in enumerate(self._sources):
            if not mask[i]:
                starts.append(None)
                continue
            if seeds[i] is not None:
                source.reseed(seeds[i])
            if seeds[i] is not None or picked:
                starts.append(core_start(source.next_start(picked.get("map"), picked.get("run"))))
            else:
                starts.append(None)
        obs = core.reset(starts, mask)
        if self._last_obs is not None and not mask.all():
            obs[~mask] = self._last_obs[~mask]
        for i in np.flatnonzero(mask):
            if seeds[i] is not None or not core.has_pending(int(i)):
                self._set_pending(int(i))
        self._started |= mask
        self._all_started = bool(self._started.all())
        self._last_obs = obs
        runs, maps = core.run_indices()
        return obs, {"run": runs, "_run": mask.copy(), "map": maps, "_map": mask.copy()}

    @one_call_at_a_time
    def step(self, actions):
        core = self._live()
        actions = np.asarray(actions)
        if actions.dtype.kind not in "iu":
            raise TypeError(f"actions are integers 0 .. {len(ACTION_NAMES) - 1}, not of dtype {actions.dtype}")
        if actions.shape != (self.num_envs,):
            raise ValueError(f"actions must have shape ({self.num_envs},), not {actions.shape}")
        if not self._all_started:
            raise RuntimeError("step before the first reset: call reset() first")
        (obs, rewards, terminated, truncated, outcomes, scores, event_counts, runs, maps, lacks_start, any_events,
         any_lacking) = core.step(actions.astype(np.int64, copy=False))
        if any_lacking:
            for i in np.flatnonzero(lacks_start):
                self._set_pending(int(i))
        self._last_obs = obs
        events = self._no_events.copy()
        if any_events:
            for i in np.flatnonzero(event_counts):
                events[i] = core.events(int(i))
        ended = terminated.copy()
        infos = {"outcome": OUTCOME_NAMES[outcomes], "_outcome": ended, "score_ms": scores, "_score_ms": ended,
                 "events": events, "_events": event_counts > 0, "run": runs, "_run": self._everyone.copy(),
                 "map": maps, "_map": self._everyone.copy()}
        if self.telemetry_info:
            infos["telemetry"], infos["_telemetry"] = self._telemetry(core), self._everyone.copy()
        return obs, rewards, terminated, truncated, infos

    @one_call_at_a_time
    def telemetry(self, i):
        """The raw telemetry message environment i's observation comes from."""
        core = self._live()
        i = whole_number(i, "i")
        if not 0 <= i < self.num_envs:
            raise IndexError(f"no environment {i} (there are {self.num_envs})")
        return core.telemetry_bytes(i)

    @one_call_at_a_time
    def render(self):
        """With render_mode "rgb_array": a tuple of every environment's
        scene, each an RGB array (604, 854, 3) as Env.render draws it; with
        render_mode None, None."""
        core = self._live()
        if self.render_mode is None:
            return None
        if not self._started.all():
            raise RuntimeError("render before the first reset: call reset() first")
        return tuple(core.render(i) for i in range(self.num_envs))

    @one_call_at_a_time
    def close(self, **kwargs):
        """Stops the worker threads and frees the games; every later call
        but close() raises velsork.ClosedError."""
        self._core = None

    def _live(self):
        if self._core is None:
            raise ClosedError("the vector environment is closed")
        return self._core

    def _seeds(self, seed):
        if seed is None:
            return [None] * self.num_envs
        if isinstance(seed, list):
            if len(seed) != self.num_envs:
                raise ValueError(f"reset takes one seed per environment ({self.num_envs}), not {len(seed)}")
            return [None if s is None else seed_pair(s) for s in seed]
        a, b = seed_pair(seed)
        return [((a + i) % 2**32, b) for i in range(self.num_envs)]

    def _set_pending(self, i):
        self._core.set_pending(i, core_start(self._sources[i].next_start()))

    def _telemetry(self, core):
        telemetry = np.empty(self.num_envs, dtype=object)
        for i in range(self.num_envs):
            telemetry[i] = core.telemetry_bytes(i)
        return telemetry

    def __repr__(self):
        return f"velsork.VectorEnv({self.num_envs} games, {self.threads} threads)"

