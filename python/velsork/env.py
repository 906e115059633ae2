"""velsork.Env: one run of the map per episode, the Gymnasium API."""

import os

import numpy as np

from . import _velsork
from .game import seed_pair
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


class Env(_EnvBase):
    """The game as an environment: one episode is one run of the map.

    Observation: a float32 vector (see `observation_layout`): run time in
    seconds, the vehicle's position, heading (cos, sin), speed, control
    state, whether home is in view and where home is in the vehicle's frame
    (forward, left, distance), then the `objects` nearest visible boulders,
    craters and martians (nearest by the distance to their edge), each in the
    vehicle's frame with a `present` flag; empty slots are zero.

    Action: Discrete(9): 0 no command, 1..8 the commands a, b, l, r, al, ar,
    bl, br. Each step answers one telemetry message.

    Reward: minus the run time a step takes, in seconds; the step that ends
    the run gets minus (score - run time of the telemetry it answered). The
    rewards of an episode add up to minus the run's score in seconds.

    Episodes follow the map's runs in order within one game, as the server
    plays them; after the last run a new game starts with the same seed.
    `reset(seed=...)` starts a new game from the first run;
    `reset(options={"run": k})` a new game on run k alone (0-based).
    The end of a run is `terminated` (the time limit too: it is part of the
    game and of its score); `truncated` is always False.
    """

    metadata = {"render_modes": ["rgb_array"], "render_fps": 10}

    def __init__(self, map_path, seed=None, objects=4, render_mode=None):
        if render_mode not in (None, "rgb_array"):
            raise ValueError(f"render_mode {render_mode!r} is not supported (rgb_array only)")
        self.map_path = os.fspath(map_path)
        self.render_mode = render_mode
        self.objects = int(objects)
        self._seed = seed_pair(seed)
        self._core = _velsork._EnvCore(self.map_path, self._seed, self.objects, self.objects, self.objects)
        low, high = _velsork.observation_bounds(self.objects, self.objects, self.objects)
        self.observation_space = Box(low, high, dtype=np.float32)
        self.action_space = Discrete(len(ACTION_NAMES))
        self.observation_layout = observation_layout(self.objects, self.objects, self.objects)
        self._started = False
        self._over = False

    def reset(self, *, seed=None, options=None):
        if HAVE_GYMNASIUM:
            super().reset(seed=seed)
        run = None
        if options and "run" in options:
            run = int(options["run"])
        pair = seed_pair(seed) if seed is not None else None
        if pair is not None:
            self._seed = pair
            self.action_space.seed(pair[0])
        obs = self._core.reset(pair, run)
        self._started = True
        self._over = False
        return obs, self._info(None, None)

    def step(self, action):
        if not self._started:
            raise RuntimeError("reset() before step()")
        obs, reward, terminated, outcome, score = self._core.step(int(action))
        self._over = terminated
        return obs, reward, terminated, False, self._info(outcome if terminated else None, score)

    def render(self):
        """The scene as an RGB array of shape (604, 854, 3), the window's
        layout and colours, drawn without a display."""
        return self._core.render()

    def close(self):
        pass

    @property
    def result_lines(self):
        """The server's standard output lines since the last call."""
        return self._core.take_result_lines().splitlines()

    def _info(self, outcome, score):
        core = self._core
        done = outcome is not None
        return {"telemetry": core.telemetry_bytes, "run": core.run_index, "events": core.events,
                "outcome": _velsork.outcome_name(outcome) if done else None,
                "score_ms": score if done else None}
