"""The velsork package installed two ways: by `cmake --install` under the
interpreter's site directory of the prefix, and by
`pip install --no-build-isolation ./python`, offline, into a virtual
environment that sees Debian's packages. Either way a fresh interpreter
imports it from there and plays a game on an installed map.

Run by CTest, which sets VELSORK_BINARY_DIR, VELSORK_SOURCE_DIR,
VELSORK_CMAKE, VELSORK_PYTHON_SITE (the site directory relative to the
prefix) and VELSORK_PYTHON_PRELOAD (what a sanitized module needs
preloaded; empty otherwise).
"""

import os
import pathlib
import shutil
import subprocess
import sys

BUILD = pathlib.Path(os.environ["VELSORK_BINARY_DIR"])
SOURCE = pathlib.Path(os.environ["VELSORK_SOURCE_DIR"])
CMAKE = os.environ["VELSORK_CMAKE"]
SITE = os.environ["VELSORK_PYTHON_SITE"]
PRELOAD = os.environ.get("VELSORK_PYTHON_PRELOAD", "")

# Plays the default map to its end with no commands; checks what the package
# carries of the project's files (the bundled maps behind the ids, the map
# generator); prints where the package came from and the server's result
# lines.
PLAY = """
import sys, velsork
game = velsork.Game(sys.argv[1])
out = game.step(b"")
while not game.finished:
    out = game.step(b"")
env = velsork.Env(sys.argv[1])
obs, info = env.reset()
assert obs.shape == env.observation_space.shape
registered, _ = velsork.make("velsork/Default-v0").reset()
assert (registered == obs).all()
assert velsork.generate_map(objects=10, seed=2).runs == 1
print(velsork.__file__)
print("\\n".join(game.result_lines))
"""


def play(python, maps, env):
    r = subprocess.run([str(python), "-c", PLAY, str(maps / "default.json")], capture_output=True, text=True,
                       timeout=120, env=env, cwd="/")
    assert r.returncode == 0, r.stderr
    where, *lines = r.stdout.splitlines()
    assert lines[0] == "starting round" and lines[1].startswith("Round 1: ")
    return pathlib.Path(where)


def test_cmake_install_puts_the_package_in_the_site_directory(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([CMAKE, "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True)
    site = prefix / SITE
    assert (site / "velsork" / "__init__.py").is_file()
    assert list((site / "velsork").glob("_velsork*.so"))
    env = {"PATH": os.environ["PATH"], "PYTHONPATH": str(site), "PYTHONDONTWRITEBYTECODE": "1"}
    if PRELOAD:
        env.update(LD_PRELOAD=PRELOAD, ASAN_OPTIONS="detect_leaks=0")
    where = play(sys.executable, prefix / "share" / "velsork" / "maps", env)
    assert where == site / "velsork" / "__init__.py"


def test_pip_installs_the_package_offline(tmp_path):
    # A copy of the sources: the build writes beside setup.py.
    tree = tmp_path / "source"
    shutil.copytree(SOURCE, tree, ignore=shutil.ignore_patterns(".git", "build*", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(venv)], check=True)
    python = venv / "bin" / "python"
    # The build is a plain one, whatever this build's options.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "PYTHONPATH")}
    env["CMAKE_BUILD_PARALLEL_LEVEL"] = "4"
    r = subprocess.run([sys.executable, "-m", "pip", "--python", str(python), "install", "--no-build-isolation",
                        "--no-index", "--no-cache-dir", str(tree / "python")],
                       capture_output=True, text=True, timeout=1200, env=env)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    where = play(python, SOURCE / "maps", env | {"PYTHONDONTWRITEBYTECODE": "1"})
    assert where.is_relative_to(venv)
