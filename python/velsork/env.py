"""velsork.Env: one run of the map per episode, the Gymnasium API."""

import threading
import warnings

import numpy as np

from . import _velsork
from .episodes import EpisodeSource, core_start, map_list, widest_limits
from .errors import ClosedError, one_call_at_a_time
from .spaces import HAVE_GYMNASIUM, Box, Discrete

if HAVE_GYMNASIUM:
    import gymnasium
    _EnvBase = gymnasium.Env
else:
    _EnvBase = object

# Actions: 0 no command, then the eight commands.
ACTION_NAMES = ["none", "a", "b", "l", "r", "al", "ar", "bl", "br"]

VEHICLE_FIELDS = ["time_s", "x", "y", "cos_dir", "sin_dir", "speed", "accel", "turn",
                  "home_seen", "home_forward", "home_left", "home_distance"]
CIRCLE_FIELDS = ["forward", "left", "r", "present"]
MARTIAN_FIELDS = ["forward", "left", "cos_rel_dir", "sin_rel_dir", "speed", "present"]


def observation_layout(boulders, craters, martians):
    """Names of the observation's entries, in order: the vehicle's, then
    boulders[i].field, craters[i].field, martians[i].field, nearest first."""
    names = list(VEHICLE_FIELDS)
    for kind, count, fields in (("boulders", boulders, CIRCLE_FIELDS), ("craters", craters, CIRCLE_FIELDS),
                                ("martians", martians, MARTIAN_FIELDS)):
        names += [f"{kind}[{i}].{f}" for i in range(count) for f in fields]
    return names


def observation(telemetry, objects=4):
    """The observation Env gives for a telemetry message (its bytes or its
    parsed record): so a policy trained in-process reads a real server's
    telemetry the same way."""
    if isinstance(telemetry, (bytes, bytearray)):
        telemetry = _velsork.parse_message(bytes(telemetry))
    return _velsork.observation(telemetry, objects, objects, objects)


