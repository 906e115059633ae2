"""The map generator keeps its promise to refuse a terrain too small for
the objects asked for, names the largest count the terrain holds and a size
that holds the count asked for, and writes maps up to that limit."""

import json
import os
import subprocess
import sys

import pytest

GENMAP = os.path.join(os.path.dirname(__file__), os.pardir, "tools", "velsork-genmap", "genmap.py")


def genmap(*args):
    return subprocess.run([sys.executable, GENMAP, *args], capture_output=True, text=True, timeout=120)


def objects_in(text):
    world = json.loads(text)
    return len(world["craters"]) + len(world["boulders"])


def most_held(error):
    """The count in "holds at most N objects"."""
    return int(error.split("holds at most ")[1].split()[0])


@pytest.mark.parametrize("objects, size, share", [
    ("10000000", "40", "0.4"),
    ("40", "40", "0.4"),
    ("29", "40", "1"),
    ("1300", "200", "0.4"),
])
def test_refuses_more_objects_than_the_terrain_holds(objects, size, share):
    r = genmap("--objects", objects, "--size", size, "--crater-share", share)
    assert r.returncode == 2
    assert r.stdout == ""
    assert f"genmap.py: error: a terrain of size {size} holds at most " in r.stderr
    assert f"for {objects} use --size " in r.stderr


@pytest.mark.parametrize("size, share", [("40", "0.4"), ("40", "0"), ("40", "1"), ("200", "0.4")])
def test_the_count_it_names_is_the_limit(size, share):
    most = most_held(genmap("--objects", "100000", "--size", size, "--crater-share", share).stderr)
    at_limit = genmap("--objects", str(most), "--size", size, "--crater-share", share)
    assert at_limit.returncode == 0, at_limit.stderr
    assert objects_in(at_limit.stdout) == most
    assert genmap("--objects", str(most + 1), "--size", size, "--crater-share", share).returncode == 2


def test_the_size_it_suggests_holds_the_count():
    error = genmap("--objects", "100", "--size", "40").stderr
    suggested = error.split("use --size ")[1].split()[0]
    r = genmap("--objects", "100", "--size", suggested)
    assert r.returncode == 0, r.stderr
    assert objects_in(r.stdout) == 100
    smaller = str(int(suggested) - 1)
    assert genmap("--objects", "100", "--size", smaller).returncode == 2
