#!/usr/bin/env python3
"""Writes a random but reproducible map file to standard output.

    genmap.py --objects N --martians M --runs R --seed S --size L > map.json

The same options always give the same bytes. Obstacles (craters and
boulders, --crater-share of them craters) are spread uniformly over the
terrain but never touch home or a clear zone around every start point, so
every run can be won. Vehicle starts lie on a ring around home, evenly spread
in angle; martians start at a distance from the vehicle.

A terrain too small for the objects asked for is refused: the obstacles'
mean areas added up may cover at most half of the ground they are spread
over, so that, overlaps included, about three fifths of it or more stays
open.

The Python package velsork carries this file as velsork._genmap and calls
map_text() in-process (velsork.generate_map): one generator for both.
"""

import argparse
import io
import math
import random
import sys

# The project's version (CMakeLists.txt); the tool tests check that the two agree.
VERSION = "1.0"

HOME_RADIUS = 5.0
HOME_CLEARANCE = 3.0  # free ring around home, beyond its radius
START_CLEARANCE = 6.0  # free disc around every vehicle and martian start
EDGE_MARGIN = 1.0  # obstacles keep this far from the terrain edge
CRATER_RADII = (1.0, 4.0)  # uniform
BOULDER_RADII = (0.5, 3.0)  # uniform
MAX_COVER = 0.5  # most of the ground the obstacles' areas may add up to
MIN_SIZE = 40

VEHICLE_PARAMS = {
    "maxSpeed": 15, "accel": 4, "brake": 8, "turn": 45, "hardTurn": 100,
    "rotAccel": 360, "frontView": 50, "rearView": 8,
}
MARTIAN_PARAMS = {
    "maxSpeed": 8, "accel": 3, "brake": 6, "turn": 40, "hardTurn": 90,
    "rotAccel": 180, "frontView": 30, "rearView": 5,
}


def parse_args(argv):
    p = argparse.ArgumentParser(description="Write a reproducible random map to standard output.")
    p.add_argument("--version", action="version", version="%(prog)s " + VERSION)
    p.add_argument("--objects", type=int, default=100, help="craters and boulders together (default 100)")
    p.add_argument("--martians", type=int, default=0, help="martians in every run (default 0)")
    p.add_argument("--runs", type=int, default=3, help="number of runs (default 3)")
    p.add_argument("--seed", type=int, default=1, help="seed of the generator (default 1)")
    p.add_argument("--size", type=float, default=200, help="side length of the terrain (default 200)")
    p.add_argument("--time-limit", type=int, default=None,
                   help="time limit of a run in ms (default 30000 + 100 per unit of size)")
    p.add_argument("--crater-share", type=float, default=0.4,
                   help="fraction of the objects that are craters (default 0.4)")
    args = p.parse_args(argv)
    try:
        check_options(args.objects, args.martians, args.runs, args.size, args.crater_share)
    except ValueError as fault:
        p.error(str(fault))
    if args.time_limit is None:
        args.time_limit = default_time_limit(args.size)
    return args


def check_options(objects, martians, runs, size, crater_share):
    """Raises ValueError, in the command line's words, for options that give
    no map."""
    if objects < 0 or martians < 0:
        raise ValueError("--objects and --martians must not be negative")
    if runs < 1:
        raise ValueError("--runs must be at least 1")
    if size < MIN_SIZE:
        raise ValueError(f"--size must be at least {MIN_SIZE}")
    if not 0.0 <= crater_share <= 1.0:
        raise ValueError("--crater-share must be between 0 and 1")
    most = max_objects(size, crater_share)
    if objects > most:
        raise ValueError(f"a terrain of size {num(size)} holds at most {most} objects "
                         f"(their areas would cover more than {MAX_COVER:.0%} of it); "
                         f"for {objects} use --size {size_for(objects, crater_share)} or more")


def default_time_limit(size):
    return 30000 + int(100 * size)


class PlacementError(Exception):
    """The obstacles asked for found no room on the terrain."""


def mean_square(bounds):
    """Mean of r * r for r uniform between the bounds."""
    a, b = bounds
    return (a * a + a * b + b * b) / 3.0


def mean_area(crater_share):
    return math.pi * (crater_share * mean_square(CRATER_RADII) + (1.0 - crater_share) * mean_square(BOULDER_RADII))


def open_ground(size):
    """The area obstacles are spread over: inside the edge margin, outside home's clear ring."""
    side = size - 2.0 * EDGE_MARGIN
    return side * side - math.pi * (HOME_RADIUS + HOME_CLEARANCE) ** 2


def max_objects(size, crater_share):
    return math.floor(MAX_COVER * open_ground(size) / mean_area(crater_share))


def size_for(objects, crater_share):
    """The smallest whole size whose terrain holds this many objects."""
    ground = objects * mean_area(crater_share) / MAX_COVER
    size = max(MIN_SIZE, math.ceil(2.0 * EDGE_MARGIN + math.sqrt(ground + math.pi * (HOME_RADIUS + HOME_CLEARANCE) ** 2)))
    while max_objects(size, crater_share) < objects:
        size += 1
    return size


