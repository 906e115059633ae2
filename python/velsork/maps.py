"""Maps for the environments: map files, the maps bundled with the package,
and maps generated in-process by velsork-genmap's own code."""

import os
import pathlib

from . import _genmap, _velsork

BUNDLED_DIR = pathlib.Path(__file__).resolve().parent / "maps"


class Map:
    """A loaded map, checked as the server checks it. Environments take a
    Map wherever they take a map file's path; the games of every
    environment on it share it, read-only.

        velsork.Map.load("maps/default.json")
        velsork.Map.parse(text)             # a map file's text
        velsork.generate_map(objects=50)    # a new one
    """

    def __init__(self, world, name, text=None):
        self._world = world
        self.name = name
        self._text = text
        self._single_runs = {}

    @classmethod
    def load(cls, path):
        """Reads a map file. Raises velsork.GameError for a file the server
        refuses."""
        path = os.fspath(path)
        return cls(_velsork._World.load(path), path)

    @classmethod
    def parse(cls, text, name="<text>"):
        return cls(_velsork._World.parse(text), name, text)

    @property
    def runs(self):
        """How many runs the map has."""
        return self._world.runs

    @property
    def size(self):
        """The terrain's side length."""
        return 2.0 * self._world.half_size

    @property
    def text(self):
        """The map file's text, for a generated or parsed map (else None)."""
        return self._text

    def save(self, path):
        """Writes a generated or parsed map as a map file."""
        if self._text is None:
            raise ValueError(f"{self.name} was loaded from a file; copy the file instead")
        pathlib.Path(path).write_text(self._text)

    def only_run(self, run):
        """The map with its run `run` (0-based) alone (kept for reuse)."""
        if run not in self._single_runs:
            self._single_runs[run] = Map(self._world.only_run(run), f"{self.name} run {run}")
        return self._single_runs[run]

    def with_start(self, run, x, y, direction):
        """The map with run `run` alone, the vehicle starting at (x, y)
        heading `direction` degrees."""
        return Map(self._world.with_start(run, float(x), float(y), float(direction)), f"{self.name} run {run}")

    def is_free(self, x, y, clearance):
        """Whether a start at (x, y) lies inside the terrain, at least
        `clearance` from its edge and from the edge of every object, home
        included."""
        return self._world.is_free(float(x), float(y), float(clearance))

    @property
    def limits(self):
        """(distance, speed, time in s): the bounds of the map's observations."""
        return tuple(self._world.limits)

    def __repr__(self):
        return f"Map({self.name!r}, runs={self.runs})"


def as_map(source):
    """A Map from a Map, a map file's path, or the name of a bundled map."""
    if isinstance(source, Map):
        return source
    path = os.fspath(source)
    if not os.path.exists(path) and (BUNDLED_DIR / f"{path}.json").exists():
        path = str(BUNDLED_DIR / f"{path}.json")
    return Map.load(path)


def bundled_maps():
    """The names of the maps that come with the package ("default", ...)."""
    return sorted(p.stem for p in BUNDLED_DIR.glob("*.json"))


def bundled_map_path(name):
    path = BUNDLED_DIR / f"{name}.json"
    if not path.exists():
        raise ValueError(f"no bundled map {name!r} (there are {', '.join(bundled_maps())})")
    return str(path)


def generate_map(objects=100, martians=0, size=200, seed=1, runs=1, time_limit=None, crater_share=0.4):
    """A new map from the generator of velsork-genmap, in-process: the same
    options give the same map as

        velsork-genmap --objects N --martians M --size L --seed S --runs R

    (which writes Map.text). Raises ValueError for options the command line
    refuses or when the obstacles find no room."""
    try:
        text = _genmap.map_text(objects=int(objects), martians=int(martians), runs=int(runs), seed=int(seed),
                                size=float(size), time_limit=None if time_limit is None else int(time_limit),
                                crater_share=float(crater_share))
    except _genmap.PlacementError as fault:
        raise ValueError(str(fault)) from None
    return Map.parse(text, name=f"generated (objects={objects}, martians={martians}, size={size:g}, seed={seed})")