def whole_number(value, name):
    """value as an int: an int or a numpy integer, not a bool; `name` says
    what it is in the TypeError."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} is a whole number, not {value!r}")
    return int(value)


def check_objects(objects):
    """The number of object slots of each kind, checked."""
    objects = whole_number(objects, "objects")
    if not 0 <= objects <= _velsork.MAX_OBSERVED_OBJECTS:
        raise ValueError(f"objects must be between 0 and {_velsork.MAX_OBSERVED_OBJECTS}, not {objects}")
    return objects


def check_action(action):
    """An action as an int 0 .. 8: an int, a numpy integer or a 0-d integer
    array; a bool, a float or anything else is refused."""
    if isinstance(action, np.ndarray) and action.shape == () and action.dtype.kind in "iu":
        action = action[()]
    if isinstance(action, (bool, np.bool_)) or not isinstance(action, (int, np.integer)):
        raise TypeError(f"an action is an integer 0 .. {len(ACTION_NAMES) - 1}, not {action!r}")
    if not 0 <= action < len(ACTION_NAMES):
        raise ValueError(f"an action is 0 .. {len(ACTION_NAMES) - 1}, not {action}")
    return int(action)


def observation_bounds(objects, limits):
    return _velsork.observation_bounds(objects, objects, objects, limits)


class Env(_EnvBase):
    """The game as an environment: one episode is one run of a map.

        velsork.Env("maps/default.json")                  # a map file, a Map or a bundled map's name
        velsork.Env(maps=["a.json", "b.json"])            # or a folder: a map drawn per episode
        velsork.Env(generate={"objects": 60, "size": 150})  # a new generated map per episode

    Observation: a float32 vector (see `observation_layout`): run time in
    seconds, the vehicle's position, heading (cos, sin), speed, control
    state, whether home is in view and where home is in the vehicle's frame
    (forward, left, distance), then the `objects` nearest visible boulders,
    craters and martians (nearest by the distance to their edge), each in the
    vehicle's frame with a `present` flag; empty slots are zero. Every entry
    lies in finite bounds (observation_space): positions and distances within
    the terrain's diagonal, speeds within the larger maxSpeed, time within
    the time limit; a value beyond them is clipped.

    Action: Discrete(9): 0 no command, 1..8 the commands a, b, l, r, al, ar,
    bl, br. Each step answers one telemetry message.

    Reward: minus the run time a step takes, in seconds; the step that ends
    the run gets minus (score - run time of the telemetry it answered). The
    rewards of an episode add up to minus the run's score in seconds.

    Episodes: on one map, its runs in order within one game, as the server
    plays them; after the last run a new game starts. With several maps,
    generated maps or random starts, every episode is a new game of one run,
    its map, run and start drawn from np_random.

    Seeds: the first game plays `seed` (velsork.seed_pair: None is the
    server's pair); every later game draws a seed pair from np_random
    (game_seeds="drawn", the default) or plays the same pair again
    (game_seeds="fixed"). reset(seed=S) seeds np_random with S and starts a
    new game with S's pair.

    reset(options=...): {"run": k} a new game of run k (0-based) alone,
    {"map": i} a new game on map i of `maps`.

    info: "telemetry" (the raw message the observation comes from), "run"
    (the run's index in its map, from 0), "map" (the map's index in `maps`;
    for a generated map the seed generate_map made it with), "seed" (the
    game's seed pair), "events" (the event letters the step saw), and where
    the step ends the run "outcome" and "score_ms" (else None).

    random_start=True: every episode places the vehicle at a random place of
    the terrain, clear of every object, with a random heading. A training
    aid: it is not the contest's game, whose starts the map fixes.

    The end of a run is `terminated` (the time limit too: it is part of the
    game and of its score); `truncated` is always False.

    One Env may be called from several threads: the calls take turns (each
    one whole), they never run at once.
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 10}
    registration = None  # the Registration velsork.make built it from; None when built directly

    def __init__(self, map_path=None, seed=None, objects=4, render_mode=None, *, maps=None, generate=None,
                 random_start=False, game_seeds="drawn"):
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f"render_mode {render_mode!r} is not supported (rgb_array or None)")
        self._lock = threading.Lock()
        self.render_mode = render_mode
        self.objects = check_objects(objects)
        self.maps, self.generate = map_list(map_path, maps, generate)
        self.map_path = self.maps[0].name if len(self.maps) == 1 else None
        self._source = EpisodeSource(self.maps, self.generate, random_start, game_seeds, seed, seed)
        limits = widest_limits(self.maps, self.generate)
        self._core = _velsork._EnvCore(core_start(self._source.next_start()), self.objects, self.objects,
                                       self.objects, limits, not self._source.runs_in_order)
        self._set_pending()
        low, high = observation_bounds(self.objects, limits)
        self.observation_space = Box(low, high, dtype=np.float32)
        self.action_space = Discrete(len(ACTION_NAMES))
        self.observation_layout = observation_layout(self.objects, self.objects, self.objects)
        self._started = False

    @property
    def np_random(self):
        """The environment's numpy Generator: it draws the seed pairs of
        later games, the maps, runs and starts; reset(seed=...) seeds it."""
        return self._source.np_random

    @np_random.setter
    def np_random(self, generator):
        self._source.np_random = generator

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
        unknown = set(options) - {"run", "map"}
        if unknown:
            raise ValueError(f"reset options are 'run' and 'map', not {sorted(unknown)}")
        start = None
        if seed is not None:
            self._source.reseed(seed)
        if seed is not None or options:
            start = core_start(self._source.next_start(_index(options, "map"), _index(options, "run")))
        if seed is not None:
            self.action_space.seed(self._source.seed[0])
        obs = core.reset(start)
        if seed is not None or not core.has_pending:
            self._set_pending()
        self._started = True
        return obs, self._info(None, None, core.state())

    def step(self, action):
        with self._lock:  # one_call_at_a_time, spelt out on the hot path
            core = self._live()
            action = check_action(action)
            if not self._started:
                raise RuntimeError("step before the first reset: call reset() first")
            obs, reward, terminated, outcome, score, state = core.step(action)
        return obs, reward, terminated, False, self._info(outcome if terminated else None, score, state)

    @one_call_at_a_time
    def render(self):
        """With render_mode "rgb_array": the scene as an RGB array of shape
        (604, 854, 3), the window's layout and colours, drawn without a
        display. With render_mode None: nothing (None), as Gymnasium does."""
        core = self._live()
        if self.render_mode is None:
            warnings.warn("render() of an Env made without render_mode='rgb_array' draws nothing", stacklevel=2)
            return None
        if not self._started:
            raise RuntimeError("render before the first reset: call reset() first")
        return core.render()

    @one_call_at_a_time
    def close(self):
        """Ends the game and frees it; every later call but close() raises
        velsork.ClosedError."""
        self._core = None

    @property
    def result_lines(self):
        """The server's standard output lines since the last call."""
        with self._lock:
            return self._live().take_result_lines().splitlines()

    def _live(self):
        if self._core is None:
            raise ClosedError("the environment is closed")
        return self._core

    def _set_pending(self):
        self._core.set_pending(core_start(self._source.next_start()))

    @staticmethod
    def _info(outcome, score, state):
        telemetry, events, run, map_index, seed = state
        done = outcome is not None
        return {"telemetry": telemetry, "run": run, "map": map_index, "events": events, "seed": seed,
                "outcome": _velsork.outcome_name(outcome) if done else None,
                "score_ms": score if done else None}

    def __repr__(self):
        if self.generate is not None:
            return f"velsork.Env(generate={self.generate!r})"
        return f"velsork.Env({self.map_path!r})" if self.map_path else f"velsork.Env({len(self.maps)} maps)"


def _index(options, key):
    return whole_number(options[key], f"options[{key!r}]") if key in options else None