def num(x):
    """Three decimals; whole values stay JSON integers."""
    text = f"{x:.3f}"
    return text[:-4] if text.endswith(".000") and text != "-0.000" else text


def vehicle_starts(rng, runs, half):
    starts = []
    base = rng.uniform(-180.0, 180.0)
    for i in range(runs):
        angle = math.radians(base + 360.0 * i / runs + rng.uniform(-15.0, 15.0))
        dist = rng.uniform(0.55, 0.8) * half
        starts.append((dist * math.cos(angle), dist * math.sin(angle), float(rng.randrange(-180, 180))))
    return starts


def martian_starts(rng, count, vehicle, half):
    martians = []
    while len(martians) < count:
        x = rng.uniform(-0.9 * half, 0.9 * half)
        y = rng.uniform(-0.9 * half, 0.9 * half)
        if math.hypot(x - vehicle[0], y - vehicle[1]) < 25.0 or math.hypot(x, y) < HOME_RADIUS + 10.0:
            continue
        martians.append((x, y, float(rng.randrange(-180, 180)), rng.uniform(0.0, 4.0), rng.uniform(10.0, 25.0)))
    return martians


def place_obstacles(rng, count, crater_share, half, keep_clear):
    """Returns (craters, boulders), each a list of (x, y, r)."""
    craters, boulders = [], []
    attempts = 0
    limit = 50 * count + 1000
    while len(craters) + len(boulders) < count:
        attempts += 1
        if attempts > limit:
            raise PlacementError(f"cannot place {count} objects on this terrain; use a larger --size")
        is_crater = rng.random() < crater_share
        r = rng.uniform(*CRATER_RADII) if is_crater else rng.uniform(*BOULDER_RADII)
        span = half - r - EDGE_MARGIN
        x = rng.uniform(-span, span)
        y = rng.uniform(-span, span)
        if math.hypot(x, y) < HOME_RADIUS + HOME_CLEARANCE + r:
            continue
        if any(math.hypot(x - sx, y - sy) < START_CLEARANCE + r for sx, sy in keep_clear):
            continue
        (craters if is_crater else boulders).append((x, y, r))
    return craters, boulders


def write_map(out, args):
    rng = random.Random(args.seed)
    half = args.size / 2.0
    starts = vehicle_starts(rng, args.runs, half)
    enemies = [martian_starts(rng, args.martians, s, half) for s in starts]
    keep_clear = [(s[0], s[1]) for s in starts] + [(m[0], m[1]) for run in enemies for m in run]
    craters, boulders = place_obstacles(rng, args.objects, args.crater_share, half, keep_clear)

    def params(p):
        return "{" + ", ".join(f'"{k}": {v}' for k, v in p.items()) + "}"

    def circles(items):
        if not items:
            return "[]"
        lines = (f'    {{"x": {num(x)}, "y": {num(y)}, "r": {num(r)}}}' for x, y, r in items)
        return "[\n" + ",\n".join(lines) + "\n  ]"

    out.write("{\n")
    out.write(f'  "size": {num(args.size)},\n')
    out.write(f'  "timeLimit": {args.time_limit},\n')
    out.write(f'  "vehicleParams": {params(VEHICLE_PARAMS)},\n')
    out.write(f'  "martianParams": {params(MARTIAN_PARAMS)},\n')
    out.write(f'  "craters": {circles(craters)},\n')
    out.write(f'  "boulders": {circles(boulders)},\n')
    out.write('  "runs": [\n')
    for i, (start, run_enemies) in enumerate(zip(starts, enemies)):
        x, y, d = start
        out.write(f'    {{"vehicle": {{"x": {num(x)}, "y": {num(y)}, "dir": {num(d)}}}, "enemies": [')
        out.write(", ".join(
            f'{{"x": {num(mx)}, "y": {num(my)}, "dir": {num(md)}, "speed": {num(ms)}, "view": {num(mv)}}}'
            for mx, my, md, ms, mv in run_enemies))
        out.write("]}" + ("," if i + 1 < len(starts) else "") + "\n")
    out.write("  ]\n}\n")


def map_text(objects=100, martians=0, runs=3, seed=1, size=200, time_limit=None, crater_share=0.4):
    """The map file the command line writes for these options. Raises
    ValueError for options it refuses, PlacementError when the obstacles
    find no room."""
    check_options(objects, martians, runs, size, crater_share)
    args = argparse.Namespace(objects=objects, martians=martians, runs=runs, seed=seed, size=size,
                              time_limit=default_time_limit(size) if time_limit is None else time_limit,
                              crater_share=crater_share)
    out = io.StringIO()
    write_map(out, args)
    return out.getvalue()


def main(argv):
    args = parse_args(argv)
    try:
        text = map_text(args.objects, args.martians, args.runs, args.seed, args.size, args.time_limit,
                        args.crater_share)
    except PlacementError as fault:
        sys.exit(f"genmap.py: {fault}")
    sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
