"""Recordings of games (--record DIR) and the replay pages a report links
to. Runs on the machine that writes the results: a game's recording comes
back with its records (games.Played), wherever it was played.

A recording is DIR/CONTROLLER/MAP-seedN.vrec, MAP being the map's path as
given without its extension, its folders joined by "_" (maps/default.json
seed 7 -> maps_default-seed7.vrec; without --seeds no "-seedN"). Characters
other than letters, digits and "._+-" become "_".
"""

import concurrent.futures
import os
import re
import subprocess

UNSAFE = re.compile(r"[^A-Za-z0-9._+-]")
PAGE_TIMEOUT = 300  # seconds for velsork-replay to write one page
PAGES_AT_ONCE = 4


def name(controller, map_path, seed):
    """The recording's path relative to the recordings folder."""
    stem = os.path.splitext(os.path.normpath(map_path))[0]
    parts = [p for p in stem.split(os.sep) if p not in ("", ".", "..")]
    base = UNSAFE.sub("_", "_".join(parts)) + ("" if seed is None else f"-seed{seed}")
    return os.path.join(UNSAFE.sub("_", controller), base + ".vrec")


def check_names(keys):
    """Raises ValueError when two games of `keys` ((controller, map, seed))
    would share a recording's name."""
    seen = {}
    for key in keys:
        other = seen.setdefault(name(*key), key)
        if other != key:
            raise ValueError(f"--record: {other[1]} and {key[1]} of {key[0]} would both be recorded as {name(*key)}")


def save(folder, key, data):
    """Writes a game's recording into `folder` (whole or not at all)."""
    path = os.path.join(folder, name(*key))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def find(folders, key):
    """The path of the game's recording in the first of `folders` that has
    it, or None."""
    for folder in folders:
        path = os.path.join(folder, name(*key))
        if os.path.isfile(path):
            return path
    return None


def _first_line(text):
    lines = [line for line in text.splitlines() if line.strip()]
    return lines[0] if lines else ""


def _page(replayer, recording, page):
    """Makes one replay page; returns None, or why it could not."""
    os.makedirs(os.path.dirname(page), exist_ok=True)
    try:
        done = subprocess.run([replayer, "--html", page, recording], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=PAGE_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"velsork-replay took more than {PAGE_TIMEOUT} s"
    except OSError as e:
        return f"{replayer}: {e.strerror}"
    if done.returncode != 0:
        return _first_line(done.stderr) or f"velsork-replay exited with status {done.returncode}"
    return None


def replay_pages(keys, folders, replayer, report_dir):
    """For every game of `keys`: its replay page, made from its recording
    in one of `folders` with `velsork-replay --html` into
    report_dir/replays/. Returns {key: (page path relative to report_dir,
    None) or (None, why there is none)}."""
    found = {key: find(folders, key) for key in keys}
    pages = {}
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=PAGES_AT_ONCE) as pool:
        for key, recording in found.items():
            if recording is None:
                pages[key] = (None, "not recorded")
                continue
            relative = os.path.join("replays", os.path.splitext(name(*key))[0] + ".html")
            jobs[key] = (relative, pool.submit(_page, replayer, recording, os.path.join(report_dir, relative)))
    for key, (relative, job) in jobs.items():
        why = job.result()
        pages[key] = (None, why) if why else (relative, None)
    return {key: pages[key] for key in keys}
