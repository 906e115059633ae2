"""The kit's programs the contest runs: found beside this tool (an install
puts them all in one bin/), else on PATH."""

import os
import shutil
import sys

# (name in the runner, names to look for)
PROGRAMS = {
    "fast": ("velsork-fast",),
    "record": ("velsork-record",),
    "replay": ("velsork-replay",),
    "server": ("velsork-server", "server"),
    "bot": ("velsork-bot",),
}


class KitMissing(Exception):
    pass


# Installed, the package lies in PREFIX/share/velsork-contest/ and the kit in
# PREFIX/bin/ (also where a Dask worker, started by another program, finds it).
_PREFIX_BIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir, "bin")


def find(key):
    places = [os.path.dirname(os.path.abspath(sys.argv[0])), os.path.normpath(_PREFIX_BIN)]
    for name in PROGRAMS[key]:
        for here in places:
            beside = os.path.join(here, name)
            if os.path.isfile(beside) and os.access(beside, os.X_OK):
                return beside
        found = shutil.which(name)
        if found:
            return os.path.abspath(found)
    raise KitMissing(f"{PROGRAMS[key][0]} not found beside the tool nor on PATH")


def controller_path_dirs():
    """Folders the controllers' PATH holds, besides the system's: those of
    the kit's programs (so a submission may run velsork-bot)."""
    dirs = []
    for key in PROGRAMS:
        try:
            dirs.append(os.path.dirname(find(key)))
        except KitMissing:
            pass
    return list(dict.fromkeys(dirs))


def python_path_dirs():
    """The runner's PYTHONPATH folders (the velsork package of a build tree),
    which the controllers get too, read-only."""
    return [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and os.path.isdir(p)]
