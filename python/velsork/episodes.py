"""Where one environment's episodes come from: its map or maps, the seeds of
its games, and every draw from its np_random, in one fixed order so that
the same seed gives the same episodes in Env and in each game of a
VectorEnv."""

import os
import pathlib

import numpy as np

from .game import seed_pair
from .maps import as_map, generate_map

# How far a random start keeps from the terrain's edge and from every
# object's edge (map units), and how many places it tries.
START_CLEARANCE = 6.0
START_TRIES = 10000


def rng_for(seed):
    """The numpy Generator a seed gives: the seed pair's two numbers, or
    fresh entropy for None."""
    return np.random.default_rng(None if seed is None else list(seed_pair(seed)))


def map_list(map_path, maps, generate):
    """The maps of an environment from its constructor's arguments: one map
    (a path, a Map or a bundled map's name), `maps` (a list of those, or a
    folder of map files), or `generate` (a dict of generate_map's options)
    alone. Returns (maps, generate options)."""
    given = [name for name, value in (("map", map_path), ("maps", maps), ("generate", generate))
             if value is not None]
    if len(given) != 1:
        raise TypeError("give one of a map, maps=[...] or a folder, and generate={...}"
                        + (f", not {' and '.join(given)}" if given else ""))
    if generate is not None:
        options = dict(generate)
        unknown = set(options) - {"objects", "martians", "size", "time_limit", "crater_share"}
        if unknown:
            raise TypeError(f"generate takes objects, martians, size, time_limit, crater_share, not {sorted(unknown)}")
        generate_map(**{**options, "objects": 0, "martians": 0})  # the options' faults, at once
        return [], options
    if maps is None:
        return [as_map(map_path)], None
    if isinstance(maps, (str, os.PathLike)):
        folder = pathlib.Path(maps)
        if not folder.is_dir():
            raise ValueError(f"maps={str(maps)!r} is not a folder of map files")
        maps = sorted(folder.glob("*.json"))
    maps = [as_map(m) for m in maps]
    if not maps:
        raise ValueError("maps holds no map")
    return maps, None


class EpisodeSource:
    """The starts of one environment's games: (Map, seed pair, index of the
    map's first run, map number: its index in `maps`, or for a generated
    map the seed that generate_map made it with).

    One map without random starts: an episode is a run, in the map's order
    within one game, as the server plays it; a new game starts after the
    last run. Otherwise (several maps, generated maps, random starts) every
    episode is a new game of one run.

    Seeds: the first game plays the constructor's seed pair. With
    game_seeds="drawn" (the default) every later game draws its pair from
    np_random; with "fixed" each plays the same pair again.

    The draws of a start, in order: the seed pair, then the map (or the
    generated map's seed), then the run, then the random start's place."""

    def __init__(self, maps, generate, random_start, game_seeds, seed, rng_seed):
        if game_seeds not in ("drawn", "fixed"):
            raise ValueError(f"game_seeds is 'drawn' or 'fixed', not {game_seeds!r}")
        self.maps = maps
        self.generate = generate
        self.random_start = bool(random_start)
        self.fixed_seeds = game_seeds == "fixed"
        self.runs_in_order = generate is None and len(maps) == 1 and not self.random_start
        self.seed = seed_pair(seed)
        self.np_random = rng_for(rng_seed)
        self._first = True

    def reseed(self, seed):
        """reset(seed=...): a new random stream, and the next start plays
        this seed pair."""
        self.seed = seed_pair(seed)
        self.np_random = rng_for(seed)
        self._first = True

    def next_start(self, map_index=None, run=None):
        """The start of the next new game; `map_index` and `run` (0-based)
        pick them instead of drawing."""
        first, self._first = self._first, False
        pair = self.seed if first or self.fixed_seeds else self._draw_seed()
        if self.generate is not None:
            if map_index is not None:
                raise ValueError("options={'map': ...} needs maps to pick from, not generated ones")
            map_index = int(self.np_random.integers(2**31))
            chosen = generate_map(seed=map_index, runs=1, **self.generate)
        else:
            if map_index is None:
                map_index = 0 if len(self.maps) == 1 else int(self.np_random.integers(len(self.maps)))
            if not 0 <= map_index < len(self.maps):
                raise IndexError(f"no map {map_index} (there are {len(self.maps)})")
            chosen = self.maps[map_index]
        if run is not None and not 0 <= run < chosen.runs:
            raise IndexError(f"no run {run} in {chosen.name} (it has {chosen.runs})")
        if self.runs_in_order:
            return (chosen, pair, 0, map_index) if run is None else (chosen.only_run(run), pair, run, map_index)
        if run is None:
            run = int(self.np_random.integers(chosen.runs))
        if self.random_start:
            return self._random_start(chosen, run), pair, run, map_index
        return chosen.only_run(run), pair, run, map_index

    def _draw_seed(self):
        a, b = self.np_random.integers(0, 2**32, size=2)
        return int(a), int(b)

    def _random_start(self, chosen, run):
        half = chosen.size / 2.0 - START_CLEARANCE
        for _ in range(START_TRIES):
            x, y = self.np_random.uniform(-half, half, size=2)
            direction = self.np_random.uniform(-180.0, 180.0)
            if chosen.is_free(x, y, START_CLEARANCE):
                return chosen.with_start(run, x, y, direction)
        raise ValueError(f"{chosen.name} has no free place for a random start")


def core_start(start):
    """A start of next_start as the extension's game cores take it: the
    map's world in place of the Map."""
    chosen, pair, run, map_index = start
    return chosen._world, pair, run, map_index


def widest_limits(maps, generate):
    """The observation limits that hold for every map an environment plays."""
    if generate is not None:
        maps = [generate_map(**{**generate, "objects": 0, "martians": 0})]
    return tuple(max(values) for values in zip(*(m.limits for m in maps)))
