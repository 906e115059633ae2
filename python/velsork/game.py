"""The game in-process: the server's run sequence on a virtual clock."""

import threading

from . import _velsork
from .errors import one_call_at_a_time
from .maps import as_map

DEFAULT_SEED = (42, 27)


def seed_pair(seed):
    """The random source's seed pair: None gives the server's (42, 27), an
    int N gives (N, 27), a pair (A, B) is taken as it is."""
    if seed is None:
        return DEFAULT_SEED
    if isinstance(seed, (tuple, list)):
        if len(seed) != 2:
            raise ValueError("a seed pair has two numbers")
        a, b = (int(v) for v in seed)
    else:
        a, b = int(seed), DEFAULT_SEED[1]
    for v in (a, b):
        if not 0 <= v < 2**32:
            raise ValueError(f"seed {v} is not in 0 .. 2**32 - 1")
    return a, b


class Game:
    """One game of the map, played in lockstep with the caller.

    `step(commands)` answers the latest telemetry with `commands` (zero or
    more commands such as b"al;" or b"a;l;", each ended by ";"; the game adds
    the empty command ";" that closes the answer) and returns every byte the
    server sends up to and including the next "T", or to the end of the game.
    The first call, before any telemetry, takes b"". The bytes are the ones
    `velsork-fast --lockstep` sends for the same map, seed and answers.

    One Game may be called from several threads: the calls take turns.
    """

    def __init__(self, map_path, seed=None):
        self._lock = threading.Lock()
        chosen = as_map(map_path)
        self.map_path = chosen.name
        self.seed = seed_pair(seed)
        self._game = _velsork._Game(chosen._world, self.seed)
        self._lines = []

    @one_call_at_a_time
    def step(self, commands=b""):
        if isinstance(commands, str):
            commands = commands.encode("ascii")
        if not isinstance(commands, (bytes, bytearray)):
            raise TypeError(f"commands are bytes such as b\"al;\", not {commands!r}")
        try:
            return self._game.step(commands)
        finally:
            self._collect()

    @property
    def finished(self):
        """True once the last run has ended and every byte has been returned."""
        return self._game.finished

    @property
    def result_lines(self):
        """The lines `server` prints ("starting round", "Round 1: ...; score
        = 5970"), without line ends, so far."""
        with self._lock:
            self._collect()
            return list(self._lines)

    @one_call_at_a_time
    def render(self):
        """The scene as an RGB array (604, 854, 3), as the window draws it."""
        return self._game.render()

    def _collect(self):
        text = self._game.take_result_lines()
        if text:
            self._lines.extend(text.splitlines())
